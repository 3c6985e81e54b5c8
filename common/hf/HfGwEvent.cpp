/*
 * Creates, copies and prints gateway events whose contents are parcels stored under text keys. The
 * event id decides which parcels exist, so toString switches on the id first and asks only for
 * keys that belong to it. The key and the type given to get must match what the sender stored.
 */
#include "hf/HfGwEvent.h"

#include "hf/HfGwIndicatorValue.h"
#include "hf/LogField.h"

namespace hf {
namespace {

// Indexed by event id, so the order must follow HfGwEvents::EventId from 0 to 13.
const char* const kIdTexts[] = {"ind value",
                                "ring ind",
                                "wait notify",
                                "caller id notify",
                                "microphone value",
                                "speaker value",
                                "voice recognition state",
                                "in band ring state",
                                "no carrier",
                                "busy",
                                "no answer",
                                "delayed",
                                "blacklisted",
                                "gw hf ind status"};

using logtext::nextField;

}  // namespace

// 14 is one past the last named id, so an event that has not been filled yet matches no case in
// toString.
HfGwEvent::HfGwEvent() : HfGwEvent(static_cast<EventId>(14)) {}

HfGwEvent::HfGwEvent(EventId id) : ParcelEvent(id) {
    registerClassId();
}

std::shared_ptr<util::Event> HfGwEvent::clone() const {
    return cloneAs<HfGwEvent>();
}

const char* HfGwEvent::getEventIdAsStr() const {
    return idText(kIdTexts, "Unknown");
}

std::string HfGwEvent::toString() const {
    const util::ParcelCollection& parcels = getParcels();
    // The byte is printed as a decimal number; these helpers read a parcel only when a case calls
    // them.
    auto byte = [&](const char* key) { return std::to_string(parcels.get<unsigned char>(key)); };
    auto state = [&]() { return std::string(parcels.get<bool>("state") ? "1" : "0"); };
    std::string text = std::string("id[") + getEventIdAsStr() + "]";
    switch (getEventId()) {
        case indValue:
            return text + nextField("indicator", parcels.get<HfGwIndicatorValue>("indval").toString());
        case waitNotify:
            return text + nextField("classmap", byte("classmap")) + nextField("type", byte("type")) +
                   nextField("number", parcels.get<std::string>("number"));
        case callerIdNotify:
            // Type 145 and number "123" give "id[caller id notify], type[145], number[123]".
            return text + nextField("type", byte("type")) +
                   nextField("number", parcels.get<std::string>("number"));
        case microphoneValue:
        case speakerValue:
            return text + nextField("value", byte("value"));
        case voiceRecognitionState:
            return text + nextField("state", state());
        case gwHfIndStatus:
            return text + nextField("ind", std::to_string(parcels.get<unsigned short>("ind"))) +
                   nextField("state", state());
        default:
            // Events such as ringInd carry no parcels, and their id is the whole text.
            return text;
    }
}

}  // namespace hf
