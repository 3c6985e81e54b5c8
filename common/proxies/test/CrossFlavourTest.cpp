// A client built on Boost.Asio with boost::system::error_code calls the standalone-asio
// test server in another process.
#include <gtest/gtest.h>

#include <type_traits>

#include "proxies/test/TestServerProcess.h"
#include "proxies/test/TestStub.h"

// The callbacks below take boost::system::error_code, so a build in which ErrorCode is another
// type stops here and not in template errors further down.
static_assert(std::is_same<tarn::armi::ErrorCode, boost::system::error_code>::value,
              "built in the Boost flavour");

namespace {

TEST(CrossFlavour, BoostClientCallsStandaloneService) {
    armitest::TestServerProcess server;
    ASSERT_NO_FATAL_FAILURE(server.start());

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
        // The two answers may come in either order. run_one() returns 0 once io has no work left,
        // which ends the loop.
        while (answers < 2 && io.run_one() > 0) {
        }
        EXPECT_EQ(echoed, "over boost");
        EXPECT_EQ(failed.value(), EPROTO);
        // Error codes are equal only if their categories are the same object, so the number from
        // the wire must come back in Boost's own category.
        EXPECT_EQ(&failed.category(), &boost::system::system_category());
    }
}

}  // namespace
