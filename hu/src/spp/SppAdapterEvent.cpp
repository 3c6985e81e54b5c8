/*
 * Gives link events their identity, copying and log text, with the address shown only for connects
 * and disconnects.
 */
#include "hu/src/spp/SppAdapterEvent.h"

#include "bt/BtAddress.h"

SppAdapterEvent::SppAdapterEvent() : SppAdapterEvent(Unknown) {}

SppAdapterEvent::SppAdapterEvent(EventId id) : ParcelEvent(id) {
    registerClassId();
}

std::shared_ptr<util::Event> SppAdapterEvent::clone() const {
    return cloneAs<SppAdapterEvent>();
}

const char* SppAdapterEvent::getClassName() const {
    return "SppAdapterEvent";
}

const char* SppAdapterEvent::getEventIdAsStr() const {
    // Ordered by EventId value, so a new id needs its text at the same position.
    static const char* const texts[] = {"Connected", "Disconnected", "DataToRead"};
    return idText(texts, "Unknown");
}

std::string SppAdapterEvent::toString() const {
    std::string text = std::string("id [") + getEventIdAsStr() + "]";
    // An event can be built without an address, so its presence is checked before get.
    if ((getEventId() == Connected || getEventId() == Disconnected) && getParcels().contains("btaddr")) {
        text += ", btaddr[" + getParcels().get<bt::BtAddress>("btaddr").toString() + "]";
    }
    return text;
}
