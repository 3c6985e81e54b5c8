// The supervisor client against a scripted fake supervisor on its own loop thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "testing/FakeService.h"
#include "util/StopSignals.h"
#include "util/VigiluxNotifier.h"
#include "util/tarn_time.h"

using tarn::vigilux::VigiluxInterface;

namespace {

class VigiluxNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 5 s alive interval -> 50 ms.
        tarn_time_set_scale(0.01);
        vigilux.on("registerProgram").reply(int32_t(0));
        vigilux.on("notifyProgramAlive").reply(int32_t(0));
    }

    bool run(const std::function<bool()>& done) { return testkit::runUntil(io, done); }
    void runFor(std::chrono::milliseconds time) {
        auto end = std::chrono::steady_clock::now() + time;
        run([&] { return std::chrono::steady_clock::now() >= end; });
    }

    testkit::LoopThread loop;
    testkit::FakeService<VigiluxInterface> vigilux{loop};
    tarn::armi::IoService io;
    int activations = 0;
    VigiluxNotifier notifier{io, "marlend", 5, [this] { ++activations; }};
};

TEST_F(VigiluxNotifierTest, RegistersThenNotifiesAliveAtOnceAndPeriodically) {
    ASSERT_TRUE(notifier.startNotifications(io, 10));
    ASSERT_EQ(vigilux.count("registerProgram"), 1u);
    auto [name, pid, timeout] = vigilux.calls("registerProgram")[0].args<std::string, int32_t, uint32_t>();
    EXPECT_EQ(name, "marlend");
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(timeout, 10000u);
    // The first notification leaves at once, before the loop runs.
    ASSERT_TRUE(vigilux.waitFor("notifyProgramAlive", 1));
    auto alive = vigilux.calls("notifyProgramAlive")[0].args<std::string, int32_t>();
    EXPECT_EQ(std::get<0>(alive), "marlend");
    EXPECT_EQ(std::get<1>(alive), getpid());
    EXPECT_TRUE(run([&] { return vigilux.count("notifyProgramAlive") >= 4; }));
}

TEST_F(VigiluxNotifierTest, UnansweredAliveIsSkippedNotFatal) {
    vigilux.clearRules("notifyProgramAlive");
    vigilux.on("notifyProgramAlive").never();
    ASSERT_TRUE(notifier.startNotifications(io, 10));
    // Several intervals pass with the first notification unanswered: no second call, no exception.
    runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(vigilux.count("notifyProgramAlive"), 1u);
    ASSERT_TRUE(vigilux.release("notifyProgramAlive", testkit::FakeReply::value(int32_t(0))));
    EXPECT_TRUE(run([&] { return vigilux.count("notifyProgramAlive") >= 2; }));
}

TEST_F(VigiluxNotifierTest, NegativeOrFailedRegistrationReturnsFalse) {
    vigilux.on("registerProgram").once().reply(int32_t(-1));
    EXPECT_FALSE(notifier.startNotifications(io, 10));
    EXPECT_FALSE(notifier.stopped());
    EXPECT_EQ(vigilux.count("notifyProgramAlive"), 0u);
}

