// Interface functions through a scripted ioctl table: order, failure stop, address checks.
#include <gtest/gtest.h>
#include <net/route.h>
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "netcfg/src/Iface.h"
#include "netcfg/src/NetConfService.h"

namespace {

// Holds the text that goes with each ioctl request, in call order. Being global, it outlives a
// test, so SetUp and the address table clear it.
std::vector<std::string> g_requests;
// Prefix of the request texts that must fail. While it is empty, scriptIoctl lets every request
// succeed.
std::string g_failOn;

int scriptOpen(int) {
    // No real socket stands behind this number: scriptIoctl and scriptClose ignore the descriptor
    // they are given.
    return 3;
}
int scriptIoctl(int, unsigned long, void*, const char* what) {
    g_requests.push_back(what);
    return !g_failOn.empty() && std::string(what).rfind(g_failOn, 0) == 0 ? -1 : 0;
}
void scriptClose(int) {}
const IfaceOps kScript = {scriptOpen, scriptIoctl, scriptClose};

class IfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_requests.clear();
        g_failOn.clear();
        iface_setOps(&kScript);
    }
    // The table is set outside the fixture object, so it has to be taken out here, or later tests
    // would go on using the scripted one.
    void TearDown() override { iface_setOps(nullptr); }
};

TEST_F(IfaceTest, UnparsableAddressesReturnMinusOneAndTouchNothing) {
    struct Case {
        const char *ip, *mask, *gw, *ptp;
        int expected;
    } cases[] = {
        {"10.0.0.2", "255.255.255.0", "10.0.0.1", nullptr, 0},
        {"10.0.0.2", "255.255.255.0", "10.0.0.1", "10.0.0.9", 0},
        {"10.0.0.256", "255.255.255.0", "10.0.0.1", nullptr, -1},
        {"", "255.255.255.0", "10.0.0.1", nullptr, -1},
        {"10.0.0.2", "bad", "10.0.0.1", nullptr, -1},
        {"10.0.0.2", "255.255.255.0", "10.0.0", nullptr, -1},
        {"10.0.0.2", "255.255.255.0", "10.0.0.1", "x", -1},
        {"255.255.255.255", "255.255.255.255", "0.0.0.0", nullptr, 0},
        {" 10.0.0.2", "255.255.255.0", "10.0.0.1", nullptr, -1},
    };
    for (const auto& c : cases) {
        g_requests.clear();
        EXPECT_EQ(iface_ipv4_wan_setup(c.ip, c.mask, c.gw, c.ptp), c.expected) << c.ip << " " << c.mask;
        EXPECT_EQ(g_requests.empty(), c.expected < 0) << c.ip;
    }
    // The last table row is a refused one, so the list is empty at this point and the emptiness
    // check after the MAC loop speaks for these calls. A row expected to succeed, added at the end
    // of the table, would break that check.
    EXPECT_EQ(iface_ipv4_wlan_setup("192.168.220.300", "255.255.255.0"), -1);
    EXPECT_EQ(iface_ipv6_wlan_setup("fd00::zz", "64"), -1);
    EXPECT_EQ(iface_ipv6_wlan_setup("fd00::1", "129"), -1);
    // The whole MAC text counts, not the part sscanf reads.
    for (const char* mac : {"00:11:22", "02:11:22:33:44:55xyz", "02:11:22:33:44:55:66", "2:11:22:33:44:55",
                            " 02:11:22:33:44:55", "02:11:22:33:44:5", "0x2:11:22:33:44:55"}) {
        EXPECT_EQ(iface_wlan_arp("192.168.220.1", mac), -1) << mac;
    }
    EXPECT_TRUE(g_requests.empty());
    // The same IP with a well-formed MAC is accepted, which shows that the refusals above came
    // from the MAC text. Upper and lower case digits may be mixed.
    EXPECT_EQ(iface_wlan_arp("192.168.220.1", "02:aB:22:33:44:55"), 0);
}

