// A client built on Boost.Asio with boost::system::error_code calls the standalone-asio
// test server in another process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <type_traits>

#include "TestRoot.h"
#include "TestStub.h"

extern char** environ;

static_assert(std::is_same<tarn::armi::ErrorCode, boost::system::error_code>::value,
              "built in the Boost flavour");

namespace {

TEST(CrossFlavour, BoostClientCallsStandaloneService) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string program = testkit::binary("common/proxies/armi_test_server");
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char line[16] = {};
    ASSERT_GT(read(fds[0], line, sizeof(line) - 1), 0);
    ::close(fds[0]);

    {
        boost::asio::io_service io;
        armitest::TestProxy<8> proxy(io, "ArmiTest");
        ASSERT_TRUE(proxy.open());
        std::string echoed;
        boost::system::error_code failed;
        int answers = 0;
        proxy.echo("over boost", [&](const std::string& text, const boost::system::error_code& ec) {
            EXPECT_FALSE(ec);
            echoed = text;
            ++answers;
        });
        proxy.fail(EPROTO, [&](int32_t, const boost::system::error_code& ec) {
            failed = ec;
            ++answers;
        });
        while (answers < 2 && io.run_one() > 0) {
        }
        EXPECT_EQ(echoed, "over boost");
        EXPECT_EQ(failed.value(), EPROTO);
        EXPECT_EQ(&failed.category(), &boost::system::system_category());
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace
