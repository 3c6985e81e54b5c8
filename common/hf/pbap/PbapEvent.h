// The phonebook source's event: data chunks, continue, end of an operation, received
// parameters and readiness.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hf/pbap/PbapLink.h"
#include "util/event/ParcelEvent.h"

namespace pbap {

class PbapEvents {
public:
    enum EventId : int32_t {
        data = 0,
        continueEv = 1,
        complete = 2,
        aborted = 3,
        paramsRxFlags = 4,
        calllistReady = 5,
        phonebookReady = 6,
    };
};

// Parcels by id: 0 "data" (byte list); 2 and 3 "oper" (OperId); 4 "flags" (ParamsRxFlags);
// 5 and 6 "ready" (bool).
class PbapEvent final : public util::ParcelEvent<PbapEvents, 13> {
public:
    // Id 7, as read from the wire.
    PbapEvent();
    explicit PbapEvent(EventId id);

    std::shared_ptr<util::Event> clone() const override;
    const char* getClassName() const override { return "PbapEvent"; }
    const char* getEventIdAsStr() const override;
    std::string toString() const override;
};

}  // namespace pbap
