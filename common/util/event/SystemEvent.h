// Events of a daemon's in-process system bus (privacy mode, clock set, readiness, calls).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/event/ParcelEvent.h"

namespace util {

class SystemEvents {
public:
    enum EventId : int32_t {
        timeActualized = 0,
        privacyMode = 1,
        pbapRouterCalllistsReady = 2,
        pbapRouterPhonebookReady = 3,
        mapRouterReady = 4,
        callStatus = 5,
    };
};

class SystemEvent final : public ParcelEvent<SystemEvents, 25> {
public:
    SystemEvent();
    explicit SystemEvent(EventId id, const void* originator = nullptr);

    EventId getSystemEventId() const { return getEventId(); }
    const void* getOrigin() const { return m_originator; }

    std::shared_ptr<Event> clone() const override;
    const char* getClassName() const override;
    const char* getEventIdAsStr() const override;
    std::string toString() const override;

private:
    const void* m_originator;  // stays local: not part of the wire body
};

}  // namespace util
