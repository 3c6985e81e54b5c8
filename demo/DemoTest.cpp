// Runs the demo pair as real processes below the test's private TARN_ROOT.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "TestRoot.h"

extern char** environ;

namespace {

pid_t spawn(const std::string& program) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0) << program;
    return pid;
}

// Exit status of a child, or -1 when it has not ended within the patience.
int waitFor(pid_t pid, std::chrono::seconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DemoPair, ClientGetsItsRepliesAndBothExitCleanly) {
    // The client starts first and waits for the server to listen.
    std::string command = testkit::binary("demo/armi_demo_client");
    FILE* client = popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pid_t server = spawn(testkit::binary("demo/armi_demo_server"));

    std::string output;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), client) != nullptr) {
        output += buf;
    }
    int clientStatus = pclose(client);
    EXPECT_EQ(waitFor(server, std::chrono::seconds(10)), 0);
    ASSERT_TRUE(WIFEXITED(clientStatus));
    EXPECT_EQ(WEXITSTATUS(clientStatus), 0) << output;
    EXPECT_NE(output.find("DemoInterface::echo -> echo: hello\n"), std::string::npos) << output;
    EXPECT_NE(output.find("DemoInterface::echo -> echo: length-framed messages\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("(3006 characters)"), std::string::npos) << output;
    EXPECT_NE(output.find("DemoInterface::goodbye -> true\n"), std::string::npos) << output;
}

}  // namespace
