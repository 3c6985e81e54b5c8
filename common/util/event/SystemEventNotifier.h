// marlend's in-process bus of system events.
#pragma once

#include <string>

#include "util/event/EventEmitter.h"
#include "util/event/SystemEvent.h"

class SystemEventNotifier : private util::EventEmitter {
public:
    SystemEventNotifier() : EventEmitter("SystemEventNotifier") {}

    bool connect(util::EventEmitter::EventListener* listener, const std::string& name) override {
        return EventEmitter::connect(listener, name);
    }
    void disconnect(util::EventEmitter::EventListener* listener) override {
        EventEmitter::disconnect(listener);
    }
    // Only system events travel on the bus.
    void emitEvent(util::SystemEvent& event) { emit(event); }
};
