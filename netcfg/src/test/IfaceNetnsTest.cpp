// The interface functions with real ioctls, inside a private network namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "netcfg/src/Iface.h"
#include "netcfg/src/NetConfService.h"
#include "netcfg/src/test/Netns.h"

namespace {

using Strings = std::vector<std::string>;

// The service cannot be constructed without an acceptor. The tests call its methods directly, so
// this one never has to open.
struct NullAcceptor : tarn::armi::Acceptor {
    bool isOpen() override { return false; }
    void open() override {}
    void close() override {}
};

// Runs body in the namespace with the real ioctl table, or marks the test skipped.
void inNamespace(const std::function<void()>& body) {
    netns::runOrSkip([&] {
        iface_setOps(&iface_systemOps);
        body();
        // A failed ASSERT inside body returns from body only, so the table is still reset here
        // before the next test.
        iface_setOps(nullptr);
    });
}

int setUp(NetConfService& service, NetConfInterface::NetProtocolType type, const std::string& ip,
          const std::string& mask, const std::string& gateway, const std::string& ptp) {
    // Neither 0 nor the -1 expected for an unknown type, so a completion that was never called
    // shows up as a failed comparison. The lambda writes to this local, so the completion has to
    // run before setUp() returns.
    int result = -100;
    service.setUp(type, ip, mask, gateway, ptp, [&](int r, const tarn::armi::ErrorCode&) { result = r; });
    return result;
}

// Expected in addition to the requested address after each successful IPv4 set-up.
const std::string kAlias = "usb0:0 192.168.1.149/24";

TEST(IfaceNetns, Ipv4SetUpOutcomes) {
    struct Case {
        const char* name;
        const char *ip, *mask, *gateway, *ptp;
        // Describes the result code only. A set-up that fails late can leave an address behind, so
        // the expected addresses and routes are listed separately.
        bool ok;
        Strings addresses;
        Strings routes;
    } cases[] = {
        {"with peer",
         "10.0.0.2",
         "255.255.255.255",
         "10.0.0.9",
         "10.0.0.9",
         true,
         {"usb0 10.0.0.2 peer 10.0.0.9/32", kAlias},
         {"via 10.0.0.9 dev usb0"}},
        {"without peer",
         "10.0.0.2",
         "255.255.255.0",
         "10.0.0.1",
         "",
         true,
         {"usb0 10.0.0.2/24", kAlias},
         {"via 10.0.0.1 dev usb0"}},
        {"empty mask, peer as gateway",
         "10.1.0.2",
         "",
         "10.1.0.1",
         "10.1.0.1",
         true,
         {"usb0 10.1.0.2 peer 10.1.0.1/32", kAlias},
         {"via 10.1.0.1 dev usb0"}},
        // A host mask without a peer leaves the gateway off-link: no route, no alias.
        {"empty mask, gateway off-link", "10.1.0.2", "", "10.1.0.1", "", false, {"usb0 10.1.0.2/32"}, {}},
        {"unparsable gateway", "10.0.0.2", "255.255.255.0", "10.0.0.300", "", false, {}, {}},
    };
    inNamespace([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            NullAcceptor acceptor;
            NetConfService service(acceptor);
            // Only zero or non-zero is compared, so a case does not depend on which error code a
            // failure gives.
            EXPECT_EQ(setUp(service, NetConfInterface::IPv4, c.ip, c.mask, c.gateway, c.ptp) == 0, c.ok);
            EXPECT_EQ(netns::addresses("usb0"), c.addresses);
            EXPECT_EQ(netns::defaultRoutes(), c.routes);
            // The link is expected up just where an address is expected. The off-link gateway case
            // fails but leaves usb0 up with its address, while the unparsable gateway leaves the
            // interface untouched.
            EXPECT_EQ(netns::isUp("usb0"), !c.addresses.empty());
            // Back to a bare interface for the next case.
            netns::run("ip addr flush dev usb0");
            netns::run("ip link set usb0 down");
        }
    });
}

TEST(IfaceNetns, RepeatedSetUpKeepsAliasAndReplacesDefaultRoute) {
    inNamespace([&] {
        NullAcceptor acceptor;
        NetConfService service(acceptor);
        ASSERT_EQ(setUp(service, NetConfInterface::IPv4, "10.0.0.2", "255.255.255.0", "10.0.0.1", ""), 0);
        // Again without a shut-down, with a new address and gateway.
        ASSERT_EQ(setUp(service, NetConfInterface::IPv4, "10.2.0.2", "255.255.0.0", "10.2.0.1", ""), 0);
        EXPECT_EQ(netns::addresses("usb0"), (Strings{"usb0 10.2.0.2/16", kAlias}));
        EXPECT_EQ(netns::defaultRoutes(), Strings{"via 10.2.0.1 dev usb0"});
        // And once more with the same values.
        ASSERT_EQ(setUp(service, NetConfInterface::IPv4, "10.2.0.2", "255.255.0.0", "10.2.0.1", ""), 0);
        EXPECT_EQ(netns::addresses("usb0"), (Strings{"usb0 10.2.0.2/16", kAlias}));
        EXPECT_EQ(netns::defaultRoutes(), Strings{"via 10.2.0.1 dev usb0"});
    });
}

