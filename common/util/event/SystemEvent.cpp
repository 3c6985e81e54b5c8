/*
 * Builds and clones system events and turns their ids into text through a table.
 */
#include "util/event/SystemEvent.h"

namespace util {

// 6 is one past callStatus, so a default event's text is "undefined".
SystemEvent::SystemEvent() : SystemEvent(static_cast<EventId>(6)) {}

SystemEvent::SystemEvent(EventId id, const void* originator) : ParcelEvent(id), m_originator(originator) {
    registerClassId();
}

std::shared_ptr<Event> SystemEvent::clone() const {
    auto copy = cloneAs<SystemEvent>();
    // cloneAs passes on only id and parcels; without this the copy's originator stays null.
    static_cast<SystemEvent&>(*copy).m_originator = m_originator;
    return copy;
}

const char* SystemEvent::getClassName() const {
    return "util::SystemEvent";
}

const char* SystemEvent::getEventIdAsStr() const {
    // Indexed by EventId, so the order must match the enumeration.
    static const char* const texts[] = {"timeActualized",           "privacyMode",
                                        "pbapRouterCalllistsReady", "pbapRouterPhonebookReady",
                                        "mapRouterReady",           "callStatus"};
    return idText(texts, "undefined");
}

std::string SystemEvent::toString() const {
    return std::string("id[") + getEventIdAsStr() + "]";
}

}  // namespace util
