// The hands-free gateway event: indicator changes, ring, waiting call, caller id, gains,
// states and call-setup failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hf/HfLink.h"
#include "util/event/ParcelEvent.h"

namespace hf {

class HfGwEvents {
public:
    enum EventId : int32_t {
        indValue = 0,
        ringInd = 1,
        waitNotify = 2,
        callerIdNotify = 3,
        microphoneValue = 4,
        speakerValue = 5,
        voiceRecognitionState = 6,
        inBandRingState = 7,
        noCarrier = 8,
        busy = 9,
        noAnswer = 10,
        delayed = 11,
        blacklisted = 12,
        gwHfIndStatus = 13,
    };
};

// Parcels by id: 0 "indval" (HfGwIndicatorValue); 2 "classmap", "type" (unsigned char),
// "number" (text); 3 "type", "number"; 4 and 5 "value" (unsigned char); 6 and 7 "state"
// (bool); 13 "ind" (unsigned short), "state" (bool).
class HfGwEvent final : public util::ParcelEvent<HfGwEvents, 9> {
public:
    // Id 14, as read from the wire.
    HfGwEvent();
    explicit HfGwEvent(EventId id);

    std::shared_ptr<util::Event> clone() const override;
    const char* getClassName() const override { return "HfGwEvent"; }
    const char* getEventIdAsStr() const override;
    std::string toString() const override;
};

}  // namespace hf
