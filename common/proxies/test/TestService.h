/*
 * Implements the test interface on the server side so that each kind of call can be provoked from
 * a client. echo, fail, notes and emit answer before they return, while hold and holdShared park
 * their completion in m_held until release answers it. note and notes share m_notes in the same
 * way. Neither list has a lock, so the calls have to arrive one at a time.
 */
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "debug/OSW_debug.h"
#include "proxies/test/TestInterface.h"
#include "tarn/armi/Service.h"

namespace armitest {

class TestService : public tarn::armi::Service<ArmiTestInterface> {
public:
    // Each name is the one TestProxy sends for the same method, so a rename has to be made in both
    // places.
    explicit TestService(tarn::armi::Acceptor& acceptor) : Service(acceptor) {
        registerMethod(makeFullyQualifiedName("echo"), &ArmiTestInterface::echo);
        registerMethod(makeFullyQualifiedName("fail"), &ArmiTestInterface::fail);
        registerMethod(makeFullyQualifiedName("hold"), &ArmiTestInterface::hold);
        // The busy scope makes a held call block this method for every client; hold keeps the
        // default scope.
        registerMethod(makeFullyQualifiedName("holdShared"), &ArmiTestInterface::holdShared,
                       tarn::armi::BusyScope::kAllClients);
        registerMethod(makeFullyQualifiedName("release"), &ArmiTestInterface::release);
        registerMethod(makeFullyQualifiedName("note"), &ArmiTestInterface::note);
        registerMethod(makeFullyQualifiedName("notes"), &ArmiTestInterface::notes);
        registerMethod(makeFullyQualifiedName("emit"), &ArmiTestInterface::emit);
    }

    void echo(const std::string& text, tarn::armi::Completion<std::string> done) override {
        done(text, tarn::armi::ErrorCode());
    }
    void fail(int32_t error, tarn::armi::Completion<int32_t> done) override {
        // The value is a fixed 7 whatever the input: fail(5) completes with 7 together with
        // wireError(5).
        done(7, tarn::armi::wireError(error));
    }
    void hold(int32_t tag, tarn::armi::Completion<int32_t> done) override {
        // Keeping the completion leaves the call open after this method returns.
        m_held.push_back({tag, std::move(done)});
    }
    void holdShared(int32_t tag, tarn::armi::Completion<int32_t> done) override {
        // Both kinds share one list, so release answers them in the order they came.
        hold(tag, std::move(done));
    }
    void release(tarn::armi::Completion<int32_t> done) override {
        // The list is taken over first, so a hold made while the completions run joins the next
        // release and does not disturb the loop. After hold(1) and holdShared(2) the answers are
        // 1, 2 and then the count 2; with nothing held it is 0.
        auto held = std::move(m_held);
        m_held.clear();
        for (auto& h : held) {
            h.done(h.tag, tarn::armi::ErrorCode());
        }
        done(static_cast<int32_t>(held.size()), tarn::armi::ErrorCode());
    }
    void note(const std::string& text) override { m_notes.push_back(text); }
    void notes(tarn::armi::Completion<std::vector<std::string>> done) override {
        done(m_notes, tarn::armi::ErrorCode());
    }
    void emit(int32_t count, tarn::armi::Completion<> done) override {
        // A count of 3 broadcasts 1, 2 and 3 before completing; zero or less broadcasts nothing
        // and still completes.
        for (int32_t i = 1; i <= count; ++i) {
            broadcastEvent(TickEvent(i));
        }
        done(tarn::armi::ErrorCode());
    }

    void onConnectionError(tarn::armi::Transport&, const tarn::armi::ErrorCode& ec) override {
        OSW_debugError("TestService: armi connection error: %s", ec.message().c_str());
    }
    void onAcceptError(const tarn::armi::ErrorCode& ec) override {
        OSW_debugError("TestService: armi accept error: %s", ec.message().c_str());
    }

    struct Held {
        int32_t tag;
        tarn::armi::Completion<int32_t> done;
    };
    std::vector<Held> m_held;
    std::vector<std::string> m_notes;
};

}  // namespace armitest
