// The modem's call list turned into the gateway's current calls and indicator reports.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "hf/CallListItem.h"
#include "hf/HfTypes.h"
#include "nad/gsmlib/gsm/gsm_calls.h"

namespace nad {

// Indicator values last reported to the client; shared by the library thread and the loop.
struct GwIndicators {
    std::atomic<unsigned char> call{0};
    std::atomic<unsigned char> callSetup{0};
    std::atomic<unsigned char> callHeld{0};
    std::atomic<unsigned char> signal{0};
    std::atomic<unsigned char> service{0};
    std::atomic<unsigned char> roaming{0};
};

using IndicatorReport = std::pair<hf::HfGwIndicator, unsigned char>;

// Call-list processing with the held-status and swap detection, whose indexes live across lists.
class CallState {
public:
    struct Outcome {
        std::vector<hf::CallListItem> calls;
        std::vector<IndicatorReport> reports;  // in the order they are to reach the client
        bool fakeSetup = false;                // a dial was accepted but no call came up
        bool swapped = false;
    };

    // Updates the stored values of call, callSetup and callHeld that change.
    Outcome process(const gsm_calllist_t& list, bool dialAccepted, GwIndicators& stored);

private:
    bool isActiveHeldCallsSwapped();

    unsigned m_activeCount = 0;
    unsigned m_heldCount = 0;
    int m_activeIndex = 0;
    int m_heldIndex = 0;
    int m_prevActiveIndex = 0;
    int m_prevHeldIndex = 0;
};

// An outgoing call whose circuit-switched fallback failed: the radio class went back to LTE.
class FallbackCheck {
public:
    // True when the dialling call is to be rejected.
    bool onRadioClass(int newClass, int firstCallState);

private:
    int m_current = 0;
    int m_previous = 0;
};

}  // namespace nad
