/*
 * Builds the phonebook event and describes it for logs. The event id decides which parcel is read:
 * toString fetches it by name and type, so code that fills an event has to use the same name and
 * type for that id.
 */
#include "hf/pbap/PbapEvent.h"

#include <vector>

#include "hf/LogField.h"
#include "hf/pbap/PbapRecords.h"

namespace pbap {
namespace {

// Indexed by event id, so the order has to follow PbapEvents::EventId from 0 to 6.
const char* const kIdTexts[] = {"data",          "continue",      "complete",      "aborted",
                                "paramsRxFlags", "calllistReady", "phonebookReady"};

using logtext::nextField;

}  // namespace

// 7 is one past the last id, so an event not yet filled matches no case in toString.
PbapEvent::PbapEvent() : PbapEvent(static_cast<EventId>(7)) {}

PbapEvent::PbapEvent(EventId id) : ParcelEvent(id) {
    registerClassId();
}

std::shared_ptr<util::Event> PbapEvent::clone() const {
    return cloneAs<PbapEvent>();
}

const char* PbapEvent::getEventIdAsStr() const {
    return idText(kIdTexts, "unknown");
}

std::string PbapEvent::toString() const {
    const util::ParcelCollection& parcels = getParcels();
    std::string text = std::string("id[") + getEventIdAsStr() + "]";
    switch (getEventId()) {
        case data:
            return text +
                   nextField("data size", std::to_string(parcels.get<std::vector<uint8_t>>("data").size()));
        case complete:
        case aborted:
            return text + nextField("operation", pbap::toString(parcels.get<OperId>("oper")));
        case paramsRxFlags:
            return text + nextField("flags", parcels.get<ParamsRxFlags>("flags").toString());
        case calllistReady:
        case phonebookReady:
            return text + nextField("ready", parcels.get<bool>("ready") ? "1" : "0");
        // continueEv carries no parcel and ends here, as do unknown ids.
        default:
            return text;
    }
}

}  // namespace pbap
