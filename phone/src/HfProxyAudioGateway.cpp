/*
 * Offers the phone's hands-free gateway to remote callers and turns the kit's callbacks into
 * events and answers for them. A command goes through sendCommand, which files its completion in
 * m_commands under the address of the kit's record; the command-complete event later finds it
 * there and answers it. onHfEvent copies what it needs from the callback's data and posts most of
 * the work to m_io, where cached gateway state and pending commands are updated. initialize must
 * register the channel before links or commands can work, and deinitialize ends the link before it
 * deregisters.
 */
#include "phone/src/HfProxyAudioGateway.h"

#include <stdexcept>
#include <utility>

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "hf/HfGwEvent.h"
#include "phone/src/HfConversions.h"

namespace {

constexpr uint8_t kKitEventType = 0;
constexpr uint16_t kDisconnectWaitMs = 5000;
constexpr std::size_t kMaxCharsetLength = 32;

using Status = util::Status;
using hf::CmeError;

const char* status(BtStatus s) {
    return bt::btStatusToString(s);
}

// Text pointers in kit records may be null, and building a std::string from a null pointer is
// undefined, so null becomes an empty string.
std::string text(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

// AT+CSCS="<charset>", with a charset name of letters, digits and '-'.
bool isCharsetSelection(const std::string& command) {
    const std::string prefix = "AT+CSCS=\"";
    // The prefix has 9 characters, so the shortest match has 11: one for the name and one for the
    // closing quote. The length test comes first because the later subtraction is unsigned and
    // would wrap on a shorter text. AT+CSCS="UTF-8" has 15 characters, which leaves a name of 15 -
    // 9 - 1 = 5, within the limit of 32.
    if (command.size() < prefix.size() + 2 || command.compare(0, prefix.size(), prefix) != 0 ||
        command.back() != '"' || command.size() - prefix.size() - 1 > kMaxCharsetLength) {
        return false;
    }
    // Runs over the name and stops before the closing quote, which was checked above: indexes 9 to
    // 13 for a text of 15 characters.
    for (std::size_t i = prefix.size(); i + 1 < command.size(); ++i) {
        const char c = command[i];
        // The name cannot contain a quote, a semicolon or a line end, so the text stays a single
        // command with a single quoted value.
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

// The empty reply of a result type whose command was not sent.
template <class R>
R notSent(Status s);
// The general template has no body, so a new result type needs its own specialization here before
// sendCommand can be used with it. The status comes first in each result, because sendCommand
// overwrites element 0 without knowing the type.
template <>
std::pair<Status, CmeError> notSent(Status s) {
    return {s, CmeError::unknown};
}
template <>
HfAudioGatewayInterface::CallListResult notSent(Status s) {
    return {s, CmeError::unknown, {}};
}
template <>
HfAudioGatewayInterface::TextResult notSent(Status s) {
    return {s, CmeError::unknown, {}};
}
template <>
HfAudioGatewayInterface::SubscriberResult notSent(Status s) {
    // The order is status, error, number, service, format. The subscriber number event writes
    // elements 2 to 4 by index and has to agree with it.
    return {s, CmeError::unknown, {}, 0, hf::NumberFormat::typeUnknown};
}
template <>
HfAudioGatewayInterface::RespHoldResult notSent(Status s) {
    return {s, CmeError::unknown, hf::RespHoldAction::no};
}

}  // namespace

HfProxyAudioGateway* HfProxyAudioGateway::m_instance = nullptr;

// The router receives references to this object's channel and to this object as its command
// handler, and it subscribes to the phone audio service in its own constructor, so that service
// has to exist before the gateway is created.
HfProxyAudioGateway::HfProxyAudioGateway(tarn::armi::Acceptor& acceptor, ph::BtAdapter& adapter)
    : util::EventEmitter("hfag"),
      tarn::armi::Service<HfAudioGatewayInterface>(acceptor),
      m_audioRouter(m_channel, *this),
      m_adapter(adapter),
      m_io(adapter.ioService()) {
    OSW_debugOut(1, "%s() ", "HfProxyAudioGateway");
    // The kit callback finds its object through m_instance, so there can be one gateway at a time.
    // A second one throws before it replaces the pointer or registers its methods.
    if (m_instance != nullptr) {
        throw std::logic_error("HfProxyAudioGateway is already instantiated");
    }
    m_instance = this;
    // Every method but the last-voice-tag query is offered.
    I::forEachMethod([this](const char* name, auto member) {
        if (std::string(name) != "getLatVoiceTag") {
            registerMethod(makeFullyQualifiedName(name), member);
        }
    });
}

HfProxyAudioGateway::~HfProxyAudioGateway() {
    // The kit has been given the addresses of the records in m_commands, so the channel is
    // deregistered before the map is cleared. After deinitialize the flag is false and this step
    // is skipped.
    if (m_registered) {
        HF_Deregister(&m_channel);
    }
    m_commands.clear();
    if (m_instance == this) {
        m_instance = nullptr;
    }
}

HfProxyAudioGateway& HfProxyAudioGateway::get() {
    // The gateway must be constructed before the first call; there is no creation on demand.
    OSW_ASSERT(m_instance != nullptr);
    return *m_instance;
}

bool HfProxyAudioGateway::initialize() {
    BtStatus s = HF_RegisterSec(&m_channel, &HfProxyAudioGateway::staticOnHfEvent, nullptr);
    if (s != BT_STATUS_SUCCESS) {
        OSW_debugOut(1, "HfAg::%s() HF_Register[%s]", __func__, status(s));
        // The flag gates linkUp, both service link methods and the destructor, so after a failed
        // registration they leave the channel alone.
        m_registered = false;
        return false;
    }
    m_registered = true;
    // Takes volume control out of the kit's own feature set and leaves the other bits as they
    // were. A failure to set the features is logged, yet initialize still succeeds, since the
    // channel is registered by then.
    const uint32_t features = HF_GetLocalFeatures() & ~static_cast<uint32_t>(HF_FEATURE_VOLUME_CONTROL);
    s = HF_SetLocalFeatures(features);
    OSW_debugOut(1, "HfAg::%s() [%s] HF_SetLocalFeatures[0x%x]", __func__, status(s), features);
    return true;
}

bool HfProxyAudioGateway::deinitialize() {
    m_eventGroup.cancel();
    // The awaited event is set up before the disconnect is requested. The other way round, a
    // disconnect event arriving between the two calls would be missed and the wait would run its
    // full time.
    m_eventGroup.setEvents(false, {{kKitEventType, HF_EVENT_SERVICE_DISCONNECTED, false}});
    BtStatus s = HF_DisconnectServiceLink(&m_channel);
    OSW_debugOut(1, "HfAg::%s() HF_DisconnectServiceLink[%s]", __func__, status(s));
    // Waiting makes sense for a pending disconnect alone; with any other status it is skipped.
    // After 5000 ms without the event the failure is logged and the channel is deregistered all
    // the same.
    if (s == BT_STATUS_PENDING && !m_eventGroup.wait(kDisconnectWaitMs)) {
        OSW_ERROR("HF - disconnection failed");
    }
    m_eventGroup.cancel();
    s = HF_Deregister(&m_channel);
    OSW_debugOut(1, "HfAg::%s() HF_Deregister[%s]", __func__, status(s));
    // Cleared whatever the kit answered, so the destructor does not deregister again; the caller
    // learns of a failure from the return value.
    m_registered = false;
    return s == BT_STATUS_SUCCESS;
}

void HfProxyAudioGateway::emit(const util::Event& event) {
    OSW_debugOut(1, "HfAg::%s() event id[%d]", __func__, static_cast<int>(event.getClassId()));
    // Connection events go out twice, first through broadcastEvent and then to the listeners of
    // the emitter. Events of other classes reach the listeners alone.
    if (event.getClassId() == 3) {
        const auto* hfEv = dynamic_cast<const bt::ConnectionEvent*>(&event);
        OSW_ASSERT(nullptr != hfEv);
        OSW_debugOut(1, "HfAg::%s() conn event[%s]", __func__, hfEv->toString().c_str());
        broadcastEvent(*hfEv);
    }
    util::EventEmitter::emit(event);
}

void HfProxyAudioGateway::onConnected(tarn::armi::Transport&) {}

void HfProxyAudioGateway::onConnectionError(tarn::armi::Transport&, const tarn::armi::ErrorCode& ec) {
    OSW_debugOut(1, "HfAg::%s() armi connection error: %s", __func__, ec.message().c_str());
}

void HfProxyAudioGateway::onAcceptError(const tarn::armi::ErrorCode& ec) {
    OSW_debugOut(1, "HfAg::%s() armi accept error: %s", __func__, ec.message().c_str());
}

int HfProxyAudioGateway::createAudioLink(HfChannel* channel) {
    BtStatus s = HF_CreateAudioLink(channel);
    OSW_debugOut(1, "HfAg::%s() HF_CreateAudioLink[%s]", __func__, status(s));
    // The kit's status goes back as a plain int, pending included, so a pending result means that
    // the link is still being set up.
    return s;
}

int HfProxyAudioGateway::completeCodecNegotiation(HfChannel* channel) {
    BtStatus s = HF_CompleteCodecNegotiation(channel);
    OSW_debugOut(1, "HfAg::%s() HF_CompleteCodecNegotiation[%s]", __func__, status(s));
    return s;
}

// ---- pending commands

template <class R>
HfProxyAudioGateway::HfCmdPtr HfProxyAudioGateway::allocateHfCmd(Completion<R> done) {
    // The command is held by shared_ptr so that its record keeps one address while it is pending.
    // That address is handed to the kit, comes back in the kit's events and serves as the key of
    // m_commands.
    auto cmd = std::make_shared<HfCmd>();
    cmd->holder = std::make_shared<ClosureHolder<R>>(std::move(done));
    m_commands[&cmd->record] = cmd;
    return cmd;
}

// Removes the command by the address of its record and drops the caller's pointer too. An empty
// pointer is accepted, which sendCommand relies on when the link was down and nothing was
// allocated.
void HfProxyAudioGateway::releaseHfCmd(HfCmdPtr& cmd) {
    if (cmd) {
        m_commands.erase(&cmd->record);
        cmd.reset();
    }
}

bool HfProxyAudioGateway::linkUp() {
    // Registration is tested first, so the kit is not asked about a channel it does not have.
    return m_registered && HF_IsChannelOpen(&m_channel);
}

// Common path of the commands. send starts the kit call with the record of the new command and
// returns the kit's status. Pending leaves the answer to onCommandComplete; any other status is
// answered here at once with empty, whose status element is replaced by the real one.
template <class R, class Send>
void HfProxyAudioGateway::sendCommand(const char* method, Completion<R> done, R empty, Send send) {
    BtStatus s = BT_STATUS_NO_CONNECTION;
    HfCmdPtr cmd;
    if (linkUp()) {
        // The command is filed before it is sent, so an event that arrives while send is still
        // running can find it. done is copied, not moved, because the immediate answer below may
        // still need it.
        cmd = allocateHfCmd<R>(done);
        s = send(*cmd);
    }
    OSW_debugOut(1, "HfAg::%s() status[%s]", method, status(s));
    // From here on the command belongs to the completion event, which answers the caller and
    // releases the entry.
    if (s == BT_STATUS_PENDING) {
        return;
    }
    releaseHfCmd(cmd);
    // Replaces the status the caller put into empty. With the link down, s is still
    // BT_STATUS_NO_CONNECTION, so the remote caller gets that status converted and not the failed
    // passed to notSent.
    std::get<0>(empty) = bt::toStatus(s);
    done(empty, tarn::armi::ErrorCode());
}

// Answers a pending command if its closure takes an R and has not been called yet. False means a
// different result type or an earlier answer; onCommandComplete uses this to try one type after
// the other.
template <class R>
bool HfProxyAudioGateway::complete(ClosureHolderBase& holder, const R& result) {
    auto* typed = dynamic_cast<ClosureHolder<R>*>(&holder);
    if (typed == nullptr || typed->called) {
        return false;
    }
    // Set before the closure runs, so a closure that leads back here cannot be answered a second
    // time.
    typed->called = true;
    typed->closure(result, tarn::armi::ErrorCode());
    return true;
}

// ---- service link

void HfProxyAudioGateway::createServiceLink(const std::string& address, Completion<Status> done) {
    // Stays failed when the channel is not registered, and the kit is not called.
    BtStatus s = BT_STATUS_FAILED;
    if (m_registered) {
        const BD_ADDR a = bt::BtAddress(address).toBdAddr();
        s = HF_CreateServiceLink(&m_channel, &a);
    }
    OSW_debugOut(1, "HfAg::%s() hf [%s] status[%s]", __func__, address.c_str(), status(s));
    // The answer tells how the request was taken, not whether the phone connected. That follows
    // later as a Connected event from onServiceConnected.
    done(bt::toStatus(s), tarn::armi::ErrorCode());
}

void HfProxyAudioGateway::disconnectServiceLink(Completion<Status> done) {
    BtStatus s = BT_STATUS_FAILED;
    if (m_registered) {
        s = HF_DisconnectServiceLink(&m_channel);
    }
    OSW_debugOut(1, "HfAg::%s() hf [%s]", __func__, status(s));
    // As with createServiceLink, the answer covers the request; the end of the link is reported by
    // the Disconnected event.
    done(bt::toStatus(s), tarn::armi::ErrorCode());
}

// ---- immediate methods

void HfProxyAudioGateway::getGatewayFeatures(Completion<FeaturesResult> done) {
    // Succeeds if the link is up and a features event has filled the list. The list goes into the
    // reply in both cases, so callers have to look at the status first. The indicator and hold
    // feature queries below follow the same rule.
    const Status s = linkUp() && !m_gwFeatures.empty() ? Status::success : Status::failed;
    OSW_debugOut(1, "HfAg::%s() status[%s]", __func__, util::toString(s));
    done({s, m_gwFeatures}, tarn::armi::ErrorCode());
}

void HfProxyAudioGateway::getGatewayIndicators(Completion<IndicatorsResult> done) {
    const Status s = linkUp() && !m_gwIndicators.empty() ? Status::success : Status::failed;
    OSW_debugOut(1, "HfAg::%s() status[%s]", __func__, util::toString(s));
    done({s, m_gwIndicators}, tarn::armi::ErrorCode());
}

void HfProxyAudioGateway::getGatewayHoldFeatures(Completion<HoldFeaturesResult> done) {
    const Status s = linkUp() && !m_holdFeatures.empty() ? Status::success : Status::failed;
    OSW_debugOut(1, "HfAg::%s() status[%s]", __func__, util::toString(s));
    done({s, m_holdFeatures}, tarn::armi::ErrorCode());
}

void HfProxyAudioGateway::getGatewayHfIndicators(Completion<HfIndicatorsResult> done) {
    // Unlike the three queries above, an empty list is a success here: a phone may have announced
    // no such indicators.
    const Status s = linkUp() ? Status::success : Status::failed;
    OSW_debugOut(1, "HfAg::%s() status[%s]", __func__, util::toString(s));
    done({s, m_hfIndicators}, tarn::armi::ErrorCode());
}

void HfProxyAudioGateway::sendHfIndicators(const HfIndicators&, Completion<CmeResult> done) {
    const Status s = linkUp() ? Status::success : Status::noConnection;
    OSW_debugOut(1, "HfAg::%s() status[%s]", __func__, util::toString(s));
    done({s, CmeError::unknown}, tarn::armi::ErrorCode());
}

// ---- commands

void HfProxyAudioGateway::reportHfIndicatorStatus(const std::pair<unsigned short, unsigned int>& value,
                                                  Completion<CmeResult> done) {
    // sendCommand runs this lambda before it returns, so capturing the parameters by reference is
    // enough here. Whatever the kit needs after that has to live in the HfCmd.
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed), [&](HfCmd& c) {
        return HF_HfIndicatorValue(&m_channel, value.first, value.second, &c.record);
    });
}

void HfProxyAudioGateway::enableExtendedErrors(Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed),
                           [&](HfCmd& c) { return HF_EnableExtendedErrors(&m_channel, &c.record); });
}

void HfProxyAudioGateway::answerCall(Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed), [&](HfCmd& c) {
        // The router hears of the accept before the command goes out, and not at all when the link
        // is down, because the lambda does not run then.
        m_audioRouter.onCallAccept(&m_channel);
        return HF_AnswerCall(&m_channel, &c.record);
    });
}

void HfProxyAudioGateway::dialNumber(const std::string& number, Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed), [&](HfCmd& c) {
        // The kit reads the text until the completion and ends it one place past its length.
        c.text = number;
        c.text.reserve(number.size() + 1);
        BtStatus s =
            HF_DialNumber(&m_channel, c.text.data(), static_cast<uint16_t>(number.size()), &c.record);
        // Inside a lambda __func__ would give the name of the call operator, so the method name is
        // written out.
        OSW_debugOut(1, "HfAg::%s() status[%s], number[%s]", "dialNumber", status(s), number.c_str());
        return s;
    });
}

void HfProxyAudioGateway::redial(Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed),
                           [&](HfCmd& c) { return HF_Redial(&m_channel, &c.record); });
}

void HfProxyAudioGateway::memoryDial(const std::string& location, Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed), [&](HfCmd& c) {
        // The same buffer rule as in dialNumber: the text lives in the command, which stays in
        // m_commands until completion, and has room for one character past the length passed to
        // the kit.
        c.text = location;
        c.text.reserve(location.size() + 1);
        BtStatus s =
            HF_MemoryDial(&m_channel, c.text.data(), static_cast<uint16_t>(location.size()), &c.record);
        OSW_debugOut(1, "HfAg::%s() status[%s], location[%s]", "memoryDial", status(s), location.c_str());
        return s;
    });
}

