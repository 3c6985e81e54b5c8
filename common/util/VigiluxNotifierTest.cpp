// The supervisor client against a scripted fake supervisor on its own loop thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/FakeService.h"
#include "util/StopSignals.h"
#include "util/VigiluxNotifier.h"
#include "util/tarn_time.h"

using tarn::vigilux::VigiluxInterface;

namespace {

// A test that takes the stop signals leaves the thread's mask as it found it, none pending.
class StopSignalMaskKept {
public:
    StopSignalMaskKept() { pthread_sigmask(SIG_SETMASK, nullptr, &m_mask); }
    ~StopSignalMaskKept() {
        sigset_t stop = util::stopSignalSet();
        const timespec none{};
        while (sigtimedwait(&stop, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }
    StopSignalMaskKept(const StopSignalMaskKept&) = delete;
    StopSignalMaskKept& operator=(const StopSignalMaskKept&) = delete;

private:
    sigset_t m_mask;
};

bool stopSignalsBlockedHere() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
}

bool stopSignalPending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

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
    StopSignalMaskKept kept;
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

// A SIGTERM to the process while threads are busy, start and end: none of them has it open, so it
// waits for the loop, which takes it once; a later one changes nothing.
TEST(StopSignals, ThreadsStartedLaterHoldThemBlockedAndTheLoopTakesOneOnce) {
    StopSignalMaskKept kept;
    tarn::armi::IoService io;
    int stops = 0;
    util::StopSignals signals(io, "test", [&] {
        ++stops;
        io.stop();
    });
    std::atomic<bool> done{false};
    std::atomic<int> blocked{0};
    std::atomic<int> open{0};
    auto checkMask = [&] { ++(stopSignalsBlockedHere() ? blocked : open); };
    std::thread busy([&] {
        checkMask();
        while (!done.load()) {
        }
    });
    std::thread churn([&] {
        while (!done.load()) {
            std::thread(checkMask).join();
        }
    });
    ASSERT_TRUE(testkit::runUntil(io, [&] { return blocked.load() + open.load() > 20; }));
    kill(getpid(), SIGTERM);
    EXPECT_TRUE(testkit::runUntil(
        io, [&] { return stops > 0; }, std::chrono::seconds(30)));
    kill(getpid(), SIGTERM);
    EXPECT_TRUE(testkit::runUntil(
        io, [] { return !stopSignalPending(); }, std::chrono::seconds(30)));
    io.restart();
    io.poll();
    done = true;
    busy.join();
    churn.join();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(open.load(), 0);
    EXPECT_GT(blocked.load(), 20);
}

// A thread started before has them open: there the loop's signal handling takes them, and a later
// one through the signalfd is the same stop, not a second.
TEST(StopSignals, ThroughAThreadStartedBeforeAndThenTheDescriptorOneStop) {
    StopSignalMaskKept kept;
    tarn::armi::IoService io;
    std::promise<void> release;
    std::promise<void> opened;
    std::thread earlier([&] {
        sigset_t stop = util::stopSignalSet();
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        opened.set_value();
        release.get_future().wait();
    });
    opened.get_future().wait();
    int stops = 0;
    util::StopSignals signals(io, "test", [&] {
        ++stops;
        io.stop();
    });
    EXPECT_TRUE(stopSignalsBlockedHere());
    kill(getpid(), SIGTERM);
    EXPECT_TRUE(testkit::runUntil(
        io, [&] { return stops > 0; }, std::chrono::seconds(30)));
    release.set_value();
    earlier.join();
    kill(getpid(), SIGINT);
    EXPECT_TRUE(testkit::runUntil(
        io, [] { return !stopSignalPending(); }, std::chrono::seconds(30)));
    io.restart();
    io.poll();
    EXPECT_EQ(stops, 1);
}

// Every descriptor taken: no signalfd, so the loop's thread keeps them open for its signal handling.
TEST(StopSignals, WithoutASignalDescriptorTheLoopThreadTakesThemOpen) {
    StopSignalMaskKept kept;
    tarn::armi::IoService io;
    // The loop's own descriptors (reactor, signal pipe) exist before the limit.
    tarn::armi::net::signal_set earlier(io, SIGUSR2);
    tarn::armi::net::posix::stream_descriptor unused(io);
    // UBSan probes memory through a pipe the first time a check meets a type, and reports it as
    // unreadable when it cannot have one: the same path runs once while descriptors are free.
    {
        util::StopSignals warm(io, "test", [] {});
    }
    std::vector<int> taken;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    {
        rlimit low = limit;
        low.rlim_cur = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            low.rlim_cur = std::max<rlim_t>(low.rlim_cur, std::stoul(entry.path().filename().string()) + 1);
        }
        low.rlim_cur += 8;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    for (int fd = dup(0); fd >= 0; fd = dup(0)) {
        taken.push_back(fd);
    }
    int stops = 0;
    {
        util::StopSignals signals(io, "test", [&] {
            ++stops;
            io.stop();
        });
        for (int fd : taken) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &limit);
        EXPECT_FALSE(stopSignalsBlockedHere());
        kill(getpid(), SIGTERM);
        EXPECT_TRUE(testkit::runUntil(
            io, [&] { return stops > 0; }, std::chrono::seconds(30)));
    }
    EXPECT_EQ(stops, 1);
}

// The signal mask a program started with fork and exec reports ("SigBlk:" and its hex mask).
std::string maskOfAProgramStarted() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return "no pipe";
    }
    const char* grep = access("/usr/bin/grep", X_OK) == 0 ? "/usr/bin/grep" : "/bin/grep";
    const char* const argv[] = {"grep", "SigBlk", "/proc/self/status", nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execv(grep, const_cast<char* const*>(argv));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text.substr(0, text.find('\n'));
}

// A program that a library starts from a thread of the daemon starts with no signal blocked, not with
// the stop signals every thread holds blocked; a program started through posix_spawn (popen) the
// same, from a thread that holds them open for it.
TEST(StopSignals, AProgramAThreadStartsHasNoSignalBlocked) {
    StopSignalMaskKept kept;
    tarn::armi::IoService io;
    util::StopSignals signals(io, "test");
    std::string forked;
    std::thread([&] { forked = maskOfAProgramStarted(); }).join();
    EXPECT_EQ(forked, "SigBlk:\t0000000000000000");
    std::string spawned;
    std::thread([&] {
        util::StopSignalsOpen open;
        FILE* program = popen("exec grep SigBlk /proc/self/status", "r");
        ASSERT_NE(program, nullptr);
        char line[128] = "";
        (void)!fgets(line, sizeof line, program);
        pclose(program);
        spawned = line;
    }).join();
    EXPECT_EQ(spawned, "SigBlk:\t0000000000000000\n");
    EXPECT_TRUE(stopSignalsBlockedHere());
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
