/*
 * Checks the texts of system events, what a clone keeps, and the dictionary that maps a class id
 * to one concrete class. The dictionary is shared by the whole process, so the tests use separate
 * ids from 101 to 104 to keep out of each other's way. Constructing an event is what registers its
 * class; registeredTypeName() then reads the entry back.
 */
#include <gtest/gtest.h>

#include "debug/OSW_debug.h"

#include <atomic>
#include <thread>
#include <typeinfo>
#include <vector>

#include "util/event/SystemEvent.h"

namespace {

class TestEvents {
public:
    enum EventId : int32_t { first = 0 };
};

// Test event classes of their own class ids (unused by the system).
template <unsigned int Id, int Variant = 0>
class TestEvent final : public util::ParcelEvent<TestEvents, Id> {
public:
    explicit TestEvent(TestEvents::EventId id = TestEvents::first) : util::ParcelEvent<TestEvents, Id>(id) {
        // Called from the most derived constructor because the dictionary stores typeid(*this),
        // which inside a base constructor would still name the base class.
        this->registerClassId();
    }
    // The template keyword is needed because the base class depends on Id.
    std::shared_ptr<util::Event> clone() const override { return this->template cloneAs<TestEvent>(); }
    const char* getClassName() const override { return "TestEvent"; }
    const char* getEventIdAsStr() const override { return "first"; }
    std::string toString() const override { return "test"; }
};

TEST(Event, SystemEventTexts) {
    struct Case {
        int id;
        const char* name;
    };
    // Ids outside the named range, on both sides, must give "undefined" rather than read past the
    // names.
    const Case cases[] = {{0, "timeActualized"},
                          {1, "privacyMode"},
                          {2, "pbapRouterCalllistsReady"},
                          {3, "pbapRouterPhonebookReady"},
                          {4, "mapRouterReady"},
                          {5, "callStatus"},
                          {6, "undefined"},
                          {-1, "undefined"}};
    for (const auto& c : cases) {
        util::SystemEvent event(static_cast<util::SystemEvents::EventId>(c.id));
        EXPECT_STREQ(event.getEventIdAsStr(), c.name);
        EXPECT_EQ(event.toString(), std::string("id[") + c.name + "]");
    }
    util::SystemEvent defaulted;
    // An event built without an id takes 6, the first value after the named ones.
    EXPECT_EQ(defaulted.getEventId(), 6);
    EXPECT_EQ(defaulted.getOrigin(), nullptr);
    EXPECT_EQ(defaulted.getClassId(), 25u);
    EXPECT_STREQ(defaulted.getClassName(), "util::SystemEvent");
}

TEST(Event, CloneSharesParcelsKeepsOriginatorAndClearsSender) {
    int origin = 0;
    util::SystemEvent event(util::SystemEvents::privacyMode, &origin);
    event.getParcels().add<bool>("mode") = true;
    event.setSender(&origin);

    auto copy = event.clone();
    auto sysEv = std::dynamic_pointer_cast<util::SystemEvent>(copy);
    ASSERT_TRUE(sysEv);
    EXPECT_EQ(sysEv->getEventId(), util::SystemEvents::privacyMode);
    EXPECT_EQ(sysEv->getOrigin(), &origin);
    EXPECT_EQ(sysEv->getSender(), nullptr);
    // Comparing addresses proves that the clone shares the parcel objects: a value changed through
    // one event is seen through the other.
    EXPECT_EQ(&sysEv->getParcels().get("mode"), &event.getParcels().get("mode"));
}

TEST(Event, DictionaryRecordsTheConcreteClass) {
    TestEvent<101> a;
    TestEvent<101> b;  // a second instance changes nothing
    EXPECT_EQ(util::Event::registeredTypeName(101), typeid(TestEvent<101>).name());
    // An id under which no class was registered yields an empty text.
    EXPECT_EQ(util::Event::registeredTypeName(1), std::string());
    util::SystemEvent sys;
    EXPECT_EQ(util::Event::registeredTypeName(25), typeid(util::SystemEvent).name());
}

TEST(Event, DictionaryIsSafeFromSeveralThreads) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value since the loop changes it; go can be a reference because the
        // threads are joined before it leaves scope.
        threads.emplace_back([&go, t] {
            // Holds the threads back until all are started, so that the first registrations of 102
            // and 103 really compete.
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    // Even threads register 102 while looking up 103, which the odd threads
                    // register, so reads and writes of the dictionary overlap.
                    TestEvent<102> event;
                    (void)util::Event::registeredTypeName(103);
                } else {
                    TestEvent<103> event;
                    auto copy = event.clone();
                }
                util::SystemEvent sys(util::SystemEvents::callStatus);
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(util::Event::registeredTypeName(102), typeid(TestEvent<102>).name());
    EXPECT_EQ(util::Event::registeredTypeName(103), typeid(TestEvent<103>).name());
}

void constructTwoClassesWithOneId() {
    OSW_debugEnableConsole(1);  // the assertion text reaches stderr through the console copy
    TestEvent<104, 0> a;
    // Variant makes this a different type with the same id 104, so its registration meets the name
    // stored by the first object.
    TestEvent<104, 1> b;
}

TEST(EventDeathTest, TwoClassesWithOneClassIdStopTheProgram) {
    // The constructors run in a child process, so neither the exit nor the entry for 104 touches
    // this one. The pattern leaves the line number in Event.cpp open.
    EXPECT_EXIT(constructTwoClassesWithOneId(), ::testing::ExitedWithCode(1),
                "ASSERT: Event.cpp:[0-9]+: \\[found->second == typeid\\(\\*this\\).name\\(\\)\\]");
}

}  // namespace