void HfProxyAudioGateway::hangUp(Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed), [&](HfCmd& c) {
        // As in answerCall, the router is told first, and only when the command can be sent.
        m_audioRouter.onCallHangUp(&m_channel);
        return HF_Hangup(&m_channel, &c.record);
    });
}

void HfProxyAudioGateway::listCurrentCalls(Completion<CallListResult> done) {
    // The calls arrive one by one as HF_EVENT_CURRENT_CALL_STATE and gather in the command's own
    // list, which the completion then returns. An answer that is given at once carries an empty
    // list.
    sendCommand<CallListResult>(__func__, done, notSent<CallListResult>(Status::failed),
                                [&](HfCmd& c) { return HF_ListCurrentCalls(&m_channel, &c.record); });
}

void HfProxyAudioGateway::enableCallerIdNotification(bool enable, Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed),
                           [&](HfCmd& c) { return HF_EnableCallerIdNotify(&m_channel, enable, &c.record); });
}

void HfProxyAudioGateway::enableCallWaitingNotification(bool enable, Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed),
                           [&](HfCmd& c) { return HF_EnableCallWaitNotify(&m_channel, enable, &c.record); });
}

void HfProxyAudioGateway::performCallHoldAction(unsigned char index, hf::HoldAction action,
                                                Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed), [&](HfCmd& c) {
        m_audioRouter.onCallHoldAction(&m_channel, index, action);
        // The kit takes the action before the index, the reverse of this method's parameters.
        BtStatus s = HF_CallHold(&m_channel, ph::toHfHoldAction(action), index, &c.record);
        OSW_debugOut(1, "HfAg::%s() status[%s] index[%u] action[%s]", "performCallHoldAction", status(s),
                     index, hf::toString(action));
        return s;
    });
}

