/*
 * Client side of the test interface: every method forwards its arguments and its completion to
 * sendMethodCall under the method's own name. The names are plain strings that the compiler cannot
 * check against those TestService registers. The completion is moved, so it belongs to the pending
 * call afterwards.
 */
#pragma once

#include "proxies/ProxyHelper.h"
#include "proxies/test/TestInterface.h"

namespace armitest {

// Limit is handed to ProxyHelper unchanged; nothing here depends on its value.
template <unsigned Limit>
class TestProxy : public ProxyHelper<ArmiTestInterface, Limit> {
    using Base = ProxyHelper<ArmiTestInterface, Limit>;

public:
    using Base::Base;
    using typename Base::ClosureOneWay;

    void echo(const std::string& text, tarn::armi::Completion<std::string> done) override {
        this->sendMethodCall("echo", std::move(done), text);
    }
    void fail(int32_t error, tarn::armi::Completion<int32_t> done) override {
        this->sendMethodCall("fail", std::move(done), error);
    }
    void hold(int32_t tag, tarn::armi::Completion<int32_t> done) override {
        this->sendMethodCall("hold", std::move(done), tag);
    }
    void holdShared(int32_t tag, tarn::armi::Completion<int32_t> done) override {
        this->sendMethodCall("holdShared", std::move(done), tag);
    }
    void release(tarn::armi::Completion<int32_t> done) override {
        this->sendMethodCall("release", std::move(done));
    }
    // There is no completion to pass on, so a ClosureOneWay takes its place and marks the call as
    // one without an answer.
    void note(const std::string& text) override { this->sendMethodCall("note", ClosureOneWay(), text); }
    void notes(tarn::armi::Completion<std::vector<std::string>> done) override {
        this->sendMethodCall("notes", std::move(done));
    }
    void emit(int32_t count, tarn::armi::Completion<> done) override {
        this->sendMethodCall("emit", std::move(done), count);
    }
};

}  // namespace armitest
