// Runs the demo pair as real processes below the test's private TARN_ROOT.
#include <gtest/gtest.h>

#include <string>

#include "testing/DaemonProcess.h"
#include "testing/TestRoot.h"

namespace {

TEST(DemoPair, ClientGetsItsRepliesAndBothExitCleanly) {
    // The client starts first and waits for the server to listen.
    testkit::DaemonProcess client;
    testkit::DaemonProcess server;
    ASSERT_TRUE(client.start(testkit::binary("demo/armi_demo_client"))) << client.output();
    ASSERT_TRUE(server.start(testkit::binary("demo/armi_demo_server"))) << server.output();

    EXPECT_EQ(client.waitExit(), 0) << client.output();
    EXPECT_EQ(server.waitExit(), 0) << server.output();
    std::string output = client.standardOutput();
    EXPECT_NE(output.find("DemoInterface::echo -> echo: hello\n"), std::string::npos) << output;
    EXPECT_NE(output.find("DemoInterface::echo -> echo: length-framed messages\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("(3006 characters)"), std::string::npos) << output;
    EXPECT_NE(output.find("DemoInterface::goodbye -> true\n"), std::string::npos) << output;
}

}  // namespace
