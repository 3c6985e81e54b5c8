// The harness against real processes: shell scripts and forked bodies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "testing/DaemonProcess.h"
#include "testing/DescendantSweep.h"
#include "testing/RunProgram.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"
#include "util/SysPath.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::DaemonProcess;

// Whole milliseconds, rounded down.
DaemonProcess::Duration since(Clock::time_point start) {
    return std::chrono::duration_cast<DaemonProcess::Duration>(Clock::now() - start);
}

TEST(DaemonProcess, RunsWithTheTestsRootAndOverridesAndEndsWithTheStatusOfItsHandler) {
    DaemonProcess d;
    // After the script, "sh" becomes $0 and "arg one" $1. The shell runs its trap between
    // commands, so the short sleeps let it react to SIGTERM within about 0.05 s.
    ASSERT_TRUE(d.start("/bin/sh",
                        {"-c",
                         "trap 'echo bye; exit 3' TERM; echo \"ready $TARN_ROOT $TARN_TIME_SCALE $1\";"
                         " while :; do sleep 0.05; done",
                         "sh", "arg one"},
                        {{"TARN_TIME_SCALE", "0.5"}}));
    EXPECT_TRUE(d.running());
    ASSERT_TRUE(d.waitForOutput("ready " + testkit::root() + " 0.5 arg one\n")) << d.output();
    EXPECT_EQ(d.stop(SIGTERM), 3);
    // The handler turned the signal into an ordinary exit, so status 3 comes without a terminating
    // signal.
    EXPECT_EQ(d.termSignal(), 0);
    EXPECT_NE(d.standardOutput().find("bye\n"), std::string::npos) << d.output();
    EXPECT_FALSE(d.running());
    EXPECT_FALSE(d.signal(SIGTERM));
}

TEST(DaemonProcess, EndByASignalIsReportedAs128PlusTheSignal) {
    struct Case {
        int sig;
        const char* program;
    };
    // exec puts sleep in the place of the shell, so the signal hits the very process that was
    // started. The third script sends the signal to itself.
    for (const Case& c :
         {Case{SIGKILL, "echo up; exec sleep 1000"}, Case{SIGTERM, "echo up; exec sleep 1000"},
          Case{SIGSEGV, "echo up; kill -SEGV $$"}}) {
        SCOPED_TRACE(c.sig);
        DaemonProcess d;
        ASSERT_TRUE(d.start("/bin/sh", {"-c", c.program}));
        ASSERT_TRUE(d.waitForOutput("up\n"));
        // Expected are 137, 143 and 139. The SIGSEGV case needs no signal from the test, so it
        // just waits.
        EXPECT_EQ(c.sig == SIGSEGV ? d.waitExit() : d.stop(c.sig), 128 + c.sig);
        EXPECT_EQ(d.termSignal(), c.sig);
    }
}

TEST(DaemonProcess, CapturesBothStreamsWholeWithoutBlockingTheWriter) {
    DaemonProcess d;
    // Far more than a pipe holds: the program ends only when its output is read.
    ASSERT_TRUE(d.start("/bin/sh", {"-c",
                                    "echo out1; echo err1 >&2; head -c 1000000 /dev/zero | tr '\\0' a;"
                                    " echo READY 4711 >&2"}));
    std::vector<std::string> groups;
    // The marker goes to standard error after the long text, and the two pipes are read
    // independently. The text may therefore still be incomplete here, which is why the contents
    // are compared after waitExit.
    ASSERT_TRUE(d.waitForMatch("READY ([0-9]+)", DaemonProcess::kPatience, &groups));
    // Entry 0 is the whole match and entry 1 the digits.
    EXPECT_EQ(groups, (std::vector<std::string>{"READY 4711", "4711"}));
    EXPECT_EQ(d.waitExit(), 0);
    EXPECT_EQ(d.standardOutput(), "out1\n" + std::string(1000000, 'a'));
    EXPECT_EQ(d.standardError(), "err1\nREADY 4711\n");
    // How the streams interleave is not fixed, so just the sizes are compared: 1000005 and 16
    // bytes make 1000021.
    EXPECT_EQ(d.output().size(), d.standardOutput().size() + d.standardError().size());
}

TEST(DaemonProcess, WaitsEndAtTheDeadlineForASilentProgramAndAtOnceForAnEndedOne) {
    DaemonProcess silent;
    ASSERT_TRUE(silent.start("sleep", {"1000"}));
    auto start = Clock::now();
    EXPECT_FALSE(silent.waitForOutput("never", 300ms));
    EXPECT_FALSE(silent.waitForSocket("/tmp/never.sock", 300ms));
    // Two waits of 300 ms, one after the other, neither of which may end early while the program
    // lives.
    EXPECT_GE(since(start), 600ms);
    EXPECT_EQ(silent.waitExit(300ms), -1);
    EXPECT_FALSE(silent.running());  // killed at the deadline
    EXPECT_EQ(silent.termSignal(), SIGKILL);

    DaemonProcess ended;
    ASSERT_TRUE(ended.start("/bin/sh", {"-c", "echo other; exit 5"}));
    start = Clock::now();
    EXPECT_FALSE(ended.waitForOutput("never", 60s));
    EXPECT_FALSE(ended.waitForSocket("/tmp/never.sock", 60s));
    // Far below the 60 s each wait was given: the end of the output stops the first and the end of
    // the process the second.
    EXPECT_LT(since(start), 30s);
    EXPECT_EQ(ended.waitExit(), 5);
    EXPECT_EQ(ended.output(), "other\n");
}

