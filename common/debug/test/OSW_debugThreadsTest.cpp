// The all-threads backtrace request in a process of its own, whose threads allocate while it comes.
// Under ThreadSanitizer an allocation inside the handlers is reported ("signal-unsafe call inside
// of a signal"), and the report ends the program with the sanitizer's exit code.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/DaemonProcess.h"
#include "testing/TestRoot.h"

namespace {

int countTasks(pid_t pid) {
    int count = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count;
}

// The thread ids the program names ("thread [id]", "main thread [id]").
std::vector<std::string> namedThreads(const std::string& output) {
    std::vector<std::string> ids;
    const std::regex named("thread \\[([0-9]+)\\]");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), named); it != std::sregex_iterator();
         ++it) {
        ids.push_back((*it)[1]);
    }
    return ids;
}

TEST(DebugThreadsBacktrace, EveryThreadWritesItsBacktraceAndTheHandlersAllocateNothing) {
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.start(testkit::binary("common/debug/debug_threads_child")));
    ASSERT_TRUE(child.waitForOutput("ready, main thread [")) << child.output();
    const std::vector<std::string> threads = namedThreads(child.output());
    ASSERT_EQ(threads.size(), 5u) << child.output();
    // Also the threads of the sanitizer's run time, if any: the handler counts every task.
    const int tasks = countTasks(child.pid());
    ASSERT_GE(tasks, 5) << child.output();

    ASSERT_TRUE(child.signal(SIGUSR1));
    EXPECT_TRUE(child.waitForOutput("pid [" + std::to_string(child.pid()) + "] found " +
                                    std::to_string(tasks) + " threads, starting backtrace"))
        << child.output();
    for (const auto& tid : threads) {
        EXPECT_TRUE(child.waitForOutput("BTRC: [tid: " + tid + "] #0 ")) << tid << child.output();
    }
    EXPECT_EQ(child.stop(SIGTERM), 0) << child.output();
    EXPECT_EQ(child.output().find("Sanitizer"), std::string::npos) << child.output();
}

}  // namespace
