// The device setting agent against fake phone and modem adapters: one request on the wire at
// a time, routing by address, results handed on unchanged, and failures that never stall
// the queue.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "hu/src/DeviceSettingAgent.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/PhoneAdapterInterface.h"
#include "tarn/armi/CallQueueFull.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "util/TimeScale.h"
#include "util/event/Event.h"

namespace {

using hutest::kPhone;
using hutest::kSim;

using namespace std::chrono_literals;
using rdp::DeviceSetting;
using Result = DeviceSettingAgent::SettingResult;

// Fixture for the agent against two fake services. The agent under test and the tests' waiting
// share one io, so results arrive while a test sits in runUntil, and the lambdas that collect them
// write to plain local variables without a lock. The usual course is to set the fakes' answers,
// activate an agent, queue requests, then wait for a call count or a result count before the next
// step.
class DeviceSettingAgentTest : public ::testing::Test {
protected:
    // Drives io until pred holds and returns false if that has not happened within 10 s. Callers
    // wrap it in ASSERT_TRUE, because the steps after it index or release what was waited for.
    template <class Pred>
    bool runUntil(Pred pred) {
        return testkit::runUntil(io, pred, 10s);
    }
    // Uses EXPECT_TRUE because gtest's fatal assertions need a function returning void. A failed
    // activation is therefore recorded, yet the agent is still returned and the test runs on.
    std::unique_ptr<DeviceSettingAgent> activated(util::ConnectionMode mode) {
        auto agent = std::make_unique<DeviceSettingAgent>(io);
        EXPECT_TRUE(agent->activate(mode));
        return agent;
    }