void HfProxyAudioGateway::generateDtmf(unsigned char tone, Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed),
                           [&](HfCmd& c) { return HF_GenerateDtmf(&m_channel, tone, &c.record); });
}

void HfProxyAudioGateway::setNetworkOperatorFormat(Completion<CmeResult> done) {
    // Completes under HF_COMMAND_QUERY_NET_OPER_F with a bare status and error; the operator's
    // name is fetched separately by queryNetworkOperator.
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed),
                           [&](HfCmd& c) { return HF_QueryNetworkOperF(&m_channel, &c.record); });
}

void HfProxyAudioGateway::queryNetworkOperator(Completion<TextResult> done) {
    // The name comes in its own event, which stores it in m_networkOperator; the completion adds
    // status and error to that record and sends it.
    sendCommand<TextResult>(__func__, done, notSent<TextResult>(Status::failed),
                            [&](HfCmd& c) { return HF_QueryNetworkOper(&m_channel, &c.record); });
}

void HfProxyAudioGateway::querySubscriberNumber(Completion<SubscriberResult> done) {
    sendCommand<SubscriberResult>(__func__, done, notSent<SubscriberResult>(Status::failed),
                                  [&](HfCmd& c) { return HF_QuerySubscriberNumber(&m_channel, &c.record); });
}

void HfProxyAudioGateway::reportMicrophoneGain(unsigned char gain, Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed),
                           [&](HfCmd& c) { return HF_ReportMicVolume(&m_channel, gain, &c.record); });
}

void HfProxyAudioGateway::reportSpeakerValue(unsigned char volume, Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed),
                           [&](HfCmd& c) { return HF_ReportSpeakerVolume(&m_channel, volume, &c.record); });
}

void HfProxyAudioGateway::enableVoiceRecognition(bool enable, Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed), [&](HfCmd& c) {
        return HF_EnableVoiceRecognition(&m_channel, enable, &c.record);
    });
}

void HfProxyAudioGateway::queryResponseHold(Completion<RespHoldResult> done) {
    sendCommand<RespHoldResult>(__func__, done, notSent<RespHoldResult>(Status::failed), [&](HfCmd& c) {
        // Cleared before the query, so a phone that reports no held call yields no and not the
        // action left from an earlier query. An HF_EVENT_RESPONSE_HOLD in between fills it.
        std::get<2>(m_respHoldQuery) = hf::RespHoldAction::no;
        return HF_QueryResponseHold(&m_channel, &c.record);
    });
}

void HfProxyAudioGateway::responseHold(hf::RespHoldAction action, Completion<RespHoldResult> done) {
    sendCommand<RespHoldResult>(__func__, done, notSent<RespHoldResult>(Status::failed), [&](HfCmd& c) {
        // The requested action is remembered here because the completion answers from this record;
        // the caller gets back the action it asked for together with the phone's status.
        std::get<2>(m_respHoldSet) = action;
        return HF_ResponseHold(&m_channel, ph::toKitRespHold(action), &c.record);
    });
}

void HfProxyAudioGateway::disableNrec(Completion<CmeResult> done) {
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed),
                           [&](HfCmd& c) { return HF_DisableNREC(&m_channel, &c.record); });
}

void HfProxyAudioGateway::getLatVoiceTag(Completion<TextResult> done) {
    sendCommand<TextResult>(__func__, done, notSent<TextResult>(Status::failed),
                            [&](HfCmd& c) { return HF_GetLastVoiceTag(&m_channel, &c.record); });
}

void HfProxyAudioGateway::CSCSTest(Completion<TextResult> done) {
    sendCommand<TextResult>(__func__, done, notSent<TextResult>(Status::failed), [&](HfCmd& c) {
        // The kit gets a pointer to this text, so it is kept in the command and not in a local.
        // The phone's reply line arrives as result data and answers the caller in onResultData,
        // ahead of the completion event.
        c.text = "AT+CSCS=?";
        return HF_SendAtCommand(&m_channel, c.text.c_str(), &c.record);
    });
}

void HfProxyAudioGateway::CSCSRead(Completion<TextResult> done) {
    sendCommand<TextResult>(__func__, done, notSent<TextResult>(Status::failed), [&](HfCmd& c) {
        c.text = "AT+CSCS?";
        return HF_SendAtCommand(&m_channel, c.text.c_str(), &c.record);
    });
}

void HfProxyAudioGateway::CSCSSet(std::string command, Completion<CmeResult> done) {
    // Only a character-set selection goes to the phone; any other text is refused here.
    if (!isCharsetSelection(command)) {
        OSW_debugOut(1, "HfAg::%s() status[%s] not a character set selection", __func__,
                     util::toString(Status::failed));
        // Answered without sendCommand, so a refused text gives failed even while no phone is
        // connected, and no command is allocated.
        done({Status::failed, CmeError::unknown}, tarn::armi::ErrorCode());
        return;
    }
    sendCommand<CmeResult>(__func__, done, notSent<CmeResult>(Status::failed), [&](HfCmd& c) {
        // The parameter can be moved from because the lambda runs at most once and the text is not
        // used afterwards. This command expects a CmeResult, so it is answered on completion and
        // not by a result line.
        c.text = std::move(command);
        return HF_SendAtCommand(&m_channel, c.text.c_str(), &c.record);
    });
}

// ---- kit events

void HfProxyAudioGateway::staticOnHfEvent(HfChannel* channel, HfCallbackParms* parms) {
    get().onHfEvent(channel, parms);
}

void HfProxyAudioGateway::postConnection(int id, const bt::BtAddress& address, BtStatus s, uint8_t errCode) {
    // Goes through emit, so both remote clients and local listeners learn of the connection
    // change. The profile and device type are fixed, since this gateway handles the hands-free
    // link to a mobile phone.
    emit(bt::makeConnectionEvent(static_cast<bt::ConnectionEvents::EventId>(id), address, s, errCode,
                                 bt::BtProfile::HF, bt::RemoteDeviceType::mobile));
}

