#include "util/event/EventEmitter.h"

#include <sched.h>

#include <algorithm>
#include <vector>

#include "debug/OSW_debug.h"

namespace util {

namespace {
// Listeners the calling thread is inside of (nested emits stack up).
thread_local std::vector<const void*> t_inside;
}  // namespace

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
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_listeners.begin(), m_listeners.end(),
                           [&](const std::shared_ptr<Entry>& e) { return e->listener == listener; });
    if (it == m_listeners.end()) {
        return;
    }
    std::shared_ptr<Entry> entry = *it;
    m_listeners.erase(it);
    // Wait for other threads still calling it; calls of this thread (a listener that
    // disconnects from inside onEvent) cannot end before we return.
    const auto own = static_cast<unsigned>(std::count(t_inside.begin(), t_inside.end(), entry.get()));
    m_callDone.wait(lock, [&] { return entry->calls <= own; });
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
        ++current->calls;
        t_inside.push_back(current.get());
        lock.unlock();
        auto leave = [&] {
            t_inside.pop_back();
            lock.lock();
            --current->calls;
            m_callDone.notify_all();
        };
        try {
            current->listener->onEvent(event);
        } catch (...) {
            OSW_ERROR("EventEmitter::emit: exception thrown from onEvent()");
            leave();
            --m_emitting;
            throw;
        }
        leave();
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
