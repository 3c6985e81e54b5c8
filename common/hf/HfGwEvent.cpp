#include "hf/HfGwEvent.h"

#include "hf/HfGwIndicatorValue.h"

namespace hf {
namespace {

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

std::string field(const char* label, const std::string& value) {
    return std::string(", ") + label + "[" + value + "]";
}

}  // namespace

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
    auto byte = [&](const char* key) { return std::to_string(parcels.get<unsigned char>(key)); };
    auto state = [&]() { return std::string(parcels.get<bool>("state") ? "1" : "0"); };
    std::string text = std::string("id[") + getEventIdAsStr() + "]";
    switch (getEventId()) {
        case indValue:
            return text + field("indicator", parcels.get<HfGwIndicatorValue>("indval").toString());
        case waitNotify:
            return text + field("classmap", byte("classmap")) + field("type", byte("type")) +
                   field("number", parcels.get<std::string>("number"));
        case callerIdNotify:
            return text + field("type", byte("type")) + field("number", parcels.get<std::string>("number"));
        case microphoneValue:
        case speakerValue:
            return text + field("value", byte("value"));
        case voiceRecognitionState:
            return text + field("state", state());
        case gwHfIndStatus:
            return text + field("ind", std::to_string(parcels.get<unsigned short>("ind"))) +
                   field("state", state());
        default:
            return text;
    }
}

}  // namespace hf
