// A named list of listeners to which an owner emits events, safe from several threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "util/event/Event.h"

namespace util {

class EventEmitter {
public:
    class EventListener {
    public:
        virtual ~EventListener() = default;
        virtual void onEvent(const Event& event) = 0;
    };

    explicit EventEmitter(const std::string& name);
    // Waits until no emit of this emitter runs on another thread.
    virtual ~EventEmitter();
    EventEmitter(const EventEmitter&) = delete;
    EventEmitter& operator=(const EventEmitter&) = delete;

    // Appends the listener; false (and nothing changed) when it is connected already.
    virtual bool connect(EventListener* listener, const std::string& name);
    // Once it returns, no other thread is inside the listener's onEvent, so the listener may be
    // destroyed (a listener may disconnect itself from inside onEvent).
    virtual void disconnect(EventListener* listener);
    // Calls every listener in connection order on this thread, without the lock held; an
    // exception of a listener is logged and leaves emit (later listeners are skipped).
    virtual void emit(const Event& event);

    const std::string& name() const { return m_name; }

private:
    struct Entry {
        EventListener* listener;
        std::string name;
        unsigned long long sequence;
        unsigned calls = 0;  // threads inside this listener's onEvent (under m_mutex)
    };
    using List = std::list<std::shared_ptr<Entry>>;

    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_callDone;
    List m_listeners;
    unsigned long long m_lastSequence = 0;
    // Emits in progress; nested and concurrent emits each count.
    std::atomic<unsigned> m_emitting{0};
};

}  // namespace util