void HfProxyAudioGateway::broadcast(const hf::HfGwEvent& event) {
    // Phone events take this route alone and are not passed to the emitter's listeners, unlike
    // connection events.
    broadcastEvent(event);
}

// Runs inside the kit's callback. Audio router calls, the answer to a connection request and the
// sniff exit are made directly; cached state, pending commands and broadcasts are handled in
// closures posted to m_io. Data behind info is read or copied before posting, so no posted closure
// depends on the callback's records still being there.
void HfProxyAudioGateway::onHfEvent(HfChannel* chan, HfCallbackParms* info) {
    OSW_ASSERT(chan);
    OSW_ASSERT(info);
    const HfEvent id = info->event;
    const BtStatus st = info->status;
    const uint8_t errCode = info->errCode;
    auto post = [this](auto handler) { m_io.post(std::move(handler)); };
    // For events without values. The log pointer is captured as it is, so callers must pass a
    // string literal or other text that outlives the posted closure.
    auto simple = [&](hf::HfGwEvents::EventId eventId, const char* log) {
        post([this, eventId, log] {
            OSW_debugOut(1, "HfAg::%s() %s", "onHfEvent", log);
            broadcast(hf::HfGwEvent(eventId));
        });
    };
    // For events with a one-byte value, sent either as a bool named state or as a number named
    // value. The byte is read before posting.
    auto valueEvent = [&](hf::HfGwEvents::EventId eventId, const char* log, bool asFlag) {
        const uint8_t value = info->p.value;
        post([this, eventId, log, value, asFlag] {
            // log is the format string itself and has to contain one %s followed by one %u, for
            // the method name and the value.
            OSW_debugOut(1, log, "onHfEvent", value);
            hf::HfGwEvent event(eventId);
            if (asFlag) {
                // Only 1 counts as on; 0 and any other value are sent as false.
                event.getParcels().add<bool>("state") = value == 1;
            } else {
                event.getParcels().add<unsigned char>("value") = value;
            }
            broadcast(event);
        });
    };

    switch (id) {
        case HF_EVENT_SERVICE_CONNECT_REQ: {
            // Without an address there is nobody to answer, so the request gets no response.
            if (info->p.addr == nullptr) {
                return;
            }
            const bt::BtAddress address(*info->p.addr);
            const bt::AccessibilityMode mode = m_adapter.getAccessibilityMode();
            OSW_debugOut(1, "HfAg::%s() onServiceConnInd: addr[%s] CSR accessibility[%s]", __func__,
                         address.toString().c_str(), bt::toString(mode));
            // The adapter's mode decides: a request is turned down only while the device is set to
            // be not accessible. The response is sent from within the callback and is not posted.
            const bool accept = mode != bt::AccessibilityMode::NotAccesible;
            BtStatus s = HF_ConnectionRsp(chan, accept, info->p.addr);
            if (s != BT_STATUS_SUCCESS) {
                OSW_debugOut(1, "HfAg::%s() HF_ConnectionRsp[%s]: %s addr[%s]", __func__, status(s),
                             accept ? "HFCP_ACCEPT" : "HFCP_REJECT", address.toString().c_str());
            }
            break;
        }
        case HF_EVENT_SERVICE_CONNECT_IND:
            OSW_debugOut(1, "HfAg::%s() HF_EVENT_SERVICE_CONNECT_IND:status[%s]", __func__, status(st));
            break;
        case HF_EVENT_SERVICE_CONNECTED:
            // A connect event with an error code posts no Connected event and leaves the indicator
            // list as it is. The router is told in both cases.
            if (errCode == 0) {
                uint8_t kinds[HF_MAX_INDICATORS] = {};
                const uint8_t count = HF_GetIndicatorKinds(chan, kinds);
                // The count is capped at the size of the array, so the copy cannot read past kinds
                // even if the kit reports more indicators than fit.
                std::vector<uint8_t> announced(kinds, kinds + std::min<uint8_t>(count, HF_MAX_INDICATORS));
                bt::BtAddress address;
                // Without a remote device the address stays default-constructed and the event is
                // still posted.
                if (info->remDev != nullptr) {
                    BD_ADDR a{};
                    ME_GetBdAddr(info->remDev, &a);
                    address = bt::BtAddress(a);
                    m_adapter.getRemoteName(address);
                }
                post([this, announced, address, st, errCode] {
                    onServiceConnected(announced, address, st, errCode);
                });
            }
            m_audioRouter.onServiceConnected(chan, info);
            break;
        case HF_EVENT_SERVICE_DISCONNECTED: {
            // Signalled straight from the callback and not through m_io, so that the wait in
            // deinitialize does not depend on a posted handler being run.
            m_eventGroup.considerEvent({kKitEventType, HF_EVENT_SERVICE_DISCONNECTED, true});
            bt::BtAddress address;
            if (info->remDev != nullptr) {
                BD_ADDR a{};
                ME_GetBdAddr(info->remDev, &a);
                address = bt::BtAddress(a);
                OSW_debugOut(1, "HfAg::%s() onServiceDisconnected: addr[%s]", __func__,
                             address.toString().c_str());
            }
            post([this, address, st, errCode] { onServiceDisconnected(address, st, errCode); });
            break;
        }
        case HF_EVENT_AUDIO_CONNECTED:
            if (errCode == 0 && info->remDev != nullptr) {
                OSW_debugOut(1, "HfAg::%s() onAudioConnected: addr[%s]", __func__,
                             bt::BtAddress(info->remDev->bdAddr).toString().c_str());
            }
            m_audioRouter.onAudioConnected(chan, st, info->remDev);
            break;
        case HF_EVENT_AUDIO_DISCONNECTED:
            if (info->remDev != nullptr) {
                OSW_debugOut(1, "HfAg::%s() onAudioDisconnected addr[%s]", __func__,
                             bt::BtAddress(info->remDev->bdAddr).toString().c_str());
            }
            m_audioRouter.onAudioDisconnected(chan, info->p.reason, info->remDev);
            break;
        case HF_EVENT_GATEWAY_FEATURES: {
            const uint32_t bits = info->p.features;
            // The router gets the bits at once, while the cached list is built later on m_io; a
            // query made in between still sees the old list.
            m_audioRouter.onGatewayFeaturesEvent(chan, bits);
            post([this, bits] {
                m_gwFeatures = ph::toGwFeatures(bits);
                for (auto f : m_gwFeatures) {
                    OSW_debugOut(1, "HfAg::%s() onGatewayFeatures: feature[%s]", "onHfEvent",
                                 hf::toString(f));
                }
            });
            break;
        }
        case HF_EVENT_GW_HOLD_FEATURES: {
            const uint8_t bits = info->p.holdFeatures;
            post([this, bits] {
                // The new list replaces the old one as a whole, so features the phone no longer
                // reports disappear.
                m_holdFeatures = ph::toHoldFeatures(bits);
                for (auto f : m_holdFeatures) {
                    OSW_debugOut(1, "HfAg::%s() onGatewayHoldFeatures: feature[%s]", "onHfEvent",
                                 hf::toString(f));
                }
            });
            break;
        }
        case HF_EVENT_CALL_IND:
        case HF_EVENT_CALLSETUP_IND:
        case HF_EVENT_CALLHELD_IND:
            // Sniff is the low-power mode of a Bluetooth link, with longer gaps between exchanges.
            // Call activity takes the link out of it; the event is then handled like the other
            // indicators.
            if (chan->remDev != nullptr && chan->remDev->mode == BLM_SNIFF_MODE) {
                BtStatus s = ME_StopSniff(chan->remDev);
                OSW_debugOut(1, "HfAg::%s() ME_StopSniff[%s]", __func__, status(s));
            }
            [[fallthrough]];
        case HF_EVENT_SERVICE_IND:
        case HF_EVENT_BATTERY_IND:
        case HF_EVENT_SIGNAL_IND:
        case HF_EVENT_ROAM_IND: {
            // The optional is dereferenced without a check, which holds because indicatorOfEvent
            // covers the seven events that lead here. An event added to these cases needs an entry
            // there as well.
            const hf::HfGwIndicator indicator = *ph::indicatorOfEvent(id);
            const uint8_t value = info->p.value;
            post([this, indicator, value] { setGwIndicator(indicator, value); });
            break;
        }
        case HF_EVENT_RING_IND:
            simple(hf::HfGwEvents::ringInd, "onRingInd");
            break;
        case HF_EVENT_WAIT_NOTIFY: {
            // A phone that leaves out the parameters gets empty values.
            const HfCallWaitParms* w = info->p.wait;
            const std::string number = w != nullptr ? text(w->number) : std::string();
            const uint8_t classmap = w != nullptr ? w->classmap : 0;
            const uint8_t type = w != nullptr ? w->type : 0;
            post([this, number, classmap, type] {
                OSW_debugOut(1, "HfAg::%s() onWaitNotify: classmap[%u],type[%u],number[%s]", "onHfEvent",
                             classmap, type, number.c_str());
                hf::HfGwEvent event(hf::HfGwEvents::waitNotify);
                event.getParcels().add<unsigned char>("classmap") = classmap;
                event.getParcels().add<unsigned char>("type") = type;
                event.getParcels().add<std::string>("number") = number;
                broadcast(event);
            });
            break;
        }
        case HF_EVENT_CALLER_ID_NOTIFY: {
            const HfCallerIdParms* c = info->p.callerId;
            // Missing parameters give an empty number and type 0, so clients still receive the
            // caller id event.
            const std::string number = c != nullptr ? text(c->number) : std::string();
            const uint8_t type = c != nullptr ? c->type : 0;
            post([this, number, type] {
                OSW_debugOut(1, "HfAg::%s() onCallerIdNotify: type[%u],number[%s]", "onHfEvent", type,
                             number.c_str());
                hf::HfGwEvent event(hf::HfGwEvents::callerIdNotify);
                event.getParcels().add<unsigned char>("type") = type;
                event.getParcels().add<std::string>("number") = number;
                broadcast(event);
            });
            break;
        }
        case HF_EVENT_CURRENT_CALL_STATE: {
            if (info->p.callList == nullptr) {
                break;
            }
            const HfCallListParms& c = *info->p.callList;
            // State and mode pass through the conversions, which give out-of-range numbers a
            // fallback value, and the texts are copied. The item therefore stands on its own when
            // the closure runs.
            hf::CallListItem item(c.index, c.dir, ph::toCallStatus(c.state), ph::toCallMode(c.mode),
                                  c.multiParty, text(c.number), c.type, text(c.name), 0, 0);
            // The event does not name its command, so the one in progress is looked up now; by the
            // time the closure runs, another could be current.
            HfCommand* command = HF_GetCurrentCommand(chan);
            post([this, command, item] {
                OSW_debugOut(1, "HfAg::%s() onCurrentCallListState: %s", "onHfEvent",
                             item.toString().c_str());
                // The pointer serves as a key and is not followed, so a command that has been
                // released in the meantime is simply not found and its call is dropped.
                auto it = m_commands.find(command);
                if (it != m_commands.end()) {
                    it->second->calls.push_back(item);
                }
            });
            break;
        }
        case HF_EVENT_RESPONSE_HOLD: {
            const hf::RespHoldAction action = ph::fromKitRespHold(info->p.value);
            post([this, action] {
                OSW_debugOut(1, "HfAg::%s() onResponseHold: action[%s]", "onHfEvent", hf::toString(action));
                // Stores the action and answers nobody; the completion of the query sends the
                // record.
                std::get<2>(m_respHoldQuery) = action;
            });
            break;
        }
        case HF_EVENT_VOICE_REC_STATE:
            valueEvent(hf::HfGwEvents::voiceRecognitionState, "HfAg::%s() onVoiceRecognitionState: state[%u]",
                       true);
            break;
        case HF_EVENT_VOICE_TAG_NUMBER: {
            const std::string number = text(info->p.text);
            post([this, number] {
                OSW_debugOut(1, "HfAg::%s() onVoiceTagNumber[%s]", "onHfEvent", number.c_str());
                std::get<2>(m_voiceTag) = number;
            });
            break;
        }
        case HF_EVENT_SPEAKER_VOLUME:
            valueEvent(hf::HfGwEvents::speakerValue, "HfAg::%s() onSpeakerValue: value[%u]", false);
            break;
        case HF_EVENT_MIC_VOLUME:
            valueEvent(hf::HfGwEvents::microphoneValue, "HfAg::%s() onMicrophoneValue: value[%u]", false);
            break;
        case HF_EVENT_IN_BAND_RING:
            valueEvent(hf::HfGwEvents::inBandRingState, "HfAg::%s() onInBandRingState: state[%u]", true);
            break;
        case HF_EVENT_NETWORK_OPERATOR: {
            const std::string name = text(info->p.text);
            post([this, name] {
                OSW_debugOut(1, "HfAg::%s() onNetworkOperator: %s", "onHfEvent", name.c_str());
                std::get<2>(m_networkOperator) = name;
            });
            break;
        }
        case HF_EVENT_SUBSCRIBER_NUMBER: {
            const HfSubscriberNum* n = info->p.subscriber;
            const std::string number = n != nullptr ? text(n->number) : std::string();
            // Without a record the type is taken as 0, which toNumberFormat turns into
            // planUnknown.
            const hf::NumberFormat format = ph::toNumberFormat(n != nullptr ? n->type : 0);
            const uint8_t service = n != nullptr ? n->service : 0;
            post([this, number, format, service] {
                OSW_debugOut(1, "HfAg::%s() onSubscriberNumber: number[%s],service[%u],format[%s]",
                             "onHfEvent", number.c_str(), service, hf::toString(format));
                // If the phone reports several numbers, the last one handled stays, because each
                // event overwrites the same three elements.
                std::get<2>(m_subscriberNumber) = number;
                std::get<3>(m_subscriberNumber) = service;
                std::get<4>(m_subscriberNumber) = format;
            });
            break;
        }
        case HF_EVENT_NO_CARRIER:
            simple(hf::HfGwEvents::noCarrier, "onHfNoCarrier");
            break;
        case HF_EVENT_BUSY:
            simple(hf::HfGwEvents::busy, "onHfBusy");
            break;
        case HF_EVENT_NO_ANSWER:
            simple(hf::HfGwEvents::noAnswer, "onHfNoAnswer");
            break;
        case HF_EVENT_DELAYED:
            simple(hf::HfGwEvents::delayed, "onHfDelayed");
            break;
        case HF_EVENT_BLACKLISTED:
            simple(hf::HfGwEvents::blacklisted, "onHfBlacklisted");
            break;
        case HF_EVENT_AT_RESULT_DATA: {
            const std::string line = info->p.data != nullptr ? text(info->p.data->text) : std::string();
            OSW_debugOut(1, "HfAg::%s() Data[%s] len[%u]", __func__, line.c_str(),
                         info->p.data != nullptr ? info->p.data->len : 0u);
            const util::Status s = bt::toStatus(st);
            // Looked up inside the callback, as for the call list, so that the line goes to the
            // command that was running when it arrived.
            HfCommand* command = HF_GetCurrentCommand(chan);
            post([this, command, s, line] { onResultData(command, s, line); });
            break;
        }
        case HF_EVENT_COMMAND_COMPLETE: {
            HfCommand* command = info->p.command;
            const util::Status s = bt::toStatus(st);
            // The error code counts only after a failure; a success gives no. A failure without a
            // command record uses code 0, which toCmeError maps to unknown.
            const hf::CmeError cme = s == Status::success
                                         ? CmeError::no
                                         : ph::toCmeError(command != nullptr ? command->cmeError : 0);
            // Type and error are read here, while the record is at hand; the posted closure uses
            // the pointer just to find the entry. With no command the type is 0xFF, but the lookup
            // of a null key already ends the handling.
            const uint8_t type = command != nullptr ? command->type : 0xFF;
            post([this, command, s, cme, type] { onCommandComplete(command, s, cme, type); });
            break;
        }
        case HF_EVENT_SELECTED_CODEC:
            // Passed on directly: the router may have to drop a running audio link before it hands
            // the new speech type to the service.
            m_audioRouter.onSelectedCodecInd(chan, info->p.codec);
            break;
        case HF_EVENT_GW_HF_INDICATORS: {
            if (info->p.hfIndicators == nullptr) {
                break;
            }
            const HfHfIndicators& list = *info->p.hfIndicators;
            const uint8_t count = list.count;
            // The record holds at most HF_MAX_HF_INDICATORS ids, whatever the count says.
            std::vector<uint16_t> ids(list.ids, list.ids + std::min<uint8_t>(count, HF_MAX_HF_INDICATORS));
            post([this, count, ids] {
                OSW_debugOut(1, "HfAg::%s() onGatewayHfIndicators: indicators[%u]", "onHfEvent", count);
                for (uint16_t i : ids) {
                    // Ids start as disabled. emplace leaves an id that is already known untouched,
                    // so a repeated announcement does not reset a state the phone has sent.
                    m_hfIndicators.emplace(i, false);
                }
            });
            break;
        }
        case HF_EVENT_GW_HF_INDICATOR_STATE: {
            if (info->p.hfIndicatorState == nullptr) {
                break;
            }
            const uint16_t ind = info->p.hfIndicatorState->id;
            const uint8_t state = info->p.hfIndicatorState->state;
            post([this, ind, state] {
                OSW_debugOut(1, "HfAg::%s() onGatewayHfIndicatorState: ind[%u]val[%u]", "onHfEvent", ind,
                             state);
                auto it = m_hfIndicators.find(ind);
                // A state for an id that was not announced is not stored, though the event below
                // still goes out.
                if (it != m_hfIndicators.end()) {
                    it->second = state == 1;
                }
                // Tested when the closure runs, not when the event came, so nothing is broadcast
                // if the link has ended in the meantime.
                if (HF_IsHandsfreeConnected(&m_channel)) {
                    hf::HfGwEvent event(hf::HfGwEvents::gwHfIndStatus);
                    event.getParcels().add<unsigned short>("ind") = ind;
                    event.getParcels().add<bool>("state") = state != 0;
                    broadcast(event);
                }
            });
            break;
        }
        default:
            break;
    }
}

