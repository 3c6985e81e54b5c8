// vigilux as a real process with fixture children, a fake external supervisor and an observing client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proxies/ExternalSupervisorInterface.h"
#include "supervisor/source/src/test/TestFiles.h"
#include "supervisor/source/src/test/VigiluxScenario.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/ProcStat.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"
#include "util/SysPath.h"
#include "util/tarn_file.h"

namespace {

using namespace std::chrono_literals;

// Unique per test process: the kill sequence finds programs by name among all processes.
const std::string First = "lum" + std::to_string(getpid());
const std::string Second = "kel" + std::to_string(getpid());
using vigiluxtest::Event;

const char* const TimeScale = "0.05";

std::string settings(const std::string& firstOption, const std::string& secondOption,
                     const char* monitoring = "true", const std::string& extraRequired = "") {
    return vigiluxtest::settings(First, Second, firstOption, secondOption, monitoring, extraRequired);
}

class VigiluxEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        m_vigilux.kill();
        if (HasFailure()) {
            std::printf("fixture log:\n%s", fixtureLog().c_str());
            std::printf("vigilux output:\n%s", m_vigilux.output().c_str());
        }
    }

    void start(const std::string& xml) {
        ASSERT_TRUE(vigiluxtest::startVigilux(m_vigilux, xml, First, Second, TimeScale))
            << m_vigilux.output();
        ASSERT_TRUE(m_observer.connect());
    }

    // The exit status, or -1 when vigilux did not end in time.
    int waitExit() { return m_vigilux.waitExit(); }
    void expectCleanShutdownOn(int trigger);
    void expectResetWith(const char* secondOption, const char* extraRequired, bool allRegistered);
    // The external supervisor is one of the terminated programs: from event 2 on, every link
    // vigilux has or makes to it is dropped. Returns vigilux's exit status as waitExit does.
    int exitDroppingExternal(testkit::FakeServiceCore& ext, std::chrono::milliseconds deadline = 20s) {
        EXPECT_TRUE(m_observer.waitFor(Event::SystemShutdownApproaching));
        auto end = std::chrono::steady_clock::now() + deadline;
        while (m_vigilux.running() && std::chrono::steady_clock::now() < end) {
            ext.disconnectAll();
            std::this_thread::sleep_for(10ms);
        }
        return m_vigilux.waitExit(10ms);
    }
    bool running() { return m_vigilux.running(); }

    static std::string fixtureLog() {
        return vigiluxtest::readFile(testkit::root() + "/tmp/vigilux_fixture.log");
    }
    static size_t at(const std::string& text, const std::string& line) { return text.find(line + "\n"); }

    testkit::LoopThread m_extLoop;
    testkit::DaemonProcess m_vigilux;
    vigiluxtest::Observer m_observer;
};

TEST_F(VigiluxEndToEnd, ChildExitBroadcastsResetAndRequestsResetRepeatedly) {
    testkit::FakeService<ExternalSupervisorInterface> ext(m_extLoop);
    ext.on("notifySystemAlive").replyDone();
    ext.on("triggerSystemReset").replyDone();
    start(settings("", "exit"));
    ASSERT_TRUE(m_observer.waitFor(Event::AllProgramsRegistered));
    ASSERT_TRUE(m_observer.waitFor(Event::SystemResetScheduled));
    ASSERT_TRUE(ext.waitFor("triggerSystemReset", 3, 10s));
    EXPECT_GE(ext.count("notifySystemAlive"), 1u);
    EXPECT_NE(std::string::npos, at(fixtureLog(), Second + " exiting"));

    m_vigilux.signal(SIGTERM);
    EXPECT_EQ(4, exitDroppingExternal(ext));
    EXPECT_NE(std::string::npos, at(fixtureLog(), First + " SIGTERM"));
}

void VigiluxEndToEnd::expectResetWith(const char* secondOption, const char* extraRequired,
                                      bool allRegistered) {
    testkit::FakeService<ExternalSupervisorInterface> ext(m_extLoop);
    ext.on("notifySystemAlive").replyDone();
    ext.on("triggerSystemReset").replyDone();
    start(settings("", secondOption, "true", extraRequired));
    ASSERT_TRUE(m_observer.waitFor(Event::SystemResetScheduled));
    ASSERT_TRUE(ext.waitFor("triggerSystemReset", 1, 10s));
    EXPECT_EQ(allRegistered, m_observer.waitFor(Event::AllProgramsRegistered, 10ms));
    m_vigilux.signal(SIGTERM);
    EXPECT_EQ(4, exitDroppingExternal(ext));
}