TEST(IfaceNetns, ShutDownTypesAndIpv6BringUp) {
    inNamespace([&] {
        NullAcceptor acceptor;
        NetConfService service(acceptor);
        // Another type touches nothing.
        EXPECT_EQ(
            setUp(service, NetConfInterface::NetProtocolType(2), "10.0.0.2", "255.255.255.0", "10.0.0.1", ""),
            -1);
        // usb0 starts down in the namespace, so this shows that the refused call did not bring it
        // up.
        EXPECT_FALSE(netns::isUp("usb0"));
        EXPECT_TRUE(netns::addresses("usb0").empty());
        // IPv6 only brings usb0 up: no address, no route.
        EXPECT_EQ(setUp(service, NetConfInterface::IPv6, "fd00::2", "", "fd00::1", ""), 0);
        EXPECT_TRUE(netns::isUp("usb0"));
        EXPECT_TRUE(netns::addresses("usb0").empty());
        EXPECT_TRUE(netns::addresses("usb0", "-6").empty());
        EXPECT_TRUE(netns::defaultRoutes().empty());

        // Makes the first pass of the loop set up an interface that is already configured, while
        // the second pass sets up after a shut-down.
        ASSERT_EQ(setUp(service, NetConfInterface::IPv4, "10.0.0.2", "255.255.255.0", "10.0.0.1", ""), 0);
        for (auto type : {NetConfInterface::IPv4, NetConfInterface::IPv6}) {
            ASSERT_EQ(setUp(service, NetConfInterface::IPv4, "10.0.0.2", "255.255.255.0", "10.0.0.1", ""), 0);
            ASSERT_TRUE(netns::isUp("usb0"));
            // The address was set as IPv4 in both passes, so this shows that either type takes the
            // link down.
            service.shutDown(type, [](const tarn::armi::ErrorCode&) {});
            EXPECT_FALSE(netns::isUp("usb0")) << type;
            // Addresses and alias stay; the kernel drops the route with the link.
            EXPECT_EQ(netns::addresses("usb0"), (Strings{"usb0 10.0.0.2/24", kAlias}));
            EXPECT_TRUE(netns::defaultRoutes().empty());
        }
        // Set-up after a shut-down works as the first one.
        ASSERT_EQ(setUp(service, NetConfInterface::IPv4, "10.0.0.3", "255.255.255.0", "10.0.0.1", ""), 0);
        EXPECT_EQ(netns::addresses("usb0"), (Strings{"usb0 10.0.0.3/24", kAlias}));
        EXPECT_EQ(netns::defaultRoutes(), Strings{"via 10.0.0.1 dev usb0"});
        // The link is up from the set-up just before, so the check that follows shows initialize()
        // really taking it down.
        EXPECT_TRUE(service.initialize());
        EXPECT_FALSE(netns::isUp("usb0"));
    });
}

TEST(IfaceNetns, WlanAddressesAndArpEntry) {
    inNamespace([&] {
        ASSERT_EQ(iface_ipv4_wlan_setup("192.168.220.10", "255.255.255.0"), 0);
        ASSERT_EQ(iface_ipv6_wlan_setup("fd00:1111:1111:0010::20", "64"), 0);
        ASSERT_EQ(iface_wlan_arp("192.168.220.1", "02:11:22:33:44:55"), 0);
        EXPECT_TRUE(netns::isUp("wlan0"));
        EXPECT_EQ(netns::addresses("wlan0"), Strings{"wlan0 192.168.220.10/24"});
        // The kernel's form of an IPv6 address drops leading zeros, so the group given as 0010
        // reads back as 10.
        EXPECT_EQ(netns::addresses("wlan0", "-6"), Strings{"wlan0 fd00:1111:1111:10::20/64"});
        // PERMANENT marks a static neighbour entry, which the kernel neither ages out nor replaces
        // by what it learns from the network.
        EXPECT_EQ(netns::neighbour("wlan0", "192.168.220.1"), "02:11:22:33:44:55 PERMANENT");
        // A new address replaces the old; the ARP entry follows a new MAC.
        ASSERT_EQ(iface_ipv4_wlan_setup("192.168.220.11", "255.255.0.0"), 0);
        // An all-zero MAC is written like any other address and does not remove the entry.
        ASSERT_EQ(iface_wlan_arp("192.168.220.1", "00:00:00:00:00:00"), 0);
        EXPECT_EQ(netns::addresses("wlan0"), Strings{"wlan0 192.168.220.11/16"});
        EXPECT_EQ(netns::neighbour("wlan0", "192.168.220.1"), "00:00:00:00:00:00 PERMANENT");
        // Missing interface: negative result with errno.
        EXPECT_EQ(netns::run("ip link del wlan0"), 0);
        EXPECT_LT(iface_ipv4_wlan_setup("192.168.220.10", "255.255.255.0"), 0);
        EXPECT_EQ(errno, ENODEV);
    });
}

}  // namespace
