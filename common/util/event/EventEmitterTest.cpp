/*
 * Exercises the emitter with listeners that log their id or count their calls, so the order and
 * number of calls can be compared after each emit. The single-threaded tests change the listener
 * list, emit again or throw from inside onEvent. The stress test does the connecting and emitting
 * on several threads at once. The last test sends events through SystemEventNotifier and lets a
 * listener skip those that name it as origin.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/event/EventEmitter.h"
#include "util/event/SystemEventNotifier.h"

namespace {

class Recorder : public util::EventEmitter::EventListener {
public:
    // The action runs after the id is logged, so a listener that throws or emits again still
    // leaves its entry first. The log is held by reference and must outlive the recorder.
    Recorder(std::vector<int>& log, int id, std::function<void()> action = nullptr)
        : m_log(log), m_id(id), m_action(std::move(action)) {}
    void onEvent(const util::Event&) override {
        m_log.push_back(m_id);
        if (m_action) {
            m_action();
        }
    }

private:
    std::vector<int>& m_log;
    int m_id;
    std::function<void()> m_action;
};

TEST(EventEmitter, ConnectOnceCallInOrderAndSetSender) {
    util::EventEmitter emitter("test");
    std::vector<int> log;
    Recorder a(log, 1), b(log, 2);
    EXPECT_TRUE(emitter.connect(&a, "a"));
    EXPECT_TRUE(emitter.connect(&b, "b"));
    EXPECT_FALSE(emitter.connect(&a, "other name"));
    util::SystemEvent event(util::SystemEvents::privacyMode);
    emitter.emit(event);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    EXPECT_EQ(event.getSender(), &emitter);

    // The sender is set before the listeners are walked, so an emitter with no listeners sets it
    // too.
    util::EventEmitter empty("empty");
    util::SystemEvent other(util::SystemEvents::callStatus);
    empty.emit(other);
    EXPECT_EQ(other.getSender(), &empty);
}

TEST(EventEmitter, ListenersChangeTheListDuringEmit) {
    util::EventEmitter emitter("test");
    std::vector<int> log;
    Recorder* self = nullptr;
    Recorder next(log, 3);
    Recorder late(log, 5);
    // The lambda captures the pointer by reference because the recorder's address is stored in it
    // only afterwards, before the first emit.
    Recorder removesItself(log, 1, [&] { emitter.disconnect(self); });
    self = &removesItself;
    // Removing the listener right after the current one skips it, as any removal.
    Recorder removesNext(log, 2, [&] { emitter.disconnect(&next); });
    Recorder connectsLate(log, 4, [&] { emitter.connect(&late, "late"); });
    emitter.connect(&removesItself, "1");
    emitter.connect(&removesNext, "2");
    emitter.connect(&next, "3");
    emitter.connect(&connectsLate, "4");
    util::SystemEvent event;
    emitter.emit(event);
    // Listener 4 was the last entry when its call began, so the emit ends after it and 5,
    // connected during that call, waits for the next emit. There 1 and 3 are gone, and connecting
    // 5 again changes nothing.
    EXPECT_EQ(log, (std::vector<int>{1, 2, 4}));
    log.clear();
    emitter.emit(event);
    EXPECT_EQ(log, (std::vector<int>{2, 4, 5}));
}

TEST(EventEmitter, NestedEmitAndThrowingListener) {
    auto emitter = std::make_unique<util::EventEmitter>("test");
    std::vector<int> log;
    int depth = 0;
    util::SystemEvent event;
    Recorder nested(log, 1, [&] {
        // Only the first call emits again; the inner call finds depth at 1 and returns, which ends
        // the recursion after two entries.
        if (depth++ == 0) {
            emitter->emit(event);
        }
    });
    emitter->connect(&nested, "nested");
    emitter->emit(event);
    EXPECT_EQ(log, (std::vector<int>{1, 1}));

    Recorder thrower(log, 2, [] { throw std::runtime_error("listener"); });
    Recorder after(log, 3);
    emitter->disconnect(&nested);
    emitter->connect(&thrower, "thrower");
    emitter->connect(&after, "after");
    log.clear();
    EXPECT_THROW(emitter->emit(event), std::runtime_error);
    EXPECT_EQ(log, (std::vector<int>{2}));
    emitter->disconnect(&thrower);
    emitter->emit(event);
    EXPECT_EQ(log, (std::vector<int>{2, 3}));
    // Nothing counts as emitting any more: the destructor returns.
    emitter.reset();
}

class Counter : public util::EventEmitter::EventListener {
public:
    // The emitter calls onEvent without holding its lock, so several threads can be in here
    // together and the count has to be atomic.
    void onEvent(const util::Event&) override { ++count; }
    std::atomic<long> count{0};
};

TEST(EventEmitter, ThreadsEmitConnectAndDisconnectAtOnce) {
    util::EventEmitter emitter("stress");
    Counter fixed;
    emitter.connect(&fixed, "fixed");
    std::atomic<bool> stop{false};
    std::atomic<long> emitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread has its own event, since emit writes the sender into it.
            util::SystemEvent event(util::SystemEvents::callStatus);
            while (!stop) {
                emitter.emit(event);
                ++emitted;
            }
        });
    }
    threads.emplace_back([&] {
        Counter moving;
        while (!stop) {
            emitter.connect(&moving, "moving");
            // Each round ends with the disconnect, so the local listener is never still connected
            // when the thread leaves and destroys it.
            emitter.disconnect(&moving);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    // The fixed listener stays connected throughout and gets one call per emit, so after the joins
    // both counts must agree.
    EXPECT_EQ(fixed.count.load(), emitted.load());
    EXPECT_GT(emitted.load(), 0);
}

class OwnIgnorer : public util::EventEmitter::EventListener {
public:
    void onEvent(const util::Event& event) override {
        // The id is checked before the cast, which has no runtime check of its own; on a mismatch
        // the assertion returns from onEvent.
        ASSERT_EQ(event.getClassId(), 25u);
        auto& sysEv = static_cast<const util::SystemEvent&>(event);
        if (sysEv.getOrigin() != this) {
            ++received;
        }
    }
    int received = 0;
};

TEST(SystemEventNotifier, ListenerIgnoresItsOwnEvents) {
    SystemEventNotifier bus;
    OwnIgnorer a, b;
    EXPECT_TRUE(bus.connect(&a, "a"));
    EXPECT_TRUE(bus.connect(&b, "b"));
    util::SystemEvent fromA(util::SystemEvents::privacyMode, &a);
    bus.emitEvent(fromA);
    EXPECT_EQ(a.received, 0);
    EXPECT_EQ(b.received, 1);
    bus.disconnect(&b);
    util::SystemEvent anonymous(util::SystemEvents::timeActualized);
    bus.emitEvent(anonymous);
    EXPECT_EQ(a.received, 1);
    EXPECT_EQ(b.received, 1);
}

}  // namespace
