// The message source's event: data chunks, continue, end of an operation, received
// parameters, instance information, readiness and the handle of a pushed message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hf/map/MapLink.h"
#include "util/event/ParcelEvent.h"

namespace map {

class MapEvents {
public:
    enum EventId : int32_t {
        data = 0,
        continueEv = 1,
        complete = 2,
        aborted = 3,
        ClientParamsRx = 4,
        MasInstanceInfoRx = 5,
        ready = 6,
        MessageHandleRx = 7,
    };
};

// Parcels by id: 0 "name" (text: "event" or "other"), "data" (byte list); 2 "oper"
// (OperId); 3 "oper", "reason" (MapResponseCode); 4 "clientParams" (ClientParamsRx);
// 5 "instInfo" (text); 6 "ready" (bool); 7 "msgHandle" (text).
class MapEvent final : public util::ParcelEvent<MapEvents, 14> {
public:
    // Id 8, as read from the wire.
    MapEvent();
    explicit MapEvent(EventId id);

    std::shared_ptr<util::Event> clone() const override;
    const char* getClassName() const override { return "MapEvent"; }
    const char* getEventIdAsStr() const override;
    std::string toString() const override;
};

}  // namespace map
