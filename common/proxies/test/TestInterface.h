#pragma once

// The interface that the end-to-end tests serve in one process and call from another.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarn/armi/Completion.h"
#include "tarn/armi/WireTypes.h"

namespace armitest {

// Stand-in event family: a polymorphic base with clone, as the real events have.
class TestEvent {
public:
    virtual ~TestEvent() = default;
    virtual std::shared_ptr<TestEvent> clone() const = 0;
};

class TickEvent : public TestEvent {
public:
    TickEvent() = default;
    explicit TickEvent(int32_t v) : value(v) {}
    std::shared_ptr<TestEvent> clone() const override { return std::make_shared<TickEvent>(*this); }
    template <class Archive>
    void serialize(Archive& ar) {
        ar(value);
    }
    int32_t value = 0;
};

}  // namespace armitest

class ArmiTestInterface {
public:
    static constexpr const char* interfaceName = "ArmiTestInterface";
    static constexpr const char* socketPath = "/tmp/ArmiTestService_Test";
    using EventBase = armitest::TestEvent;

    virtual ~ArmiTestInterface() = default;
    // Answers the text.
    virtual void echo(const std::string& text, tarn::armi::Completion<std::string> done) = 0;
    // Completes with the given error value.
    virtual void fail(int32_t error, tarn::armi::Completion<int32_t> done) = 0;
    // Held until release; hold is refused per client while in progress, holdShared for all clients.
    virtual void hold(int32_t tag, tarn::armi::Completion<int32_t> done) = 0;
    virtual void holdShared(int32_t tag, tarn::armi::Completion<int32_t> done) = 0;
    // Answers every held call with its tag, oldest first; answers how many there were.
    virtual void release(tarn::armi::Completion<int32_t> done) = 0;
    // One-way: recorded, never answered.
    virtual void note(const std::string& text) = 0;
    virtual void notes(tarn::armi::Completion<std::vector<std::string>> done) = 0;
    // Broadcasts TickEvent 1..count, then completes.
    virtual void emit(int32_t count, tarn::armi::Completion<> done) = 0;
};

CEREAL_FORCE_DYNAMIC_INIT(armi_test_interface)