void HfProxyAudioGateway::onServiceConnected(const std::vector<uint8_t>& kinds, const bt::BtAddress& address,
                                             BtStatus st, uint8_t errCode) {
    for (uint8_t kind : kinds) {
        const auto indicator = ph::indicatorOfKind(kind);
        // Kinds without a counterpart in the gateway interface are skipped and do not show up in
        // the list.
        if (!indicator) {
            continue;
        }
        // An indicator already in the list keeps its value, which may come from an indicator event
        // handled earlier. This also merges the two call setup kinds into one entry.
        const bool known =
            std::any_of(m_gwIndicators.begin(), m_gwIndicators.end(),
                        [&](const hf::HfGwIndicatorValue& v) { return v.getIndicator() == *indicator; });
        if (!known) {
            m_gwIndicators.emplace_back(*indicator, 0);
            OSW_debugOut(1, "HfAg::%s() gw indicator: %s", __func__,
                         m_gwIndicators.back().toString().c_str());
        }
    }
    OSW_debugOut(1, "HfAg::%s() onServiceConnected: addr[%s]", __func__, address.toString().c_str());
    // Sent after the list is filled, so a listener that asks for the indicators on this event
    // finds them.
    postConnection(bt::ConnectionEvents::Connected, address, st, errCode);
}

