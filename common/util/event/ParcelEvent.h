// Base of every concrete event class: an event id of a family plus a parcel collection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/event/Event.h"
#include "util/event/ParcelCollection.h"

namespace util {

// Events is an empty class holding the family's enumeration EventId.
template <class Events, unsigned int ClassId>
class ParcelEvent : public Event, public Events {
public:
    using EventId = typename Events::EventId;
    static constexpr unsigned int classId = ClassId;

    explicit ParcelEvent(EventId eventId) : Event(ClassId), m_eventId(eventId) {}

    virtual const char* getEventIdAsStr() const = 0;
    virtual std::string toString() const = 0;

    EventId getEventId() const { return m_eventId; }
    const ParcelCollection& getParcels() const { return m_parcels; }
    ParcelCollection& getParcels() { return m_parcels; }

    // Body: the event id as 32 bits, then the collection.
    template <class Archive>
    void save(Archive& ar) const {
        int32_t id = static_cast<int32_t>(m_eventId);
        ar(id, m_parcels);
    }

    template <class Archive>
    void load(Archive& ar) {
        int32_t id = 0;
        ar(id, m_parcels);
        m_eventId = static_cast<EventId>(id);
    }

protected:
    // New object of the concrete class with the same id and the same (shared) parcels.
    template <class Concrete>
    std::shared_ptr<Event> cloneAs() const {
        auto copy = std::make_shared<Concrete>(m_eventId);
        copy->m_parcels = m_parcels;
        return copy;
    }

    // Text of an id in a table indexed by id, or the fallback.
    template <size_t N>
    const char* idText(const char* const (&texts)[N], const char* fallback) const {
        auto index = static_cast<size_t>(m_eventId);
        return index < N ? texts[index] : fallback;
    }

private:
    EventId m_eventId;
    ParcelCollection m_parcels;
};

}  // namespace util