TEST_F(VigiluxEndToEnd, SilentProgramSchedulesTheReset) {
    expectResetWith("silent", "", true);
}

TEST_F(VigiluxEndToEnd, MissedRegistrationSchedulesTheReset) {
    expectResetWith("", "nobody", false);
}

TEST_F(VigiluxEndToEnd, SigtermRunsKillSequenceInOrderAndEndsWithZero) {
    testkit::FakeService<ExternalSupervisorInterface> ext(m_extLoop);
    ext.on("notifySystemAlive").replyDone();
    start(settings("", "ignore-term"));
    ASSERT_TRUE(m_observer.waitFor(Event::AllProgramsRegistered));
    m_vigilux.signal(SIGTERM);
    EXPECT_EQ(0, exitDroppingExternal(ext));
    std::string log = fixtureLog();
    size_t firstTerm = at(log, First + " SIGTERM");
    ASSERT_NE(std::string::npos, firstTerm) << log;
    // SIGUSR1 comes in the last 100 ms of the second program's time-out (when the loaded machine
    // leaves time for a process-table lookup there), always after the first program's end.
    size_t secondUsr1 = at(log, Second + " SIGUSR1");
    if (secondUsr1 != std::string::npos) {
        EXPECT_LT(firstTerm, secondUsr1);
    }
    EXPECT_EQ(std::string::npos, at(log, Second + " SIGTERM"));
    EXPECT_EQ(0u, ext.count("triggerSystemReset"));
}

// A FIFO where the pid file goes never holds the start before the loop (the file is written
// whole, not opened in place): the programs register, the file holds vigilux's pid and goes at
// the end.
TEST_F(VigiluxEndToEnd, PidFileIsWrittenWithoutOpeningWhatStandsThere) {
    const std::string pidFile = testkit::prepare("/run/vigilux.pid");
    ASSERT_EQ(mkfifo(pidFile.c_str(), 0600), 0);
    testkit::FakeService<ExternalSupervisorInterface> ext(m_extLoop);
    ext.on("notifySystemAlive").replyDone();
    ASSERT_TRUE(vigiluxtest::startVigilux(m_vigilux, settings("", ""), First, Second, TimeScale, {}, {},
                                          {"--pid=/run/vigilux.pid"}))
        << m_vigilux.output();
    ASSERT_TRUE(m_observer.connect());
    const bool registered = m_observer.waitFor(Event::AllProgramsRegistered);
    // A start held in the FIFO's open goes on once there is a reader, and can end its programs.
    const int reader = registered ? -1 : open(pidFile.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(registered);
    EXPECT_TRUE(m_observer.waitFor(Event::AllProgramsRegistered));
    // Read without blocking: a FIFO still there fails the test instead of holding it.
    char* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(tarn_file_read(pidFile.c_str(), &data, &size), 0);
    EXPECT_EQ(data != nullptr ? std::string(data, size) : std::string(),
              std::to_string(m_vigilux.pid()) + "\n");
    free(data);
    m_vigilux.signal(SIGTERM);
    EXPECT_EQ(0, exitDroppingExternal(ext));
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
    if (reader >= 0) {
        close(reader);
    }
}

TEST_F(VigiluxEndToEnd, ShutdownEventIsInEverySocketBeforeTheFirstSigterm) {
    testkit::FakeService<ExternalSupervisorInterface> ext(m_extLoop);
    ext.on("notifySystemAlive").replyDone();
    // Real time: the first program's second connection has thousands of replies waiting for it
    // when the shutdown starts, and it reads them only once event 2 has come on its notifier link.
    ASSERT_TRUE(vigiluxtest::startVigilux(m_vigilux, settings("flood", ""), First, Second, "1"))
        << m_vigilux.output();
    ASSERT_TRUE(m_observer.connect());
    ASSERT_TRUE(m_observer.waitFor(Event::AllProgramsRegistered, 30s));
    ASSERT_TRUE(
        testkit::waitUntil([&] { return at(fixtureLog(), First + " flooded") != std::string::npos; }, 30s));
    m_vigilux.signal(SIGTERM);
    EXPECT_EQ(0, exitDroppingExternal(ext, 30s));
    std::string log = fixtureLog();
    EXPECT_NE(std::string::npos, at(log, First + " event 2 in socket at SIGTERM")) << log;
    EXPECT_NE(std::string::npos, at(log, Second + " SIGTERM")) << log;
}

// trigger 0: the external supervisor's shutdown event; else a signal sent to vigilux.
void VigiluxEndToEnd::expectCleanShutdownOn(int trigger) {
    testkit::FakeService<ExternalSupervisorInterface> ext(m_extLoop);
    ext.on("notifySystemAlive").replyDone();
    start(settings("", ""));
    ASSERT_TRUE(m_observer.waitFor(Event::AllProgramsRegistered));
    ASSERT_TRUE(ext.waitFor("notifySystemAlive", 1));
    if (trigger == 0) {
        ext.broadcast(ExternalSupervisorInterface::SystemShutdown);
    } else {
        m_vigilux.signal(trigger);
    }
    EXPECT_EQ(0, exitDroppingExternal(ext));
    EXPECT_NE(std::string::npos, at(fixtureLog(), Second + " SIGTERM"));
    EXPECT_NE(std::string::npos, at(fixtureLog(), First + " SIGTERM"));
}

TEST_F(VigiluxEndToEnd, ExternalShutdownEventShutsDownCleanly) {
    expectCleanShutdownOn(0);
}

TEST_F(VigiluxEndToEnd, SegvSentByKillShutsDownCleanly) {
    expectCleanShutdownOn(SIGSEGV);
}

TEST_F(VigiluxEndToEnd, ResetWithoutExternalSupervisorShutsDownWithFour) {
    start(settings("", "exit"));
    ASSERT_TRUE(m_observer.waitFor(Event::SystemResetScheduled));
    EXPECT_EQ(4, waitExit());
    EXPECT_NE(std::string::npos, at(fixtureLog(), First + " SIGTERM"));
}

// Ended, or ended and not yet reaped by whoever took it over.
bool gone(pid_t pid) {
    testkit::ProcStat stat;
    return !testkit::readProcStat(pid, stat) || stat.state == 'Z';
}

// The pids of the "Child process pid: <pid>, name: <name>" lines.
std::vector<pid_t> startedPids(const std::string& output) {
    std::vector<pid_t> pids;
    const std::string line = "Child process pid: ";
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        pids.push_back(static_cast<pid_t>(std::stol(output.substr(at + line.size()))));
    }
    return pids;
}

