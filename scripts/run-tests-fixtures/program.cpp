// A GoogleTest program as the project's are, for the test runner's tests. The helper is
// RUN_TESTS_FIXTURE_HELPER; files named by the tests' variables receive process ids.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string helper() {
    const char* path = std::getenv("RUN_TESTS_FIXTURE_HELPER");
    return path != nullptr ? path : "";
}

// Starts argv with its output discarded (as a test's DaemonProcess keeps a program's output to
// itself), in a session of its own when asked, with env as its whole environment unless empty.
pid_t spawn(std::vector<std::string> argv, bool session, std::vector<std::string> env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (session) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    std::vector<char*> args, vars;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& v : env)
        vars.push_back(v.data());
    vars.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.empty() ? environ : vars.data()) !=
        0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

void note(const char* variable, pid_t pid) {
    const char* path = std::getenv(variable);
    if (path != nullptr) {
        std::ofstream(std::string(path) + ".tmp") << pid << "\n";
        std::rename((std::string(path) + ".tmp").c_str(), path);
    }
}

}  // namespace

TEST(Fixture, Passes) {}

// Output without a newline, 64 KiB at a time, for ever.
TEST(Fixture, Floods) {
    std::string chunk(65536, 'x');
    for (;;) {
        if (write(1, chunk.data(), chunk.size()) < 0) {
            return;
        }
    }
}

// The helper's undefined behaviour, under options that name no log_path.
TEST(Fixture, HelperUndefined) {
    setenv("UBSAN_OPTIONS", "halt_on_error=1", 1);
    pid_t pid = spawn({helper(), "undefined"}, false);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_NE(status, 0);
}

// A daemon in a session of its own, then a long wait.
TEST(Fixture, Waits) {
    pid_t pid = spawn({helper(), "sleep", "300"}, true);
    ASSERT_GT(pid, 0);
    note("FIXTURE_DAEMON", pid);
    note("FIXTURE_MAIN", getpid());
    sleep(300);
}

// A daemon without the run's mark (an empty environment) in a session of its own, left running
// after the program ends (until its test ends it).
TEST(Fixture, LeavesUnmarked) {
    pid_t pid = spawn({helper(), "sleep", "300"}, true, {"PATH=/usr/bin:/bin"});
    ASSERT_GT(pid, 0);
    note("FIXTURE_DAEMON", pid);
}

// The helper's undefined behaviour (a report in the test's folder), then a wait until the file
// FIXTURE_GO exists.
TEST(Fixture, ReportsThenWaits) {
    pid_t pid = spawn({helper(), "undefined"}, false);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    note("FIXTURE_MAIN", getpid());
    const char* go = std::getenv("FIXTURE_GO");
    ASSERT_NE(go, nullptr);
    for (int i = 0; i < 30000 && access(go, F_OK) != 0; ++i) {
        usleep(10000);
    }
}