TEST_F(IfaceTest, Ipv4SetUpOrderReplacesOldDefaultRoute) {
    ASSERT_EQ(iface_ipv4_wan_setup("10.0.0.2", "255.255.255.255", "10.0.0.1", "10.0.0.9"), 0);
    // The whole list is compared, so an extra, missing or moved request fails the test. The link
    // is raised before the routes because Linux refuses a route through an interface that is down,
    // and the old default route goes before the new one is added.
    std::vector<std::string> expected = {"SIOCSIFADDR usb0:0 0.0.0.0",
                                         "SIOCSIFADDR usb0 10.0.0.2",
                                         "SIOCSIFNETMASK usb0 255.255.255.255",
                                         "SIOCSIFDSTADDR usb0 10.0.0.9",
                                         "SIOCGIFFLAGS",
                                         "SIOCSIFFLAGS usb0 up",
                                         "SIOCDELRT default usb0",
                                         "SIOCADDRT default via 10.0.0.1 usb0"};
    EXPECT_EQ(g_requests, expected);
}

TEST_F(IfaceTest, FailingNetmaskStopsBeforeRouteAndAlias) {
    g_failOn = "SIOCSIFNETMASK";
    tarn::armi::IoService io;
    int result = 0;
    // The service's own path: the alias is not configured after a failure.
    struct NullAcceptor : tarn::armi::Acceptor {
        bool isOpen() override { return false; }
        void open() override {}
        void close() override {}
    } acceptor;
    NetConfService service(acceptor);
    // The callback has to run inside setUp: io is never run here, and result is read right after
    // the call. Since result starts at 0, a negative value also proves that the callback ran.
    service.setUp(NetConfInterface::IPv4, "10.0.0.2", "255.0.0.0", "10.0.0.1", "",
                  [&](int r, const tarn::armi::ErrorCode& ec) {
                      result = r;
                      EXPECT_FALSE(ec);
                  });
    EXPECT_LT(result, 0);
    EXPECT_EQ(g_requests.back(), "SIOCSIFNETMASK usb0 255.0.0.0");
    for (const auto& r : g_requests) {
        EXPECT_EQ(r.find("192.168.1.149"), std::string::npos);
    }
    service.setUp(NetConfInterface::NetProtocolType(2), "", "", "", "",
                  [&](int r, const tarn::armi::ErrorCode&) { result = r; });
    EXPECT_EQ(result, -1);
}

TEST_F(IfaceTest, EmptyMaskBecomesHostMaskAndAliasFollows) {
    struct NullAcceptor : tarn::armi::Acceptor {
        bool isOpen() override { return false; }
        void open() override {}
        void close() override {}
    } acceptor;
    NetConfService service(acceptor);
    int result = -5;
    service.setUp(NetConfInterface::IPv4, "10.0.0.2", "", "10.0.0.1", "",
                  [&](int r, const tarn::armi::ErrorCode&) { result = r; });
    EXPECT_EQ(result, 0);
    EXPECT_NE(std::find(g_requests.begin(), g_requests.end(), "SIOCSIFNETMASK usb0 255.255.255.255"),
              g_requests.end());
    // The last request raises usb0:0, so the alias is finished after the main address, whose own
    // requests come earlier in the list.
    EXPECT_EQ(g_requests.back(), "SIOCSIFFLAGS usb0:0 up");
    g_requests.clear();
    service.shutDown(NetConfInterface::IPv6, [](const tarn::armi::ErrorCode&) {});
    // Shutting down reads the flags and then writes them back with the interface down; addresses
    // and routes are not touched. The text of the read names usb0 here, while the one in the IPv4
    // set-up does not.
    std::vector<std::string> down = {"SIOCGIFFLAGS usb0", "SIOCSIFFLAGS usb0 down"};
    EXPECT_EQ(g_requests, down);
}

}  // namespace
