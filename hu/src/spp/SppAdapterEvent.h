// Link events of a serial-port-profile adapter: a peer connected or disconnected ("btaddr"), or
// bytes are waiting in the receive buffer.
#pragma once

#include <memory>
#include <string>

#include "util/event/ParcelEvent.h"

class SppAdapterEvents {
public:
    enum EventId : int32_t { Connected = 0, Disconnected = 1, DataToRead = 2, Unknown = 3 };
};

class SppAdapterEvent final : public util::ParcelEvent<SppAdapterEvents, 5> {
public:
    SppAdapterEvent();
    explicit SppAdapterEvent(EventId id);

    std::shared_ptr<util::Event> clone() const override;
    const char* getClassName() const override;
    const char* getEventIdAsStr() const override;
    std::string toString() const override;
};
