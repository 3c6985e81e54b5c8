/*
 * Creates, copies and prints the message source's events, whose contents are parcels stored under
 * text keys. toString starts with the id text and then reads just the parcels that belong to that
 * id, so keys and types have to agree with those the sender stored.
 */
#include "hf/map/MapEvent.h"

#include <vector>

#include "hf/LogField.h"
#include "hf/map/MapRecords.h"

namespace map {
namespace {

// Indexed by event id, so the order must follow MapEvents::EventId.
const char* const kIdTexts[] = {"data",           "continue",          "complete", "aborted",
                                "ClientParamsRx", "MasInstanceInfoRx", "ready",    "MessageHandleRx"};

using logtext::nextField;

}  // namespace

// 8 is one past the last named id and matches no case in toString.
MapEvent::MapEvent() : MapEvent(static_cast<EventId>(8)) {}

MapEvent::MapEvent(EventId id) : ParcelEvent(id) {
    registerClassId();
}

std::shared_ptr<util::Event> MapEvent::clone() const {
    return cloneAs<MapEvent>();
}

const char* MapEvent::getEventIdAsStr() const {
    return idText(kIdTexts, "unknown");
}

std::string MapEvent::toString() const {
    const util::ParcelCollection& parcels = getParcels();
    auto text = [&](const char* key) { return parcels.get<std::string>(key); };
    // The map:: prefix is needed because the member toString hides the free functions of that
    // name.
    auto oper = [&]() { return nextField("operation", map::toString(parcels.get<OperId>("oper"))); };
    std::string out = std::string("id[") + getEventIdAsStr() + "]";
    switch (getEventId()) {
        case data:
            // Only the size of the chunk is logged, not its bytes.
            return out + nextField("name", text("name")) +
                   nextField("data size", std::to_string(parcels.get<std::vector<uint8_t>>("data").size()));
        case complete:
            return out + oper();
        case aborted:
            return out + oper() + nextField("reason", map::toString(parcels.get<MapResponseCode>("reason")));
        case ClientParamsRx:
            // Without the qualifier the name would mean the event id ClientParamsRx, not the
            // record type.
            return out +
                   nextField("clientParams", parcels.get<map::ClientParamsRx>("clientParams").toString());
        case MasInstanceInfoRx:
            return out + nextField("instanceInfo", text("instInfo"));
        case MessageHandleRx:
            return out + nextField("msgHandle", text("msgHandle"));
        case ready:
            return out + nextField("ready", parcels.get<bool>("ready") ? "1" : "0");
        default:
            // continueEv ends here with "id[continue]".
            return out;
    }
}

}  // namespace map
