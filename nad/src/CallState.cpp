/*
 * Turns a modem call list into call items and indicator reports, and follows the radio class while
 * a call is being dialled. process walks the slots, works out call, callSetup and callHeld, and
 * exchanges them with the stored values, so that a changed value yields a report. The slot indexes
 * of the active and the held call stay in the object from one list to the next, so lists must be
 * processed one at a time and in their order of arrival.
 */
#include "nad/src/CallState.h"

#include "debug/OSW_debug.h"
#include "nad/src/HfMappings.h"

namespace nad {

CallState::Outcome CallState::process(const gsm_calllist_t& list, bool dialAccepted, GwIndicators& stored) {
    Outcome out;
    unsigned char call = 0;
    unsigned char callSetup = 0;
    if (list.count == 0) {
        // The client sees a setup begin and end although no call came up. This pair is reported
        // without a look at the stored callSetup.
        if (dialAccepted) {
            OSW_debugOut(0,
                         "HfProxyAudioGw::%s() fake callSetup events -> after missing call setup & ussd code",
                         "onHfEventCurrentCallListState");
            out.fakeSetup = true;
            out.reports.emplace_back(hf::HfGwIndicator::callSetup, 2);
            out.reports.emplace_back(hf::HfGwIndicator::callSetup, 0);
        }
    } else {
        bool setupFound = false;
        for (int i = 1; i <= GSM_CALLS_MAX; ++i) {
            const gsm_call_t& slot = list.entries[i];
            if (slot.state == CALL_FREE) {
                continue;
            }
            // The extra zero byte ends the text even when the number fills its whole field.
            char number[sizeof(slot.number) + 1] = {};
            for (size_t k = 0; k < sizeof(slot.number) && slot.number[k] != '\0'; ++k) {
                number[k] = slot.number[k];
            }
            OSW_debugOut(0, "HfProxyAudioGw::%s() CALL:idx:%d,dir:%d,stat,%d,mty:%d,numb:%s,type:%d",
                         "onHfEventCurrentCallListState", i, slot.direction, slot.state, slot.multiparty,
                         number, slot.type);
            hf::CallListItem item(static_cast<unsigned char>(i), static_cast<unsigned char>(slot.direction),
                                  toHFCallStatus(slot.state), hf::CallMode::voice,
                                  static_cast<unsigned char>(slot.multiparty), number,
                                  static_cast<unsigned char>(slot.type), "", 0, 0);
            OSW_debugOut(0, "HfProxyAudioGw::%s() onCurrentCallListState: %s",
                         "onHfEventCurrentCallListState", item.toString().c_str());
            out.calls.push_back(item);
            call = static_cast<unsigned char>(call | toHFCallStatusIndicator(slot.state));
            // With several calls in setup, the lowest slot decides the indicator.
            if (!setupFound && slot.state >= CALL_DIALING && slot.state <= CALL_WAITING) {
                setupFound = true;
                callSetup = toHFCallSetupIndicator(slot.state);
            }
            if (slot.state == CALL_ACTIVE) {
                ++m_activeCount;
                m_activeIndex = i;
            } else if (slot.state == CALL_HELD) {
                ++m_heldCount;
                m_heldIndex = i;
            }
        }
    }
    if (stored.call.exchange(call) != call) {
        out.reports.emplace_back(hf::HfGwIndicator::call, call);
    }
    if (stored.callSetup.exchange(callSetup) != callSetup) {
        out.reports.emplace_back(hf::HfGwIndicator::callSetup, callSetup);
    }
    unsigned char held = toHFHeldStatusIndicator(m_activeCount, m_heldCount);
    // The counts start afresh for the next list, while the indexes stay for the swap check.
    m_activeCount = 0;
    m_heldCount = 0;
    out.swapped = isActiveHeldCallsSwapped();
    // A swap can leave callHeld at 1, so it has to force the report by itself.
    if (stored.callHeld.exchange(held) != held || out.swapped) {
        out.reports.emplace_back(hf::HfGwIndicator::callHeld, held);
        OSW_debugOut(0, "HfProxyAudioGw::%s() onGwIndicatorChange: m_heldstatus: %d",
                     "onHfEventCurrentCallListState", held);
    }
    return out;
}

// A swap needs both indexes to differ from the remembered ones: active 1 and held 2 turning into
// active 2 and held 1 gives true. If just one moved, it is remembered and the answer is false.
bool CallState::isActiveHeldCallsSwapped() {
    if (m_activeIndex == m_prevActiveIndex) {
        m_prevHeldIndex = m_heldIndex;
        return false;
    }
    if (m_heldIndex == m_prevHeldIndex) {
        m_prevActiveIndex = m_activeIndex;
        return false;
    }
    OSW_debugOut(0, "HfProxyAudioGw::%s() Call swapped !", "isActiveHeldCallsSwapped");
    m_prevActiveIndex = m_activeIndex;
    m_prevHeldIndex = m_heldIndex;
    return true;
}

bool FallbackCheck::onRadioClass(int newClass, int firstCallState) {
    if (firstCallState != CALL_DIALING) {
        m_current = 8;
        m_previous = 8;
        return false;
    }
    if (newClass == m_current) {
        return false;
    }
    // The class before the current one is judged: after a reset to 8, the classes 2, 3 and 7 in
    // turn give true at 7, as m_previous is then 2.
    bool reject = false;
    if (m_current != m_previous) {
        reject = m_previous >= 1 && m_previous <= 6 && newClass == 7;
        m_previous = m_current;
    }
    m_current = newClass;
    return reject;
}

}  // namespace nad