void HfProxyAudioGateway::onServiceDisconnected(const bt::BtAddress& address, BtStatus st, uint8_t errCode) {
    // Cleared before the event goes out. Until the next features event getGatewayFeatures then
    // answers failed, even when a new link is already up.
    m_gwFeatures.clear();
    postConnection(bt::ConnectionEvents::Disconnected, address, st, errCode);
}

void HfProxyAudioGateway::setGwIndicator(hf::HfGwIndicator indicator, uint8_t value) {
    auto last = m_gwIndicators.end();
    // There is no break, so if an indicator were listed twice, the last entry would be updated.
    for (auto it = m_gwIndicators.begin(); it != m_gwIndicators.end(); ++it) {
        if (it->getIndicator() == indicator) {
            last = it;
        }
    }
    if (last == m_gwIndicators.end()) {
        m_gwIndicators.emplace_back(indicator, value);
        // Growing the vector invalidates its iterators, so the position is taken anew after the
        // insert.
        last = m_gwIndicators.end() - 1;
    } else {
        last->set(indicator, value);
    }
    OSW_debugOut(1, "HfAg::%s() onGwIndicatorChange: indicator: %s", "onHfEvent", last->toString().c_str());
    hf::HfGwEvent event(hf::HfGwEvents::indValue);
    event.getParcels().add<hf::HfGwIndicatorValue>("indval") = *last;
    // Sent for each report, including one that repeats the current value.
    broadcast(event);
}

