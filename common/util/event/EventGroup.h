// Lets one thread arm up to 8 expected events, start an operation, and wait with a time-out
// until all or any of them have been reported by another thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <thread>

namespace util {

class EventGroup {
public:
    struct TypeEvent {
        uint8_t type;
        uint8_t id;
        bool reached;
    };

    // Throws std::runtime_error "eventfd creation error" when no eventfd can be made.
    EventGroup();
    // A new, empty group with its own eventfd.
    EventGroup(const EventGroup& other);
    EventGroup& operator=(const EventGroup&) = delete;
    ~EventGroup();

    // Usage: cancel, setEvents, start the operation, wait, isAccomplished, cancel.
    void setEvents(bool anyEvent, std::initializer_list<TypeEvent> events);
    // Reports an event (from any thread); returns whether the group is now finished.
    bool considerEvent(const TypeEvent& event);
    // True when the armed set completed within the time-out; false on time-out, error or
    // when nothing is armed. An interrupted wait goes on with the remaining time.
    bool wait(uint16_t timeoutMs);
    bool isAccomplished(const TypeEvent& event);
    // Disarms the group and empties the eventfd.
    void cancel();

private:
    void signal();

    std::mutex m_mutex;
    std::array<TypeEvent, 8> m_events{};
    uint8_t m_count = 0;
    bool m_finished = false;
    bool m_anyEvent = true;
    std::thread::id m_threadId;
    bool m_isWaitActive = false;
    int m_fd = -1;
};

}  // namespace util