    // Member order matters: the scale is in force before anything else is built and is lifted
    // last. Both fakes hold on to peers, so it has to be declared before them and outlive them.
    util::ScopedTimeScale scale{0.01};
    testkit::LoopThread peers;
    testkit::FakeService<PhoneAdapterInterface> phone{peers};
    testkit::FakeService<NadAdapterInterface> nad{peers};
    tarn::armi::IoService io;
};

// The same agent goes through two refused activations and must still activate afterwards, so a
// failure may leave nothing behind that blocks a later attempt.
TEST_F(DeviceSettingAgentTest, ActivationOpensModemFirstAndFailsWithoutIt) {
    DeviceSettingAgent agent(io);
    EXPECT_FALSE(agent.activate(static_cast<util::ConnectionMode>(0)));
    // With the modem service stopped, asking for both must fail as a whole. That the phone fake
    // sees no client within 200 ms shows the order: the modem is opened first and its failure ends
    // the attempt.
    nad.stop();
    EXPECT_FALSE(agent.activate(util::ConnectionMode::phoneAndNad));
    EXPECT_FALSE(phone.waitForClients(1, 200ms));  // the phone side was not tried
    EXPECT_TRUE(agent.activate(util::ConnectionMode::phone));
    EXPECT_TRUE(phone.waitForClients(1));
}

TEST_F(DeviceSettingAgentTest, RequestsGoOneAtATimeInOrder) {
    auto agent = activated(util::ConnectionMode::phoneAndNad);
    // With never() a call is recorded but stays unanswered until release(), so the test decides
    // when each request ends.
    phone.on("setDeviceSetting").never();
    std::vector<util::Status> results;
    for (int value : {1, 2, 3}) {
        EXPECT_EQ(agent->setSetting(kPhone, DeviceSetting::ringtone, value,
                                    [&](util::Status s) { results.push_back(s); }),
                  util::Status::pending);
    }
    // The middle reply is an error on purpose: it must reach its own requester as it is, and the
    // third request must still go out.
    const std::vector<util::Status> replies = {util::Status::success, util::Status::invalidParam,
                                               util::Status::success};
    // Round i waits for call i+1, checks that no further call follows within 100 ms, then answers
    // it. For i = 1 the second call must carry value 2; its invalidParam answer becomes
    // results[1], and only then may the third call appear.
    for (std::size_t i = 0; i < replies.size(); ++i) {
        ASSERT_TRUE(runUntil([&] { return phone.count("setDeviceSetting") == i + 1; }));
        // Nothing more goes out while the call is unanswered.
        EXPECT_FALSE(testkit::runUntil(
            io, [&] { return phone.count("setDeviceSetting") > i + 1; }, 100ms));
        const auto [address, setting, value] =
            phone.calls("setDeviceSetting")[i].args<std::string, DeviceSetting, int>();
        EXPECT_EQ(address, "00:11:22:33:44:55");
        EXPECT_EQ(setting, DeviceSetting::ringtone);
        EXPECT_EQ(value, static_cast<int>(i + 1));
        EXPECT_EQ(phone.count("setDeviceSetting"), i + 1);
        ASSERT_TRUE(phone.release("setDeviceSetting", testkit::FakeReply::value(replies[i])));
        ASSERT_TRUE(runUntil([&] { return results.size() == i + 1; }));
    }
    EXPECT_EQ(results, replies);
}

// A service that answers slowly or never: the agent holds a bounded number of its requests and
// refuses the next one as a full call queue does; an answer makes room for one more. The other
// service's requests are neither held back nor refused meanwhile.
TEST_F(DeviceSettingAgentTest, RequestsBeyondTheBoundAreRefused) {
    auto agent = activated(util::ConnectionMode::phoneAndNad);
    phone.on("setDeviceSetting").never();
    nad.on("getDeviceSetting")
        .reply(Result("02:5A:C3:97:53:18", DeviceSetting::ringtone, 7, util::Status::success));
    std::vector<util::Status> results;
    const auto record = [&](util::Status s) { results.push_back(s); };
    // The request already on the wire counts toward the bound as well: maxOperations requests are
    // accepted though none has been answered.
    for (std::size_t i = 0; i < DeviceSettingAgent::maxOperations; ++i) {
        EXPECT_EQ(agent->setSetting(kPhone, DeviceSetting::sendVolume, 2, record), util::Status::pending);
    }
    // The refusal is thrown by setSetting itself; the callback hears nothing, as the check for
    // empty results further down confirms.
    EXPECT_THROW(agent->setSetting(kPhone, DeviceSetting::sendVolume, 3, record), tarn::armi::CallQueueFull);
    std::vector<Result> modem;
    // Accepted while the phone's queue is full, and both are answered while its first call still
    // hangs: each service has its own bound and its own turn.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(
            agent->getSetting(kSim, DeviceSetting::ringtone, [&](const Result& r) { modem.push_back(r); }),
            util::Status::pending);
    }
    ASSERT_TRUE(runUntil([&] { return modem.size() == 2; }));
    EXPECT_EQ(std::get<2>(modem[1]), 7);
    EXPECT_TRUE(results.empty());
    ASSERT_TRUE(runUntil([&] { return phone.count("setDeviceSetting") == 1; }));
    ASSERT_TRUE(phone.release("setDeviceSetting", testkit::FakeReply::value(util::Status::success)));
    // Room is made by a finished request, so its result is awaited before the next one is tried.
    ASSERT_TRUE(runUntil([&] { return results.size() == 1; }));
    // Value 4 takes the one freed place, which makes the queue full again, so value 5 is refused.
    EXPECT_EQ(agent->setSetting(kPhone, DeviceSetting::sendVolume, 4, record), util::Status::pending);
    EXPECT_THROW(agent->setSetting(kPhone, DeviceSetting::sendVolume, 5, record), tarn::armi::CallQueueFull);
    // One call is already answered, so the loop starts by waiting for the second. Were the bound
    // 4, it would release calls 2 to 5, giving 5 results in all: the 4 first accepted and the one
    // with value 4.
    for (std::size_t i = 1; i <= DeviceSettingAgent::maxOperations; ++i) {
        ASSERT_TRUE(runUntil([&] { return phone.count("setDeviceSetting") == i + 1; }));
        ASSERT_TRUE(phone.release("setDeviceSetting", testkit::FakeReply::value(util::Status::success)));
    }
    ASSERT_TRUE(runUntil([&] { return results.size() == DeviceSettingAgent::maxOperations + 1; }));
    // The refused ones (values 3 and 5) never reached the service.
    std::vector<int> sent;
    for (const auto& call : phone.calls("setDeviceSetting")) {
        sent.push_back(std::get<2>(call.args<std::string, DeviceSetting, int>()));
    }
    // Requests keep their order: the first maxOperations all carry 2, and the later accepted 4
    // comes last.
    std::vector<int> expected(DeviceSettingAgent::maxOperations, 2);
    expected.push_back(4);
    EXPECT_EQ(sent, expected);
}