// The process's state letter (R, S, T, Z, ...), 0 when it has gone.
char processState(pid_t pid) {
    testkit::ProcStat stat;
    return testkit::readProcStat(pid, stat) ? stat.state : 0;
}

// Every program vigilux started has ended, and none of them started with a signal blocked.
void expectEverythingStartedEnded(const std::string& output) {
    const std::vector<pid_t> started = startedPids(output);
    EXPECT_EQ(started.size(), 2u) << output;
    for (pid_t pid : started) {
        EXPECT_TRUE(testkit::waitUntil([pid] { return gone(pid); }, 2s)) << "pid " << pid << " still runs";
        kill(pid, SIGKILL);
    }
    const std::string log = vigiluxtest::readFile(testkit::root() + "/tmp/vigilux_fixture.log");
    EXPECT_EQ(log.find("started with signals blocked"), std::string::npos) << log;
}

// A signal at any moment of the start (a pre-execute command sends it before the first or the
// second program starts, or the second program as it runs) leads to the normal stop, which ends
// every program started.
TEST(VigiluxStart, SignalDuringTheStartStopsEverythingStarted) {
    struct Case {
        const char* what;
        std::string firstPreExecute, secondPreExecute, secondOption;
        int signal;
    };
    const Case cases[] = {
        {"before the first start", "kill -TERM $PPID", "", "", SIGTERM},
        {"between the starts", "", "kill -TERM $PPID", "", SIGTERM},
        {"SIGINT between the starts", "", "kill -INT $PPID", "", SIGINT},
        {"after the last start", "", "", "term-parent", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::DaemonProcess vigilux;
        ASSERT_TRUE(
            vigiluxtest::startVigilux(vigilux,
                                      vigiluxtest::settings(First, Second, "", c.secondOption, "true", "",
                                                            c.firstPreExecute, c.secondPreExecute),
                                      First, Second, TimeScale))
            << vigilux.output();
        EXPECT_EQ(vigilux.waitExit(), 0) << vigilux.output();
        const std::string output = vigilux.output();
        EXPECT_NE(output.find("Got signal " + std::to_string(c.signal)), std::string::npos) << output;
        EXPECT_NE(output.find("System shutdown - clean up all processes completed"), std::string::npos)
            << output;
        EXPECT_NE(output.find("exiting vigilux main with result=0"), std::string::npos) << output;
        expectEverythingStartedEnded(output);
    }
}

// SIGHUP, SIGINT and SIGTERM at each step of the start and of the stop (vigilux stops itself there
// through its test seam, takes the signal while stopped and goes on): every one leads to the
// normal stop, which ends every program started, and vigilux ends with 0.
TEST(VigiluxSignals, EveryStopSignalAtEveryStepEndsEverythingStartedAndVigiluxWithZero) {
    struct Step {
        std::string name;
        bool ofTheStop;  // reached after a SIGTERM once the start is complete
    };
    const Step steps[] = {
        {"main", false},
        {"logs", false},
        {"handler", false},
        {"start " + First, false},
        {"start " + Second, false},
        {"loop", false},
        {"shutdown", true},
        {"kill " + First, true},
        {"kill " + Second, true},
        {"exit", true},
    };
    for (const Step& step : steps) {
        for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
            SCOPED_TRACE(step.name + ", signal " + std::to_string(signal));
            std::remove((testkit::root() + "/tmp/vigilux_fixture.log").c_str());
            testkit::DaemonProcess vigilux;
            ASSERT_TRUE(vigiluxtest::startVigilux(vigilux, settings("", ""), First, Second, TimeScale,
                                                  {{"TARN_VIGILUX_PAUSE_AT", step.name}}))
                << vigilux.output();
            if (step.ofTheStop) {
                ASSERT_TRUE(vigilux.waitForOutput("enter service loop")) << vigilux.output();
                vigilux.signal(SIGTERM);
            }
            ASSERT_TRUE(testkit::waitUntil([&] { return processState(vigilux.pid()) == 'T'; }, 20s))
                << vigilux.output();
            vigilux.signal(signal);
            vigilux.signal(SIGCONT);
            EXPECT_EQ(vigilux.waitExit(), 0) << vigilux.output();
            const std::string output = vigilux.output();
            const int first = step.ofTheStop ? SIGTERM : signal;
            EXPECT_NE(output.find("Got signal " + std::to_string(first)), std::string::npos) << output;
            EXPECT_NE(output.find("System shutdown - clean up all processes completed"), std::string::npos)
                << output;
            expectEverythingStartedEnded(output);
        }
    }
}

