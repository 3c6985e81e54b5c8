#include "EventEmitter.h"

#include <sched.h>

#include <algorithm>

#include "OSW_debug.h"

namespace util {

EventEmitter::EventEmitter(const std::string& name) : m_name(name) {}

EventEmitter::~EventEmitter() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_emitting.load() != 0) {
        OSW_debugOut(1, "%s() ~EventEmitter waiting for another thread to finish emit()", "~EventEmitter");
        lock.unlock();
        sched_yield();
        lock.lock();
    }
}

bool EventEmitter::connect(EventListener* listener, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_listeners) {
        if (entry->listener == listener) {
            return false;
        }
    }
    m_listeners.push_back(std::make_shared<Entry>(Entry{listener, name, ++m_lastSequence}));
    return true;
}

void EventEmitter::disconnect(EventListener* listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_listeners.begin(), m_listeners.end(),
                           [&](const std::shared_ptr<Entry>& e) { return e->listener == listener; });
    if (it != m_listeners.end()) {
        m_listeners.erase(it);
    }
}

void EventEmitter::emit(const Event& event) {
    if (event.getSender() == nullptr) {
        const_cast<Event&>(event).setSender(this);
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_emitting;
    auto it = m_listeners.begin();
    while (it != m_listeners.end()) {
        std::shared_ptr<Entry> current = *it;
        const bool hasNext = std::next(it) != m_listeners.end();
        lock.unlock();
        try {
            current->listener->onEvent(event);
        } catch (...) {
            OSW_ERROR("EventEmitter::emit: exception thrown from onEvent()");
            --m_emitting;
            throw;
        }
        lock.lock();
        if (!hasNext) {
            break;
        }
        // Entries are in connection order: go on with the first one connected after the
        // current, whatever was disconnected meanwhile (the current one included).
        it = std::find_if(m_listeners.begin(), m_listeners.end(),
                          [&](const std::shared_ptr<Entry>& e) { return e->sequence > current->sequence; });
    }
    --m_emitting;
}

}  // namespace util