void HfProxyAudioGateway::onResultData(HfCommand* command, util::Status s, const std::string& line) {
    auto it = m_commands.find(command);
    // The command may have completed before this closure ran, or the line may belong to no
    // command; it is then logged and dropped.
    if (it == m_commands.end()) {
        OSW_ERROR("command not found");
        return;
    }
    OSW_debugOut(1, "HfAg::%s() onHfEventAtResultData status[%s]", "onHfEvent", util::toString(s));
    // The first line answers a caller waiting for text; further lines find the closure already
    // called and change nothing. For a CSCSSet command the type does not match, so its answer
    // waits for the completion. The entry stays in m_commands in both cases.
    complete<TextResult>(*it->second->holder, TextResult{s, CmeError::no, line});
}

void HfProxyAudioGateway::onCommandComplete(HfCommand* command, util::Status s, hf::CmeError cme,
                                            uint8_t type) {
    OSW_debugOut(1, "HfAg::%s() onCommandComplete: status[%s] errcode[%s] cmdType[%u]", "onHfEvent",
                 util::toString(s), hf::toString(cme), type);
    auto it = m_commands.find(command);
    // A command that sendCommand has already answered and released, or a null pointer, has no
    // entry and needs no answer.
    if (it == m_commands.end()) {
        return;
    }
    // This copy keeps the command and its closure alive while the closure runs, even if the entry
    // leaves the map during that call.
    HfCmdPtr cmd = it->second;
    ClosureHolderBase& holder = *cmd->holder;
    // For results whose value came in an earlier event: status and error join the stored value and
    // the whole record is sent. The record's type must be the one the command was allocated with,
    // otherwise complete does nothing.
    auto store = [&](auto& record) {
        std::get<0>(record) = s;
        std::get<1>(record) = cme;
        complete(holder, record);
    };
    switch (type) {
        case HF_COMMAND_SEND_AT_COMMAND:
            // Two kinds of command share this type. CSCSSet waits for a CmeResult and is answered
            // by the first attempt. CSCSTest and CSCSRead wait for text and get an empty one from
            // the second, unless a result line has already answered them; an AT command that fails
            // without data is answered this way.
            if (!complete<CmeResult>(holder, {s, cme})) {
                complete<TextResult>(holder, TextResult{s, cme, {}});
            }
            break;
        case HF_COMMAND_ANSWER_CALL:
        case HF_COMMAND_DIAL_NUMBER:
        case HF_COMMAND_DIAL_MEMORY:
        case HF_COMMAND_REDIAL:
        case HF_COMMAND_CALL_HOLD:
        case HF_COMMAND_HANGUP_CALL:
        case HF_COMMAND_ENABLE_CID_NOTIFY:
        case HF_COMMAND_ENABLE_WAIT_NOTIFY:
        case HF_COMMAND_GENERATE_DTMF:
        case HF_COMMAND_VOICE_RECOGNITION:
        case HF_COMMAND_DISABLE_NREC:
        case HF_COMMAND_REPORT_MIC_VOLUME:
        case HF_COMMAND_REPORT_SPEAKER_VOLUME:
        case HF_COMMAND_QUERY_NET_OPER_F:
        case HF_COMMAND_ENABLE_EXTENDED_ERR:
        case HF_COMMAND_HF_IND_VALUE:
            // These commands return nothing beyond status and error, so one call serves them all.
            // A new command of this kind needs its type in the list above, since the default
            // branch sends no answer.
            complete<CmeResult>(holder, {s, cme});
            break;
        case HF_COMMAND_QUERY_RESPONSE_HOLD:
            store(m_respHoldQuery);
            break;
        case HF_COMMAND_RESPONSE_HOLD:
            store(m_respHoldSet);
            break;
        case HF_COMMAND_LIST_CURRENT_CALLS:
            // The list is complete here if each call event was handled before this closure; a
            // phone without calls gives an empty list.
            complete<CallListResult>(holder, CallListResult{s, cme, cmd->calls});
            break;
        case HF_COMMAND_GET_LAST_VOICE_TAG:
            store(m_voiceTag);
            break;
        case HF_COMMAND_QUERY_NET_OPER:
            store(m_networkOperator);
            break;
        case HF_COMMAND_QUERY_SUBSCRIBER_NUM:
            store(m_subscriberNumber);
            break;
        default:
            break;
    }
    // Released by the record's address and not through the iterator found above, because a closure
    // that sends or ends another command could have changed the map.
    releaseHfCmd(cmd);
}
