// The data interface's address changes toward a network configuration service that answers
// slowly: one call at a time, the last change waiting, however fast the modem reports.
#include "nad/src/NetConfLink.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "testing/FakeService.h"
#include "testing/LoopThread.h"

namespace {

using namespace std::chrono_literals;

class NetConfLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Neither call is answered by itself, so a call stays outstanding until the test releases
        // it.
        netConf.on("setUp").never();
        netConf.on("shutDown").never();
        ASSERT_TRUE(proxy.open());
    }
    std::size_t calls() const { return netConf.count("setUp") + netConf.count("shutDown"); }
    // The count is the total since the start of the test, not since the last step. After it is
    // reached the loop runs 30 ms more, so that a surplus call is seen and fails the exact
    // comparison.
    bool settle(std::size_t count) {
        testkit::runUntil(
            io, [&] { return calls() >= count; }, 5s);
        testkit::runUntil(
            io, [] { return false; }, 30ms);
        return calls() == count;
    }

    // Members are destroyed in reverse order: the link goes before the proxy it refers to, and the
    // proxy before its io service.
    testkit::LoopThread peers;
    testkit::FakeService<NetConfInterface> netConf{peers};
    tarn::armi::IoService io;
    NetConfProxy proxy{io, "NetConf"};
    NetConfLink link{proxy};
};

TEST_F(NetConfLinkTest, ABurstOfAddressChangesKeepsOneCallOnTheWireAndPassesTheLast) {
    // With the last setUp below, 25 changes arrive while the first call is unanswered. The first
    // is on the wire, the last waits, and the 23 between them are never sent.
    for (int i = 0; i < 12; ++i) {
        link.setUp(NetConfInterface::IPv4, "10.0.0." + std::to_string(i), "255.0.0.0", "10.0.0.254", "");
        link.shutDown();
    }
    link.setUp(NetConfInterface::IPv4, "10.0.1.1", "255.255.255.0", "10.0.1.254", "");
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(std::get<1>(netConf.calls("setUp")[0].args<NetConfInterface::NetProtocolType, std::string>()),
              "10.0.0.0");

    // The answer frees the wire, and only then does the waiting change go out.
    ASSERT_TRUE(netConf.release("setUp", testkit::FakeReply::value(int32_t(0))));
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(netConf.count("setUp"), 2u);
    EXPECT_EQ(std::get<1>(netConf.calls("setUp")[1].args<NetConfInterface::NetProtocolType, std::string>()),
              "10.0.1.1");

    // The second setUp is still unanswered, so this change must wait for its release.
    link.shutDown();
    ASSERT_TRUE(netConf.release("setUp", testkit::FakeReply::value(int32_t(0))));
    ASSERT_TRUE(settle(3));
    EXPECT_EQ(netConf.count("shutDown"), 1u);
    ASSERT_TRUE(netConf.release("shutDown", testkit::FakeReply::done()));
    EXPECT_TRUE(settle(3));
}

// The service goes away between two changes: the next change is dropped, kelvane goes on.
TEST_F(NetConfLinkTest, AChangeAfterTheServiceWentAwayIsDroppedNotThrown) {
    link.setUp(NetConfInterface::IPv4, "10.0.0.1", "255.0.0.0", "10.0.0.254", "");
    ASSERT_TRUE(settle(1));
    ASSERT_TRUE(netConf.release("setUp", testkit::FakeReply::value(int32_t(0))));
    testkit::runUntil(
        io, [] { return false; }, 30ms);
    netConf.stop();
    // The proxy learns of the closed connection only while the loop runs, so the test waits for
    // that before making the next change.
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return !proxy.isOpen(); }, 5s));
    EXPECT_NO_THROW(link.setUp(NetConfInterface::IPv4, "10.0.0.2", "255.0.0.0", "10.0.0.254", ""));
    EXPECT_NO_THROW(link.shutDown());
}

}  // namespace
