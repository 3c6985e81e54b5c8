// The modem library's events as the gateway's call list, indicators and broadcasts.
#include <cstring>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_audio.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/src/HfProxyAudioGw.h"

namespace {

constexpr int kEvCallList = 0;
constexpr int kEvLibraryState = 1;
constexpr int kEvSignal = 7;
constexpr int kEvRegistration = 8;
constexpr int kEvUssd = 14;
constexpr int kEvTick = 24;
constexpr int kEvCallEnd = 25;
constexpr int kEvRadioClass = 28;
constexpr int kEvSimId = 31;
constexpr int kEvShellDial = 40;

}  // namespace

// Entered from the library's callback, so whatever touches the indicator table or sends to clients
// is posted to the loop by the handlers called here.
void HfProxyAudioGw::onGsmEvent(int id, void* data) {
    if (id != kEvTick) {
        OSW_debugOut(0, "HfProxyAudioGw::%s() gsm_event id[%d]", "onGsmEvent", id & 0xff);
    }
    // Done ahead of the link check, so the active audio follows the number of calls even while the
    // service link is down. The count itself travels in the pointer argument; it is not an
    // address.
    if (id == kEvCallList) {
        int calls = gsm_GetNumberCalls();
        OSW_debugOut(0, "HfProxyAudioGw::%s() nbc:%d ", "onGsmEvent", calls);
        gsm_SetActiveAudio(reinterpret_cast<void*>(static_cast<intptr_t>(calls)));
    }
    if (!m_linkUp) {
        return;
    }
    switch (id) {
        case kEvCallList:
            if (data != nullptr) {
                onCallList(*static_cast<const gsm_calllist_t*>(data));
            }
            break;
        case kEvLibraryState:
            // In state 4 the requests still waiting for the library are answered with code 30,
            // which convertClbkResult turns into failed.
            if (data != nullptr && *static_cast<const int32_t*>(data) == 4) {
                onCloseActiveOperations(30);
            }
            break;
        case kEvSignal: {
            int reading = 0;
            if (gsm_GetRSSI(&reading) == 0) {
                auto bars = static_cast<unsigned char>(gsm_Rssi2iPhoneBars(reading));
                // The exchange stores the new bars and shows the old ones in one step, so an
                // unchanged level is not reported again. A failed reading leaves the stored level
                // as it was.
                if (m_indicators.signal.exchange(bars) != bars) {
                    onHfEventGwIndicatorChange(hf::HfGwIndicator::signal, bars);
                }
            }
            break;
        }
        case kEvRegistration:
            if (data != nullptr) {
                const auto* provider = static_cast<const gsm_provider_t*>(data);
                onRegistration(provider->regState, provider->name[0] != '\0');
            }
            break;
        case kEvUssd:
            // Taking the flag with an exchange makes one accepted dial produce the made-up setup
            // once here, even if another such event follows.
            if (m_dialAccepted.exchange(false)) {
                OSW_debugOut(0, "HfProxyAudioGw::%s() fake callSetup events -> after ussd code execution",
                             "onGsmEvent");
                reportFakeCallSetup();
            }
            break;
        case kEvTick:
            onHfNotifyEvent();
            break;
        case kEvCallEnd: {
            // Without data the reason is 0, which is logged and reported to nobody.
            int reason = data != nullptr ? *static_cast<const int32_t*>(data) : 0;
            if (reason == 1) {
                onHfNoCarrier();
            } else if (reason == 2) {
                postCallEnd(hf::HfGwEvents::noAnswer, "onHfNoAnswer");
            } else if (reason == 3) {
                postCallEnd(hf::HfGwEvents::busy, "onHfBusy");
            }
            OSW_debugOut(0, "HfProxyAudioGw::%s() clterm_event id[%d]", "onGsmEvent", reason);
            break;
        }
        case kEvRadioClass:
            // Without data the check is not run at all, so its class history stays as it was.
            if (data != nullptr &&
                m_fallback.onRadioClass(*static_cast<const int32_t*>(data), gsm_GetFirstCallState())) {
                OSW_debugOut(
                    0,
                    "HfProxyAudioGw::%s() falied fallback procedure; switch back to lte while outgoing call "
                    "-> reject call automatically ",
                    "onGsmEvent");
                gsm_RejectCall(nullptr);
            }
            break;
        case kEvSimId:
            // A stored signal of 0 can mean that an earlier reading failed, so the level is read
            // again at this point.
            if (m_indicators.signal == 0) {
                storeAndReportSignal(true);
            }
            break;
        case kEvShellDial:
            // This dial did not come through a service request, so the flag that completeOwed sets
            // for accepted dials is set here instead.
            m_dialAccepted = true;
            break;
        default:
            break;
    }
}

void HfProxyAudioGw::onHfEventGwIndicatorChange(hf::HfGwIndicator indicator, unsigned char value) {
    if (!m_linkUp) {
        return;
    }
    // The table is changed inside the posted function, not on the calling thread. Indicator and
    // value are captured by copy, so the report carries the value of the moment it was raised.
    post([this, indicator, value] {
        hf::HfGwIndicatorValue entry(indicator, value);
        bool found = false;
        for (auto& e : m_indicatorTable) {
            if (e.getIndicator() == indicator) {
                e = entry;
                found = true;
            }
        }
        // Reached when getGatewayIndicators has not yet filled the table with this indicator.
        if (!found) {
            m_indicatorTable.push_back(entry);
        }
        OSW_debugOut(0, "HfProxyAudioGw::%s() onGwIndicatorChange: indicator: %s",
                     "onHfEventGwIndicatorChange", entry.toString().c_str());
        hf::HfGwEvent event(hf::HfGwEvents::indValue);
        event.getParcels().add<hf::HfGwIndicatorValue>("indval") = entry;
        broadcastEvent(event);
    });
}