TEST_F(DeviceSettingAgentTest, AddressChoosesTheServiceAndResultsPassUnchanged) {
    phone.on("getDeviceSetting")
        .reply(Result("00:11:22:33:44:55", DeviceSetting::useSap, 1, util::Status::success));
    // An error status together with a non-zero value: the agent must hand on both and not blank
    // the value because the status is a failure.
    nad.on("getDeviceSetting")
        .reply(Result("02:5A:C3:97:53:18", DeviceSetting::ringtone, 7, util::Status::deviceNotFound));
    nad.on("setDeviceSetting").reply(util::Status::success);
    // The expected result also supplies the request, since its setting is the one asked for. The
    // service field names the fake that must see the get, or "none".
    struct Case {
        util::ConnectionMode mode;
        bt::BtAddress address;
        Result expected;
        const char* service;
    };
    // In the last two rows the agent makes up the answer itself: the address and setting asked
    // for, value 0 and noConnection.
    const std::vector<Case> cases = {
        {util::ConnectionMode::phoneAndNad, kPhone,
         Result("00:11:22:33:44:55", DeviceSetting::useSap, 1, util::Status::success), "phone"},
        {util::ConnectionMode::phoneAndNad, kSim,
         Result("02:5A:C3:97:53:18", DeviceSetting::ringtone, 7, util::Status::deviceNotFound), "nad"},
        // The service not connected: answered at once, nothing sent.
        {util::ConnectionMode::phone, kSim,
         Result("02:5A:C3:97:53:18", DeviceSetting::storePin, 0, util::Status::noConnection), "none"},
        {util::ConnectionMode::nad, kPhone,
         Result("00:11:22:33:44:55", DeviceSetting::storePin, 0, util::Status::noConnection), "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toString() + " via " + c.service);
        // The fakes outlive the single case, so their counts start afresh here, while the replies
        // set above stay in force.
        phone.clearCalls();
        nad.clearCalls();
        auto agent = activated(c.mode);
        std::vector<Result> got;
        agent->getSetting(c.address,
                          std::get<1>(c.expected) == DeviceSetting::storePin ? DeviceSetting::storePin
                                                                             : std::get<1>(c.expected),
                          [&](const Result& r) { got.push_back(r); });
        // A set behind it runs once the get is done.
        util::Status set = util::Status::pending;
        // The set goes to the modem in every case, whatever the get's address. It therefore ends
        // with noConnection only in the phone-only row, and in the last row it succeeds behind a
        // get that could not be sent.
        agent->setSetting(kSim, DeviceSetting::ringtone, 2, [&](util::Status s) { set = s; });
        ASSERT_TRUE(runUntil([&] { return got.size() == 1 && set != util::Status::pending; }));
        EXPECT_EQ(got[0], c.expected);
        EXPECT_EQ(phone.count("getDeviceSetting"), std::string(c.service) == "phone" ? 1u : 0u);
        EXPECT_EQ(nad.count("getDeviceSetting"), std::string(c.service) == "nad" ? 1u : 0u);
        EXPECT_EQ(set,
                  c.mode == util::ConnectionMode::phone ? util::Status::noConnection : util::Status::success);
        // Done while got and set still exist: they are declared after the agent, so they are
        // destroyed before it, and the callbacks refer to them.
        agent->deactivate();
    }
}

TEST_F(DeviceSettingAgentTest, LostServiceFailsTheHeadAndTheQueueGoesOn) {
    auto agent = activated(util::ConnectionMode::phoneAndNad);
    phone.on("setDeviceSetting").never();
    nad.on("setDeviceSetting").reply(util::Status::success);
    // One list for both services, so it shows the order of the results across them as well as
    // their statuses.
    std::vector<std::string> order;
    agent->setSetting(kPhone, DeviceSetting::sendVolume, 4,
                      [&](util::Status s) { order.push_back(std::string("phone ") + util::toString(s)); });
    agent->setSetting(kPhone, DeviceSetting::sendVolume, 5,
                      [&](util::Status s) { order.push_back(std::string("phone ") + util::toString(s)); });
    agent->setSetting(kSim, DeviceSetting::sendVolume, 6,
                      [&](util::Status s) { order.push_back(std::string("nad ") + util::toString(s)); });
    // The modem's request does not wait for the phone's.
    ASSERT_TRUE(runUntil([&] { return phone.count("setDeviceSetting") == 1 && order.size() == 1; }));
    // Of the phone's two requests one is on the wire and one is queued. The first ends as failed,
    // since its answer can no longer come; the second finds no link and ends as noConnection.
    phone.disconnectAll();
    ASSERT_TRUE(runUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order,
              (std::vector<std::string>{std::string("nad ") + util::toString(util::Status::success),
                                        std::string("phone ") + util::toString(util::Status::failed),
                                        std::string("phone ") + util::toString(util::Status::noConnection)}));
    // A requester that throws does not end the program nor stop the queue.
    agent->setSetting(kSim, DeviceSetting::useSap, 1,
                      [](util::Status) { throw std::runtime_error("requester"); });
    bool last = false;
    // Queued behind the throwing requester on the same service, so it is reported only if the
    // agent carries on after the exception.
    agent->setSetting(kSim, DeviceSetting::useSap, 0, [&](util::Status) { last = true; });
    ASSERT_TRUE(runUntil([&] { return last; }));
}

}  // namespace