TEST(DaemonProcess, WaitsForTheSocketOfAForkedServer) {
    const char* path = "/tmp/harness.sock";
    testkit::prepare(path);
    DaemonProcess d;
    // The body runs in the forked child, so a failure has to show in its return value. With 9 the
    // process ends and waitForSocket returns false.
    ASSERT_TRUE(d.startFunction([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, util::sysPath(path).c_str(), sizeof(address.sun_path) - 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
            return 9;
        }
        std::printf("listening\n");
        std::fflush(stdout);
        // The server has to accept because waitForSocket really connects. The loop has no end, so
        // the process is ended by the signal and reports 143.
        for (;;) {
            int client = accept(fd, nullptr, nullptr);
            close(client);
        }
    }));
    ASSERT_TRUE(d.waitForSocket(path)) << d.output();
    EXPECT_TRUE(d.waitForOutput("listening\n"));
    EXPECT_EQ(d.stop(SIGTERM), 128 + SIGTERM);

    // The same object is used again on purpose: launch must clear the status and output of the
    // server.
    ASSERT_TRUE(d.startFunction([] { return 7; }));
    EXPECT_EQ(d.waitExit(), 7);
    EXPECT_EQ(d.output(), "");  // a new run forgets the output of the one before
}

TEST(DaemonProcess, ProgramThatCannotStartIsReported) {
    DaemonProcess d;
    EXPECT_FALSE(d.start("/nonexistent/daemon"));
    EXPECT_NE(d.output().find("cannot start /nonexistent/daemon"), std::string::npos) << d.output();
    EXPECT_FALSE(d.running());
    // There is no process to wait for, so this returns at once with the initial status.
    EXPECT_EQ(d.waitExit(), -1);
    testkit::RunResult r = testkit::runCommand("/nonexistent/daemon", {});
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.err.find("cannot start"), std::string::npos);
}

// Every process below pid, its children before theirs.
std::vector<pid_t> below(pid_t pid) {
    std::vector<pid_t> all = testkit::childrenOf(pid);
    // The list grows while it is walked, each process found being searched in turn. An index stays
    // valid when push_back moves the elements; an iterator would not.
    for (size_t next = 0; next < all.size(); ++next) {
        for (pid_t child : testkit::childrenOf(all[next])) {
            all.push_back(child);
        }
    }
    return all;
}

// A shell whose child shell waits for a sleep, and a sleep whose parent has ended: it comes to the
// test process, not to an ancestor. The sweep ends them all, and leaves the test process as it was.
TEST(DescendantSweep, EndsEveryProcessBelowTheTestProcessAndWhatCameToIt) {
    // The subreaper setting makes orphaned descendants come to this process. It is noted here to
    // check that the sweep puts it back.
    int before = -1;
    prctl(PR_GET_CHILD_SUBREAPER, &before, 0, 0, 0);
    {
        testkit::DescendantSweep sweep;
        DaemonProcess tree;
        // The ':' after the first sleep keeps the inner shell from replacing itself with sleep.
        // The subshell in parentheses ends at once and leaves its own sleep without a parent.
        ASSERT_TRUE(tree.start("/bin/sh", {"-c", "sh -c 'sleep 1000; :' & (sleep 1000 &); echo up; wait"}));
        ASSERT_TRUE(tree.waitForOutput("up\n")) << tree.output();
        std::vector<pid_t> started;
        EXPECT_TRUE(testkit::waitUntil(
            [&] {
                started = below(getpid());
                // Four in all: the outer shell, the inner shell and two sleeps. Two are direct
                // children, the outer shell and the orphaned sleep. Until the subshell has gone
                // the numbers differ, hence the wait.
                return started.size() == 4 && testkit::childrenOf(getpid()).size() == 2;
            },
            20s))
            << started.size() << " processes below the test process";

        EXPECT_TRUE(sweep.end());
        EXPECT_FALSE(tree.running());
        for (pid_t pid : started) {
            struct stat info {};
            // A process that has ended but was not reaped keeps its /proc entry, so this checks
            // for both.
            EXPECT_NE(stat(("/proc/" + std::to_string(pid)).c_str(), &info), 0)
                << "pid " << pid << " still there";
        }
    }
    int after = -1;
    // Read outside the block, once the sweep has been destroyed.
    prctl(PR_GET_CHILD_SUBREAPER, &after, 0, 0, 0);
    EXPECT_EQ(after, before);
}

}  // namespace