// The program's stop signal while the supervisor holds its answer to the registration: no failure
// to reach it, but a stop; the loop stays stopped, and the program's run of it returns at once.
TEST_F(VigiluxNotifierTest, StopSignalWhileTheAnswerIsHeldIsAStopNotAFailure) {
    tarn_time_set_scale(1);  // the registration waits its whole 10 s for the answer
    vigilux.clearRules("registerProgram");
    vigilux.on("registerProgram").never();
    util::StopSignals signals(io, "test");
    std::thread stopper([this] {
        if (vigilux.waitFor("registerProgram", 1)) {
            kill(getpid(), SIGTERM);
        }
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(notifier.startNotifications(io, 10));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(notifier.stopped());
    // Stopped still: the program's run of the loop returns at once.
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(vigilux.count("notifyProgramAlive"), 0u);
}

// Clients of the program's own services keep its loop busy while it registers.
TEST_F(VigiluxNotifierTest, OtherWorkOnTheLoopDoesNotEndTheWaitForTheReply) {
    int other = 0;
    for (int i = 0; i < 50; ++i) {
        tarn::armi::net::post(io, [&other] { ++other; });
    }
    EXPECT_TRUE(notifier.startNotifications(io, 10));
    EXPECT_EQ(other, 50);
}

TEST_F(VigiluxNotifierTest, UnansweredRegistrationEndsAfterTheTimeOut) {
    vigilux.clearRules("registerProgram");
    vigilux.on("registerProgram").never();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(notifier.startNotifications(io, 10));
    EXPECT_FALSE(notifier.stopped());
    // 10 s at the test's scale of 0.01.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(VigiluxNotifierTest, ErrorReplyToRegistrationReturnsFalse) {
    vigilux.on("registerProgram").once().replyError(EINPROGRESS);
    EXPECT_FALSE(notifier.startNotifications(io, 10));
}

TEST_F(VigiluxNotifierTest, EventsThreeActivatesOneChangesNothingTwoClosesQuietly) {
    ASSERT_TRUE(notifier.startNotifications(io, 10));
    ASSERT_TRUE(vigilux.waitForClients(1));
    vigilux.broadcast(VigiluxInterface::SystemResetScheduled);
    vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    EXPECT_TRUE(run([&] { return activations == 2; }));

    vigilux.broadcast(VigiluxInterface::SystemShutdownApproaching);
    runFor(std::chrono::milliseconds(100));
    // The supervisor sees the link end at once, while the program still runs.
    EXPECT_TRUE(vigilux.waitForNoClients());
    size_t alive = vigilux.count("notifyProgramAlive");
    // No more notifications, and the supervisor closing its end raises nothing.
    vigilux.disconnectAll();
    EXPECT_NO_THROW(runFor(std::chrono::milliseconds(150)));
    EXPECT_EQ(vigilux.count("notifyProgramAlive"), alive);
}

// vigilux broadcasts event 3 as soon as the last program registers, which can be ahead of
// that program's registration reply.
TEST_F(VigiluxNotifierTest, EventThreeBeforeTheReplyActivatesOnTheLoopAfterRegistration) {
    vigilux.clearRules("registerProgram");
    vigilux.on("registerProgram").answer([this](const testkit::FakeCall&) {
        vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
        return testkit::FakeReply::value(int32_t(0));
    });
    VigiluxNotifier failing(io, "kelvane", 5, [this] {
        ++activations;
        throw std::runtime_error("activation failed");
    });
    // A failing activation no longer makes the registration look failed.
    ASSERT_TRUE(failing.startNotifications(io, 10));
    EXPECT_EQ(activations, 0);
    try {
        run([&] { return activations > 0; });
        FAIL() << "the activation did not run on the loop";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "activation failed");
    }
    EXPECT_EQ(activations, 1);
}

TEST_F(VigiluxNotifierTest, LossWithoutShutdownEventEndsTheLoop) {
    ASSERT_TRUE(notifier.startNotifications(io, 10));
    ASSERT_TRUE(vigilux.waitForClients(1));
    vigilux.disconnectAll();
    try {
        run([] { return false; });
        FAIL() << "the loss did not leave the loop";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unexpected ", 0), 0u) << e.what();
    }
}

TEST(VigiluxNotifierDeathTest, LossWithoutShutdownEventEndsTheProgram) {
    EXPECT_DEATH(
        {
            tarn_time_set_scale(0.01);
            testkit::LoopThread loop;
            testkit::FakeService<VigiluxInterface> vigilux(loop);
            vigilux.on("registerProgram").reply(int32_t(0));
            tarn::armi::IoService io;
            VigiluxNotifier notifier(io, "kelvane", 5, [] {});
            if (!notifier.startNotifications(io, 10) || !vigilux.waitForClients(1)) {
                std::exit(0);
            }
            vigilux.disconnectAll();
            // As out of a daemon's main: an exception that nothing catches.
            [&]() noexcept { io.run(); }();
            std::exit(0);
        },
        // A reset connection (an alive notification unread) reports an error instead.
        "Unexpected (disconnection from vigilux|vigilux connection error)");
}

TEST(VigiluxNotifierNoService, MissingSocketThrowsConnectionError) {
    tarn::armi::IoService io;
    VigiluxNotifier notifier(io, "dovrel", 5, [] {});
    try {
        notifier.startNotifications(io, 10);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unexpected vigilux connection error: ", 0), 0u) << e.what();
    }
}

}  // namespace