// Tells the client that a setup began and ended, for a dial that leaves no call behind, such as a
// USSD code. The stored callSetup is not touched.
void HfProxyAudioGw::reportFakeCallSetup() {
    onHfEventGwIndicatorChange(hf::HfGwIndicator::callSetup, 2);
    onHfEventGwIndicatorChange(hf::HfGwIndicator::callSetup, 0);
}

void HfProxyAudioGw::onCallList(const gsm_calllist_t& list) {
    nad::CallState::Outcome outcome;
    {
        // The lock covers process as well as the copy, because CallState keeps its indexes without
        // any locking of its own. The new list is in place before reports are posted, so a client
        // that asks for the calls on a report gets the matching list.
        std::lock_guard<std::mutex> lock(m_callListMutex);
        outcome = m_callState.process(list, m_dialAccepted, m_indicators);
        m_callList = outcome.calls;
    }
    m_dialAccepted = false;
    if (m_callWaitingNotification) {
        onHfNotifyWaitingEvent();
    }
    for (const auto& report : outcome.reports) {
        onHfEventGwIndicatorChange(report.first, report.second);
    }
}

void HfProxyAudioGw::onRegistration(int state, bool hasOperator) {
    // Service needs an operator name as well as state 1 or 5, while roaming looks at the state
    // alone: state 5 with an empty name gives service 0 and roaming 1.
    bool registered = (state == 1 || state == 5) && hasOperator;
    if (registered && m_indicators.service == 0) {
        m_indicators.service = 1;
        onHfEventGwIndicatorChange(hf::HfGwIndicator::service, 1);
    } else if (!registered && m_indicators.service == 1) {
        m_indicators.service = 0;
        onHfEventGwIndicatorChange(hf::HfGwIndicator::service, 0);
    }
    if (state == 5 && m_indicators.roaming == 0) {
        m_indicators.roaming = 1;
        onHfEventGwIndicatorChange(hf::HfGwIndicator::roaming, 1);
    } else if (state != 5 && m_indicators.roaming == 1) {
        m_indicators.roaming = 0;
        onHfEventGwIndicatorChange(hf::HfGwIndicator::roaming, 0);
    }
}

namespace {

// The first call in one of the states, as (found, type, number).
bool findCall(const std::vector<hf::CallListItem>& calls, bool incomingToo, unsigned char& type,
              std::string& number) {
    // The first match in list order wins. When nothing matches, type and number keep the caller's
    // values.
    for (const auto& c : calls) {
        if (c.state == hf::CallStatus::waiting || (incomingToo && c.state == hf::CallStatus::incoming)) {
            type = c.type;
            number = c.number;
            return true;
        }
    }
    return false;
}

}  // namespace

// Runs on the library's tick, so the ring is repeated for as long as the last list holds an
// incoming or waiting call.
void HfProxyAudioGw::onHfNotifyEvent() {
    if (!m_linkUp) {
        return;
    }
    unsigned char type = 0;
    std::string number;
    {
        // Type and number are copied out under the lock, as the list may be replaced before the
        // posted function runs.
        std::lock_guard<std::mutex> lock(m_callListMutex);
        if (!findCall(m_callList, true, type, number)) {
            return;
        }
    }
    post([this, type, number] {
        OSW_debugOut(0, "HfProxyAudioGw::%s() onRingInd", "onHfNotifyEvent");
        broadcastEvent(hf::HfGwEvent(hf::HfGwEvents::ringInd));
        if (m_callerIdNotification) {
            hf::HfGwEvent callerId(hf::HfGwEvents::callerIdNotify);
            callerId.getParcels().add<unsigned char>("type") = type;
            callerId.getParcels().add<std::string>("number") = number;
            broadcastEvent(callerId);
        }
    });
}

void HfProxyAudioGw::onHfNotifyWaitingEvent() {
    if (!m_linkUp) {
        return;
    }
    unsigned char type = 0;
    std::string number;
    {
        std::lock_guard<std::mutex> lock(m_callListMutex);
        if (!findCall(m_callList, false, type, number)) {
            // A list with no waiting call arms the notification again for the next one.
            m_waitingNotified = false;
            return;
        }
    }
    // Call lists can arrive repeatedly while the same call waits; the first of them sends the
    // notification and the others stop here.
    if (m_waitingNotified.exchange(true)) {
        return;
    }
    post([this, type, number] {
        hf::HfGwEvent event(hf::HfGwEvents::waitNotify);
        event.getParcels().add<unsigned char>("classmap") = 0;
        event.getParcels().add<unsigned char>("type") = type;
        event.getParcels().add<std::string>("number") = number;
        broadcastEvent(event);
    });
}

void HfProxyAudioGw::onHfNoCarrier() {
    // The made-up setup is posted before noCarrier, so the client hears of a call attempt before
    // its end.
    if (m_dialAccepted.exchange(false)) {
        OSW_debugOut(0, "HfProxyAudioGw::%s() fake callSetup events", "onHfNoCarrier");
        reportFakeCallSetup();
    }
    postCallEnd(hf::HfGwEvents::noCarrier, "onHfNoCarrier");
}

// The function name is kept as a bare pointer until the loop runs, so callers must pass text that
// lives that long, such as a string literal.
void HfProxyAudioGw::postCallEnd(hf::HfGwEvents::EventId id, const char* function) {
    post([this, id, function] {
        OSW_debugOut(0, "HfProxyAudioGw::%s() %s", "operator()", function);
        broadcastEvent(hf::HfGwEvent(id));
    });
}
