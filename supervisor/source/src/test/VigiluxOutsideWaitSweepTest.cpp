// vigilux's sweep over the calls that can wait on something outside the process
// (testing/OutsideWaits.h): for each, the other end stops taking or giving, and vigilux still answers
// within a second, acts on a program that ends, or does not hold its start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "proxies/ExternalSupervisorInterface.h"
#include "proxies/VigiluxProxy.h"
#include "supervisor/source/src/test/TestFiles.h"
#include "supervisor/source/src/test/VigiluxScenario.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/OutsideWaitSweep.h"
#include "testing/SyslogSocket.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using vigiluxtest::Event;

const std::string Lead = "lsw" + std::to_string(getpid());
const std::string Tail = "ksw" + std::to_string(getpid());
const char* const SweepScale = "0.05";
const auto kAnswer = 1s;

// How long vigilux takes to answer a call on a new link; more than kAnswer when it did not.
std::chrono::milliseconds answerTime() {
    tarn::armi::IoService io;
    tarn::vigilux::VigiluxProxy proxy(io, "vigilux");
    bool answered = false;
    const auto start = std::chrono::steady_clock::now();
    if (proxy.open()) {
        proxy.isProgramRegistered("nobody", 1,
                                  [&](bool, const tarn::armi::ErrorCode& ec) { answered = answered || !ec; });
        testkit::runUntil(
            io, [&] { return answered; }, 2 * kAnswer);
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    proxy.close();
    io.poll();
    return answered ? took : 2 * kAnswer;
}

// A command that writes its process id to the system file and then runs until it is ended.
std::string endlessCommand(const std::string& pidFile) {
    return "echo $$ > " + testkit::root() + pidFile + "; exec sleep 600";
}

// The process id the command wrote, once it did; 0 when it did not within the patience.
pid_t commandPid(const std::string& pidFile) {
    std::string text;
    testkit::waitUntil(
        [&] {
            text = vigiluxtest::readFile(testkit::root() + pidFile);
            return text.find('\n') != std::string::npos;
        },
        20s);
    return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class VigiluxSweep {
public:
    ~VigiluxSweep() { m_vigilux.kill(); }

    bool start(const std::string& xml) {
        return vigiluxtest::startVigilux(m_vigilux, xml, Lead, Tail, SweepScale) && m_observer.connect();
    }
    // The start ends with the status; -1 when it did not end in time.
    int end(int signal) {
        m_vigilux.signal(signal);
        return m_vigilux.waitExit();
    }
    std::string output() const { return m_vigilux.output(); }

    testkit::DaemonProcess m_vigilux;
    vigiluxtest::Observer m_observer;
};

// The syslog daemon stops reading (its queue full from vigilux's first lines on), and a program
// ends: vigilux still answers, broadcasts the reset and asks the external supervisor for it.
void syslogStopsReading() {
    testkit::SyslogSocket syslog;
    ASSERT_TRUE(syslog.ok());
    testkit::LoopThread extLoop;
    testkit::FakeService<ExternalSupervisorInterface> ext(extLoop);
    ext.on("notifySystemAlive").replyDone();
    ext.on("triggerSystemReset").replyDone();
    VigiluxSweep sweep;
    ASSERT_TRUE(sweep.start(vigiluxtest::settings(Lead, Tail, "", "exit"))) << sweep.output();
    EXPECT_TRUE(sweep.m_observer.waitFor(Event::SystemResetScheduled)) << sweep.output();
    EXPECT_TRUE(ext.waitFor("triggerSystemReset", 1, 10s)) << sweep.output();
    EXPECT_LT(answerTime(), kAnswer);
    const size_t queued = syslog.take().size();
    EXPECT_GT(queued, 0u) << "no line reached the syslog socket";
    sweep.m_vigilux.signal(SIGTERM);
    // Read again: the lines it missed meanwhile are counted in the next one it takes.
    bool told = false;
    testkit::waitUntil(
        [&] {
            for (const std::string& message : syslog.take()) {
                told = told || message.find(" syslog lines dropped") != std::string::npos;
            }
            ext.disconnectAll();
            return told && !sweep.m_vigilux.running();
        },
        20s);
    EXPECT_TRUE(told);
    EXPECT_EQ(sweep.m_vigilux.waitExit(), 4) << sweep.output();
}

// A program's pre-execute command never ends: vigilux answers while it waits for it.
void preExecuteNeverEnds() {
    const std::string pidFile = "/tmp/pre-execute.pid";
    VigiluxSweep sweep;
    ASSERT_TRUE(sweep.start(vigiluxtest::settings(Lead, Tail, "", "", "true", "", endlessCommand(pidFile))))
        << sweep.output();
    const pid_t command = commandPid(pidFile);
    ASSERT_GT(command, 0) << sweep.output();
    EXPECT_LT(answerTime(), kAnswer);
    // Ended here: the start goes on (the bound itself: ProcessManagerTest).
    kill(command, SIGKILL);
    EXPECT_TRUE(sweep.m_observer.waitFor(Event::AllProgramsRegistered, 20s)) << sweep.output();
    EXPECT_EQ(sweep.end(SIGTERM), 0) << sweep.output();
}

// The post-execute command of a program that ended never ends: vigilux answers while it waits for it,
// and a stop signal meanwhile stops it once the cycle has ended, the reset it scheduled included.
void postExecuteNeverEnds() {
    const std::string pidFile = "/tmp/post-execute.pid";
    VigiluxSweep sweep;
    ASSERT_TRUE(sweep.start(
        vigiluxtest::settings(Lead, Tail, "", "exit", "true", "", "", "", endlessCommand(pidFile))))
        << sweep.output();
    const pid_t command = commandPid(pidFile);
    ASSERT_GT(command, 0) << sweep.output();
    EXPECT_LT(answerTime(), kAnswer);
    sweep.m_vigilux.signal(SIGTERM);
    EXPECT_TRUE(sweep.m_vigilux.waitForOutput("Got signal 15")) << sweep.output();
    kill(command, SIGKILL);
    EXPECT_EQ(sweep.m_vigilux.waitExit(), 4) << sweep.output();
    const std::string output = sweep.output();
    EXPECT_LT(output.find("onProcessFailure"), output.find("Stop watchdog service now")) << output;
    EXPECT_EQ(occurrences(output, "System shutdown - clean up all processes completed"), 1u) << output;
}

// The child started for a program stops before its exec: vigilux answers while it waits for the
// child's report; the start goes on, and the stop counts as the end of a program (a reset).
void programStoppedBeforeItsExec() {
    VigiluxSweep sweep;
    ASSERT_TRUE(vigiluxtest::startVigilux(sweep.m_vigilux, vigiluxtest::settings(Lead, Tail, "", ""), Lead,
                                          Tail, SweepScale, {{"TARN_VIGILUX_PAUSE_AT", "exec " + Lead}}));
    std::vector<std::string> started;
    ASSERT_TRUE(sweep.m_vigilux.waitForMatch("Child process pid: ([0-9]+), name: " + Lead,
                                             testkit::DaemonProcess::kPatience, &started))
        << sweep.output();
    const pid_t child = static_cast<pid_t>(std::atol(started[1].c_str()));
    ASSERT_TRUE(sweep.m_observer.connect());
    EXPECT_LT(answerTime(), kAnswer);
    kill(child, SIGCONT);
    EXPECT_TRUE(sweep.m_observer.waitFor(Event::SystemResetScheduled, 20s)) << sweep.output();
    EXPECT_NE(sweep.output().find("Process ended: pid = " + started[1] + ", name = " + Lead),
              std::string::npos)
        << sweep.output();
    EXPECT_EQ(sweep.m_vigilux.waitExit(), 4) << sweep.output();
}

// The settings file is a FIFO that no writer opens: the start fails instead of waiting for one.
void settingsFileFifo() {
    const std::string fifo = testkit::prepare("/etc/vigilux/fifo.xml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testkit::DaemonProcess vigilux;
    ASSERT_TRUE(vigilux.start(testkit::binary("supervisor/source/src/vigilux"),
                              {"--config_single=/etc/vigilux/fifo.xml", "--debug"}));
    EXPECT_EQ(vigilux.waitExit(10s), 2) << vigilux.output();
    EXPECT_NE(vigilux.output().find("could not open xml document"), std::string::npos) << vigilux.output();
    vigilux.kill();
    unlink(fifo.c_str());
}

TEST(VigiluxOutsideWaitSweep, EveryWaitOfVigiluxLeavesItAnswering) {
    testkit::sweepOutsideWaits("vigilux",
                               {
                                   {"syslog stops reading", syslogStopsReading},
                                   {"pre-execute command never ends", preExecuteNeverEnds},
                                   {"post-execute command never ends", postExecuteNeverEnds},
                                   {"program stopped before its exec", programStoppedBeforeItsExec},
                                   {"settings file FIFO", settingsFileFifo},
                               });
}

}  // namespace
