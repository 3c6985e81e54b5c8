#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/source/src/ProcessManager.h"
#include "supervisor/source/src/VigiluxLog.h"
#include "supervisor/source/src/test/TestFiles.h"
#include "testing/DaemonProcess.h"
#include "testing/DescendantSweep.h"
#include "testing/ProcStat.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"
#include "util/TimeScale.h"
#include "util/tarn_time.h"

using namespace tarn::vigilux;

namespace {

// Fixture programs: shell scripts with short unique names in <root>/bin, which is put first on PATH.
// A script killed outright leaves its last `sleep` running: the sweep ends it with the test.
class ProcessManagerTest : public ::testing::Test, public ProcessMonitorListener {
protected:
    void SetUp() override {
        m_bin = testkit::root() + "/bin";
        m_log = testkit::root() + "/signals.log";
        m_oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        setenv("PATH", (m_bin + ":" + m_oldPath).c_str(), 1);
        tarn_time_set_scale(0.5);
        setVigiluxLogSink([this](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            m_lines.push_back(line);
        });
    }
    void TearDown() override {
        EXPECT_TRUE(m_sweep.end()) << "processes the test started still run";
        setVigiluxLogSink(nullptr);
        setenv("PATH", m_oldPath.c_str(), 1);
        tarn_time_set_scale(0);
    }

    void onProcessFailure() override { ++m_failures; }