// vigilux's console copy on a pipe whose reader has gone (`./scripts/run | head` once head has
// ended): its writes there fail and are dropped, and it supervises and stops as ever; the programs it
// starts have SIGPIPE's default action.
TEST(VigiluxConsole, PipeWhoseReaderHasGoneChangesNothing) {
    // standard output: a pipe whose reader has ended before vigilux starts
    const std::vector<std::string> readerGone{"/bin/bash", "-c", "exec > >(:); wait $!; exec \"$@\"",
                                              "vigilux"};
    testkit::DaemonProcess vigilux;
    ASSERT_TRUE(
        vigiluxtest::startVigilux(vigilux, settings("", ""), First, Second, TimeScale, {}, readerGone))
        << vigilux.output();
    vigiluxtest::Observer observer;
    ASSERT_TRUE(observer.connect()) << vigilux.output();
    ASSERT_TRUE(observer.waitFor(Event::AllProgramsRegistered)) << vigilux.output();
    vigilux.signal(SIGTERM);
    EXPECT_EQ(vigilux.waitExit(), 0) << vigilux.output();
    EXPECT_EQ(vigilux.standardOutput(), "");
    const std::string log = vigiluxtest::readFile(testkit::root() + "/tmp/vigilux_fixture.log");
    EXPECT_NE(log.find(First + " SIGTERM\n"), std::string::npos) << log;
    EXPECT_NE(log.find(Second + " SIGTERM\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("started with SIGPIPE ignored"), std::string::npos) << log;
}

// A start that fails half-way (here the second program's pre-execute command cannot be run: it
// is longer than one argument may be) ends the programs started before it as a shutdown does.
TEST(VigiluxStart, FailureHalfWayEndsTheProgramsAlreadyStarted) {
    const std::string tooLong = "true " + std::string(200 * 1024, 'x');
    testkit::DaemonProcess vigilux;
    ASSERT_TRUE(vigiluxtest::startVigilux(
        vigilux, vigiluxtest::settings(First, Second, "", "", "true", "", "", tooLong), First, Second,
        TimeScale))
        << vigilux.output();
    EXPECT_EQ(vigilux.waitExit(), 2) << vigilux.output();
    const std::string output = vigilux.output();
    EXPECT_NE(output.find("Pre-execute procedure failed"), std::string::npos) << output;
    EXPECT_NE(output.find("System shutdown - clean up all processes completed"), std::string::npos) << output;
    const std::vector<pid_t> started = startedPids(output);
    ASSERT_EQ(started.size(), 1u) << output;
    EXPECT_TRUE(testkit::waitUntil([&] { return gone(started[0]); }, 2s)) << "the first program still runs";
    kill(started[0], SIGKILL);
}

TEST_F(VigiluxEndToEnd, UnansweredAliveAndLostLinkDoNotEndVigilux) {
    testkit::FakeService<ExternalSupervisorInterface> ext(m_extLoop);
    ext.on("notifySystemAlive").never();
    // No module monitoring: nothing else may schedule a reset (which would stop the notifications).
    start(settings("", "", "false"));
    ASSERT_TRUE(ext.waitFor("notifySystemAlive", 1));
    // Several keep-alive intervals pass with the call unanswered.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(running());
    EXPECT_EQ(1u, ext.count("notifySystemAlive"));
    ext.disconnectAll();
    ASSERT_TRUE(ext.waitFor("notifySystemAlive", 2));
    EXPECT_TRUE(running());
    m_vigilux.signal(SIGTERM);
    EXPECT_EQ(0, exitDroppingExternal(ext));
}

// A client link to vigilux that breaks (a message of length 0) and so schedules the reset, as the
// link of a daemon killed outright can before its end is taken up. -1 when it cannot connect.
int breakALink() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                  util::sysPath(tarn::vigilux::VigiluxInterface::socketPath).c_str());
    const char noLength[4] = {0, 0, 0, 0};
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        write(fd, noLength, sizeof noLength) != static_cast<ssize_t>(sizeof noLength)) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// A program that ends once the reset is scheduled is reaped and its end logged, but it is no
// second failure: no post-execute command, no failure report, the reset requests go on.
TEST_F(VigiluxEndToEnd, ProgramEndedWhileTheResetIsScheduledIsLoggedAndReapedOnly) {
    testkit::FakeService<ExternalSupervisorInterface> ext(m_extLoop);
    ext.on("notifySystemAlive").replyDone();
    ext.on("triggerSystemReset").replyDone();
    const std::string postExecuted = Second + " post-execute";
    start(vigiluxtest::settings(
        First, Second, "", "", "true", "", "", "",
        "echo " + postExecuted + " >> " + testkit::root() + "/tmp/vigilux_fixture.log"));
    ASSERT_TRUE(m_observer.waitFor(Event::AllProgramsRegistered));
    std::vector<std::string> started;
    ASSERT_TRUE(m_vigilux.waitForMatch("Child process pid: ([0-9]+), name: " + Second,
                                       testkit::DaemonProcess::kPatience, &started))
        << m_vigilux.output();
    const pid_t victim = static_cast<pid_t>(std::stol(started[1]));

    const int link = breakALink();
    ASSERT_GE(link, 0);
    ASSERT_TRUE(m_observer.waitFor(Event::SystemResetScheduled));
    close(link);
    ASSERT_EQ(kill(victim, SIGKILL), 0);

    EXPECT_TRUE(
        m_vigilux.waitForOutput("Process ended: pid = " + std::to_string(victim) + ", name = " + Second))
        << m_vigilux.output();
    EXPECT_TRUE(testkit::waitUntil([victim] { return processState(victim) == 0; }, 10s))
        << "state " << processState(victim);
    // Two more reset requests: the cycle that took up the end has run whole.
    const size_t requests = ext.count("triggerSystemReset");
    ASSERT_TRUE(ext.waitFor("triggerSystemReset", requests + 2, 10s)) << m_vigilux.output();
    EXPECT_EQ(m_vigilux.output().find("onProcessFailure"), std::string::npos) << m_vigilux.output();
    EXPECT_EQ(at(fixtureLog(), postExecuted), std::string::npos) << fixtureLog();

    m_vigilux.signal(SIGTERM);
    EXPECT_EQ(4, exitDroppingExternal(ext));
    EXPECT_EQ(at(fixtureLog(), postExecuted), std::string::npos) << fixtureLog();
}

}  // namespace