    // A script named <tag><pid> (at most 15 characters: the kernel's command name).
    std::string script(const std::string& tag, const std::string& body) {
        std::string name = tag + std::to_string(getpid());
        std::string path = m_bin + "/" + name;
        vigiluxtest::writeFile(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return name;
    }
    // Exits on SIGTERM after noting it.
    std::string polite(const std::string& tag) {
        return script(tag, "trap 'echo " + tag + " TERM >> " + m_log + "; exit 0' TERM\n" + ready(tag) +
                               "while :; do sleep 0.02; done");
    }
    // Notes SIGTERM and SIGUSR1 but keeps running (its shell runs a trap once the current sleep ends).
    std::string stubborn(const std::string& tag, const std::string& seconds = "0.02") {
        return script(tag, "trap 'echo " + tag + " TERM >> " + m_log + "' TERM\n" + "trap 'echo " + tag +
                               " USR1 >> " + m_log + "' USR1\n" + ready(tag) + "while :; do sleep " +
                               seconds + "; done");
    }
    // Script line that marks the traps as installed.
    std::string ready(const std::string& tag) { return "touch " + testkit::root() + "/" + tag + ".ready\n"; }
    static bool exists(const std::string& path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0;
    }
    bool waitReady(const std::vector<std::string>& tags) {
        return testkit::waitUntil(
            [&]() {
                for (const auto& tag : tags) {
                    if (!exists(testkit::root() + "/" + tag + ".ready")) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(10));
    }
    // The SIGCHLD handler reaps ended children; the take-up then reports them.
    bool waitGone(ProcessManager& manager, pid_t pid) {
        return testkit::waitUntil(
            [&]() {
                manager.signalProcedure();
                return gone(pid);
            },
            std::chrono::seconds(10));
    }
    static Process record(const std::string& name, std::vector<std::string> params = {}) {
        Process process;
        process.setName(name);
        process.setParams(params);
        return process;
    }
    static bool gone(pid_t pid) {
        struct stat info {};
        return stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0;
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        for (const auto& line : m_lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Runs the control cycle's take-up until the listener heard of an ended child.
    void waitForFailure(ProcessManager& manager, int expected = 1) {
        testkit::waitUntil(
            [&]() {
                manager.signalProcedure();
                return m_failures >= expected;
            },
            std::chrono::seconds(10));
    }

    testkit::DescendantSweep m_sweep;
    std::string m_bin;
    std::string m_log;
    std::string m_oldPath;
    int m_failures = 0;
    std::mutex m_linesMutex;
    std::vector<std::string> m_lines;
};

}  // namespace

TEST_F(ProcessManagerTest, ChildThatExitsIsReportedOnceAndNeverSignalledAgain) {
    std::string quitter = script("vgq", "exit 3");
    std::string marker = testkit::root() + "/post.txt";
    Process process = record(quitter);
    process.setPostExecute("echo post > " + marker);
    ProcessManager manager;
    manager.initialize({process}, {{quitter, 200}});
    manager.addListener(this);
    ASSERT_EQ(0, manager.startProcesses());
    pid_t pid = manager.processes()[0].getPid();
    ASSERT_GT(pid, 0);
    waitForFailure(manager);
    EXPECT_EQ(1, m_failures);
    EXPECT_TRUE(manager.processes()[0].hasEnded());
    EXPECT_TRUE(gone(pid)) << "ended child left as a zombie";
    EXPECT_TRUE(logged("Process ended: pid = " + std::to_string(pid) + ", name = " + quitter));
    EXPECT_EQ("post\n", vigiluxtest::readFile(marker));
    // The post-execute shell is a child too: taken up as unknown, no further failure.
    manager.signalProcedure();
    EXPECT_EQ(1, m_failures);

    manager.killAllProcesses();
    EXPECT_FALSE(logged("Sending signal 15 to process of pid " + std::to_string(pid)));
}

TEST_F(ProcessManagerTest, CoalescedSigchldLeavesNoZombie) {
    std::vector<Process> processes;
    for (const char* tag : {"vgc1", "vgc2", "vgc3"}) {
        processes.push_back(record(script(tag, "exit 0")));
    }
    ProcessManager manager;
    manager.initialize(processes, {});
    manager.addListener(this);
    ASSERT_EQ(0, manager.startProcesses());
    // All three ended and reaped by the handler before the single take-up.
    EXPECT_TRUE(testkit::waitUntil(
        [&]() {
            for (const Process& process : manager.processes()) {
                if (!gone(process.getPid())) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(10)));
    manager.signalProcedure();
    EXPECT_EQ(1, m_failures);  // one report per take-up
    for (const Process& process : manager.processes()) {
        EXPECT_TRUE(process.hasEnded()) << process.getName();
        EXPECT_TRUE(gone(process.getPid())) << process.getName();
    }
}

TEST_F(ProcessManagerTest, StartsThroughTheShellWithArguments) {
    std::string out = testkit::root() + "/args.txt";
    std::string echoer = script("vga", "for a in \"$@\"; do echo \"[$a]\" >> " + out + "; done");
    ProcessManager manager;
    manager.initialize({record(echoer, {"one", "two three"})}, {});
    manager.addListener(this);
    ASSERT_EQ(0, manager.startProcesses());
    waitForFailure(manager);
    // Arguments are inserted without quoting: the shell splits the second.
    EXPECT_EQ("[one]\n[two]\n[three]\n", vigiluxtest::readFile(out));
}

TEST_F(ProcessManagerTest, PreExecuteRunsBeforeTheProgramAndIsNoFailure) {
    std::string marker = testkit::root() + "/pre.txt";
    Process process = record(
        script("vgp", "test -f " + marker + " || exit 1\n" + ready("vgp") + "while :; do sleep 0.02; done"));
    process.setPreExecute("echo pre > " + marker);
    ProcessManager manager;
    manager.initialize({process}, {{process.getName(), 200}});
    manager.addListener(this);
    ASSERT_EQ(0, manager.startProcesses());
    ASSERT_TRUE(waitReady({"vgp"}));  // the program found the marker
    manager.signalProcedure();
    EXPECT_EQ(0, m_failures);
    EXPECT_FALSE(manager.processes()[0].hasEnded());
    manager.killAllProcesses();
    waitForFailure(manager);
}

// Once ready() holds, moves the time seam's clock past the bound of a command at once, and then on
// at five times the real pace while it lives. Its thread takes no signal, as vigilux's own threads
// beside the loop.
class SeamRunner {
public:
    explicit SeamRunner(std::function<bool()> ready)
        : m_thread([this, ready] {
              sigset_t all;
              sigfillset(&all);
              pthread_sigmask(SIG_SETMASK, &all, nullptr);
              while (!m_stop && !ready()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
              tarn_time_advance_ms(CommandBoundMillis);
              while (!m_stop) {
                  tarn_time_advance_ms(25);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~SeamRunner() {
        m_stop = true;
        m_thread.join();
    }
    SeamRunner(const SeamRunner&) = delete;
    SeamRunner& operator=(const SeamRunner&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A pre- or post-execute command that never ends is ended with its process group at the bound, and
// logged: one that ignores SIGTERM, as does what it started, and one that ends on SIGTERM but leaves
// behind what it started that ignores it. The launch and the report of the ended program go on, and
// the caller's loop was served meanwhile.
TEST_F(ProcessManagerTest, CommandThatNeverEndsIsEndedWithItsGroupAtTheBound) {
    const std::string background = testkit::root() + "/background.pid";
    const std::string loop = " echo $! > " + background + "; while :; do sleep 0.05; done";
    const auto commandStarted = [&] { return exists(background); };
    const struct {
        bool pre;
        std::string command;
    } cases[] = {
        {true, "trap '' TERM; sleep 600 &" + loop},
        {false, "(trap '' TERM; exec sleep 600) & echo $! > " + background + "; exec sleep 600"},
    };
    for (const auto& c : cases) {
        const bool pre = c.pre;
        SCOPED_TRACE(c.command);
        std::remove(background.c_str());
        Process process = record(script(pre ? "vgb1" : "vgb2", pre ? ready("vgb1") + "sleep 600" : "exit 0"));
        if (pre) {
            process.setPreExecute(c.command);
        } else {
            process.setPostExecute(c.command);
        }
        int served = 0;
        ProcessManager manager([&served] { ++served; });
        manager.initialize({process}, {});
        manager.addListener(this);
        m_failures = 0;
        {
            SeamRunner seam(commandStarted);
            ASSERT_EQ(0, manager.startProcesses());
            if (!pre) {
                waitForFailure(manager);
            }
        }
        EXPECT_TRUE(logged(std::string(pre ? "Pre" : "Post") + "-execute procedure for process " +
                           process.getName() + " did not end within 3000 ms, ended"));
        EXPECT_GT(served, 0);
        const pid_t started = static_cast<pid_t>(std::atol(vigiluxtest::readFile(background).c_str()));
        ASSERT_GT(started, 0);
        EXPECT_TRUE(testkit::waitUntil([&] { return gone(started); }, std::chrono::seconds(10)))
            << "the command's background process runs on";
        if (pre) {
            EXPECT_TRUE(waitReady({"vgb1"})) << "the program did not start";
            EXPECT_EQ(0, m_failures);
        } else {
            EXPECT_EQ(1, m_failures);
        }
        for (const Process& program : manager.processes()) {
            kill(program.getPid(), SIGKILL);
        }
    }
}

// A program's child that stops before its exec (its report of a failed exec never comes) holds the
// start only until the bound.
TEST_F(ProcessManagerTest, ChildStoppedBeforeItsExecHoldsTheStartOnlyUntilTheBound) {
    Process process = record(script("vgx", ready("vgx") + "sleep 600"));
    setenv("TARN_VIGILUX_PAUSE_AT", ("exec " + process.getName()).c_str(), 1);
    int served = 0;
    ProcessManager manager([&served] { ++served; });
    manager.initialize({process}, {});
    {
        SeamRunner seam([] {
            for (pid_t child : testkit::childrenOf(getpid())) {
                testkit::ProcStat stat;
                if (testkit::readProcStat(child, stat) && stat.state == 'T') {
                    return true;
                }
            }
            return false;
        });
        EXPECT_EQ(0, manager.startProcesses());
    }
    unsetenv("TARN_VIGILUX_PAUSE_AT");
    EXPECT_TRUE(logged("Process '" + process.getName() + "' did not reach its exec within 3000 ms"));
    EXPECT_GT(served, 0);
    const pid_t pid = manager.processes()[0].getPid();
    ASSERT_GT(pid, 0);
    kill(pid, SIGCONT);
    EXPECT_TRUE(waitReady({"vgx"})) << "the program did not start once continued";
    kill(pid, SIGKILL);
}

TEST_F(ProcessManagerTest, KillSequenceOrderWithSigkillAtTheTimeOut) {
    std::string first = polite("vgk1");
    std::string second = stubborn("vgk2");
    std::string untouched = polite("vgk3");
    tarn_time_set_scale(1.0);  // the polite one has its full 800 ms of real time to end
    ProcessManager manager;
    manager.initialize({record(first), record(second), record(untouched)}, {{second, 800}, {first, 800}});
    manager.addListener(this);
    ASSERT_EQ(0, manager.startProcesses());
    ASSERT_TRUE(waitReady({"vgk1", "vgk2", "vgk3"}));  // traps installed
    pid_t firstPid = manager.processes()[0].getPid();
    pid_t secondPid = manager.processes()[1].getPid();
    pid_t untouchedPid = manager.processes()[2].getPid();

    // The stubborn one's time-out passes on the time seam: once it has taken its SIGTERM (its shell
    // runs the trap only after the current sleep), whenever the kill sequence sleeps, its clock
    // moves on by one poll step, until that time-out is reached.
    auto start = util::Clock::now();
    std::atomic<bool> done{false};
    std::thread killer([&] {
        manager.killAllProcesses();
        done = true;
    });
    while (!done) {
        if (!logged("Shutdown timeout reached") && tarn_time_waiters() > 0 &&
            vigiluxtest::readFile(m_log).find("vgk2 TERM") != std::string::npos) {
            tarn_time_advance_ms(ProcessManager::SleepMillis);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    killer.join();
    auto took = util::Clock::now() - start;

    std::string log = vigiluxtest::readFile(m_log);
    size_t secondTerm = log.find("vgk2 TERM");
    size_t firstTerm = log.find("vgk1 TERM");
    ASSERT_NE(std::string::npos, secondTerm) << log;
    ASSERT_NE(std::string::npos, firstTerm) << log;
    EXPECT_LT(secondTerm, firstTerm) << log;
    // Backtrace requested in the last 100 ms before the time-out.
    EXPECT_TRUE(logged("Trigger backtrace of " + second));
    EXPECT_TRUE(logged("Sending signal 10 to process of pid " + std::to_string(secondPid)));
    EXPECT_EQ(std::string::npos, log.find("vgk3")) << log;
    EXPECT_TRUE(logged("Shutdown timeout reached"));
    EXPECT_TRUE(logged("Sending signal 9 to process of pid " + std::to_string(secondPid)));
    EXPECT_FALSE(logged("Sending signal 9 to process of pid " + std::to_string(firstPid)));
    EXPECT_GE(took, std::chrono::milliseconds(800));
    EXPECT_TRUE(waitGone(manager, secondPid));
    EXPECT_TRUE(waitGone(manager, firstPid));
    EXPECT_FALSE(gone(untouchedPid));
    kill(untouchedPid, SIGKILL);
    EXPECT_TRUE(waitGone(manager, untouchedPid));
}

TEST_F(ProcessManagerTest, ShortTimeOutKillsWithoutBacktrace) {
    std::string stubbornOne = stubborn("vgs");
    ProcessManager manager;
    manager.initialize({record(stubbornOne)}, {{stubbornOne, 100}});  // 50 ms scaled
    ASSERT_EQ(0, manager.startProcesses());
    ASSERT_TRUE(waitReady({"vgs"}));
    manager.killAllProcesses();
    EXPECT_FALSE(logged("Trigger backtrace of"));
    EXPECT_TRUE(logged("Shutdown timeout reached"));
    EXPECT_TRUE(waitGone(manager, manager.processes()[0].getPid()));
}

// The sleep of a script killed at its time-out outlives the script; it ends with the test all the same.
TEST_F(ProcessManagerTest, SleepOfAScriptKilledAtTheTimeOutEndsWithTheTest) {
    std::string sleeper = stubborn("vgz", "30");
    ProcessManager manager;
    manager.initialize({record(sleeper)}, {{sleeper, 100}});
    ASSERT_EQ(0, manager.startProcesses());
    ASSERT_TRUE(waitReady({"vgz"}));
    const pid_t pid = manager.processes()[0].getPid();
    pid_t sleeping = 0;  // the script's sleep, not its touch as that ends
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
            for (pid_t child : testkit::childrenOf(pid)) {
                if (vigiluxtest::readFile("/proc/" + std::to_string(child) + "/comm") == "sleep\n") {
                    sleeping = child;
                }
            }
            return sleeping != 0;
        },
        std::chrono::seconds(10)));
    manager.killAllProcesses();
    ASSERT_TRUE(logged("Sending signal 9 to process of pid " + std::to_string(pid)));
    ASSERT_TRUE(waitGone(manager, pid));
    ASSERT_FALSE(gone(sleeping)) << "the script's sleep ended with it: the case shows nothing";

    EXPECT_TRUE(m_sweep.end());  // as the tear-down does
    EXPECT_TRUE(gone(sleeping)) << "pid " << sleeping << " outlives the test";
}

// Someone else started a program of a kill-sequence entry: the lookup by name finds it in the
// whole process table. A PC run without a process namespace of its own narrows the lookup to
// vigilux's session (TARN_PROCESS_LOOKUP=session) and leaves it alone.
TEST_F(ProcessManagerTest, KillSequenceSignalsProgramsOfTheNameStartedElsewhere) {
    for (bool sessionOnly : {false, true}) {
        SCOPED_TRACE(sessionOnly ? "TARN_PROCESS_LOOKUP=session" : "whole table");
        const std::string tag = sessionOnly ? "vgo2" : "vgo1";
        std::string outsider = polite(tag);
        testkit::DaemonProcess other;
        ASSERT_TRUE(other.start("setsid", {m_bin + "/" + outsider}));
        ASSERT_TRUE(waitReady({tag}));
        if (sessionOnly) {
            setenv("TARN_PROCESS_LOOKUP", "session", 1);
        }
        ProcessManager manager;
        manager.initialize({}, {{outsider, 2000}});
        auto start = util::Clock::now();
        manager.killAllProcesses();
        auto took = util::Clock::now() - start;
        unsetenv("TARN_PROCESS_LOOKUP");
        const bool signalled = vigiluxtest::readFile(m_log).find(tag + " TERM") != std::string::npos;
        EXPECT_EQ(signalled, !sessionOnly) << vigiluxtest::readFile(m_log);
        if (!sessionOnly) {
            // The entry waited for it to end before the next one (the manager's SIGCHLD handler
            // reaps it).
            EXPECT_TRUE(testkit::waitUntil([&] { return gone(other.pid()); }, std::chrono::seconds(10)));
            EXPECT_FALSE(logged("Shutdown timeout reached"));
        } else {
            EXPECT_TRUE(other.running());
            EXPECT_LT(took, std::chrono::milliseconds(1000));
        }
    }
}
