/*
 * Sets addresses, masks, the default route, interface flags and ARP entries on usb0 and wlan0 by
 * kernel ioctls. The set-up functions first check the texts they are given, then open a Session,
 * which owns one socket, sends the requests in order and skips the rest after a failure. Session
 * reaches the kernel only through the table in g_ops, so the same code either records its requests
 * or carries them out. That pointer is shared by all calls and has no lock, so it has to be chosen
 * before the first of them.
 */
#include "netcfg/src/Iface.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/OSW_debug.h"
#include "util/WlanCredentials.h"
#include "util/tarn_platform.h"

namespace {

// The kernel's IPv6 address request (linux/ipv6.h in6_ifreq).
struct In6Ifreq {
    in6_addr ifr6_addr;
    uint32_t ifr6_prefixlen;
    int ifr6_ifindex;
};

constexpr short kUpRunning = IFF_UP | IFF_RUNNING;

// The result only has to be non-negative for Session to go on; recordClose ignores it, so the
// process's real descriptor 0 is never closed.
int recordOpen(int family) {
    return family == AF_INET || family == AF_INET6 ? 0 : -1;
}
// The two reads are answered with fixed values, so that functions which read before they write run
// to their end; they are not recorded. With flags 0, bringUp then writes just IFF_UP and
// IFF_RUNNING.
int recordIoctl(int, unsigned long request, void* arg, const char* what) {
    if (request == SIOCGIFFLAGS) {
        static_cast<ifreq*>(arg)->ifr_flags = 0;
    } else if (request == SIOCGIFINDEX) {
        static_cast<ifreq*>(arg)->ifr_ifindex = 1;
    } else {
        tarn_platform_request("netif", what);
    }
    return 0;
}
void recordClose(int) {}

int systemOpen(int family) {
    return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}
int systemIoctl(int fd, unsigned long request, void* arg, const char*) {
    return ioctl(fd, request, arg);
}
void systemClose(int fd) {
    close(fd);
}

// Change it only while no Session is alive: a session closes its descriptor through the table
// installed at that moment, not the one that opened it.
const IfaceOps* g_ops = &iface_recordingOps;

// One socket for one function: issues requests until the first failure.
class Session {
public:
    explicit Session(int family) : m_fd(g_ops->open(family)) {}
    ~Session() {
        if (m_fd >= 0) {
            g_ops->close(m_fd);
        }
    }
    // A copy would close the same descriptor twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool ok() const { return m_fd >= 0 && m_result >= 0; }
    // A socket that did not open leaves m_result at 0, so that case needs its own -1.
    int result() const { return m_fd < 0 ? -1 : m_result; }

    void request(unsigned long req, void* arg, const std::string& what) {
        if (ok()) {
            m_result = g_ops->ioctl(m_fd, req, arg, what.c_str());
        }
    }
    // Issued when all went well so far; its own failure does not count.
    void optional(unsigned long req, void* arg, const std::string& what) {
        // The return value is dropped and m_result stays as it was, so the next request() still
        // runs.
        if (ok()) {
            g_ops->ioctl(m_fd, req, arg, what.c_str());
        }
    }
    // The address, netmask and peer address share one union in ifreq, so filling ifr_addr serves
    // all three requests. The parse is not checked here: callers pass constants or texts that
    // validAll accepted.
    void ifAddr(unsigned long req, const char* name, const char* reqName, const char* text) {
        ifreq ifr = makeIfreq(name);
        auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, text, &sin->sin_addr);
        request(req, &ifr, std::string(reqName) + " " + name + " " + text);
    }
    // SIOCGIFFLAGS (result ignored when asked), then up and running, SIOCSIFFLAGS.
    void bringUp(const char* name, bool ignoreGetResult) {
        // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and kept.
        // When a failed read is ignored, the zeroed flags from makeIfreq are the starting point.
        ifreq ifr = makeIfreq(name);
        if (ok()) {
            int r = g_ops->ioctl(m_fd, SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS");
            if (r < 0 && !ignoreGetResult) {
                m_result = r;
            }
        }
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | kUpRunning);
        request(SIOCSIFFLAGS, &ifr, std::string("SIOCSIFFLAGS ") + name + " up");
    }
    static ifreq makeIfreq(const char* name) {
        ifreq ifr{};
        // Cuts a name that is too long and still terminates it.
        std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
        return ifr;
    }

private:
    int m_fd;
    int m_result = 0;
};

bool validAll(std::initializer_list<const char*> texts) {
    for (const char* t : texts) {
        // Null entries pass, so that the optional ptp can stand in the list; a required text needs
        // its own null check in the caller.
        if (t != nullptr && !iface_validIpv4(t)) {
            OSW_ERROR("invalid IPv4 address [%s]", t);
            errno = EINVAL;
            return false;
        }
    }
    return true;
}

rtentry defaultRoute(char* device) {
    rtentry rt{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
    auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
    dst->sin_family = AF_INET;
    mask->sin_family = AF_INET;
    rt.rt_dev = device;
    return rt;
}

}  // namespace

const IfaceOps iface_recordingOps = {recordOpen, recordIoctl, recordClose};
const IfaceOps iface_systemOps = {systemOpen, systemIoctl, systemClose};

void iface_setOps(const IfaceOps* ops) {
    g_ops = ops != nullptr ? ops : &iface_recordingOps;
}

bool iface_validIpv4(const char* text) {
    in_addr a{};
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1;
}

int iface_wan_down() {
    Session s(AF_INET);
    ifreq ifr = Session::makeIfreq("usb0");
    s.request(SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS usb0");
    // Clears one bit and writes the others back as read; after a failed read the write is skipped.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    s.request(SIOCSIFFLAGS, &ifr, "SIOCSIFFLAGS usb0 down");
    return s.result();
}

int iface_ipv4_wan_setup(const char* ip, const char* mask, const char* gateway, const char* ptp) {
    if (ip == nullptr || mask == nullptr || gateway == nullptr || !validAll({ip, mask, gateway, ptp})) {
        errno = EINVAL;
        return -1;
    }
    Session s(AF_INET);
    // Drops the alias address that iface_ipv4_wan_setup_common may have set earlier.
    s.ifAddr(SIOCSIFADDR, "usb0:0", "SIOCSIFADDR", "0.0.0.0");
    s.ifAddr(SIOCSIFADDR, "usb0", "SIOCSIFADDR", ip);
    // Must follow the address, because the kernel picks a mask of its own whenever an address is
    // set.
    s.ifAddr(SIOCSIFNETMASK, "usb0", "SIOCSIFNETMASK", mask);
    if (ptp != nullptr) {
        s.ifAddr(SIOCSIFDSTADDR, "usb0", "SIOCSIFDSTADDR", ptp);
    }
    s.bringUp("usb0", true);
    char device[] = "usb0";
    // A repeated set-up: the old default route through usb0 goes first (none is fine).
    rtentry old = defaultRoute(device);
    // Left in place, an identical route would make SIOCADDRT below fail with EEXIST.
    s.optional(SIOCDELRT, &old, "SIOCDELRT default usb0");
    rtentry rt = defaultRoute(device);
    auto* gw = reinterpret_cast<sockaddr_in*>(&rt.rt_gateway);
    gw->sin_family = AF_INET;
    inet_pton(AF_INET, gateway, &gw->sin_addr);
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    // Comes after bringUp, since the kernel refuses a route through an interface that is down.
    s.request(SIOCADDRT, &rt, std::string("SIOCADDRT default via ") + gateway + " usb0");
    return s.result();
}

// Gives usb0 a second, fixed address on an alias. Call it after iface_ipv4_wan_setup, which clears
// that alias.
int iface_ipv4_wan_setup_common() {
    Session s(AF_INET);
    s.ifAddr(SIOCSIFADDR, "usb0:0", "SIOCSIFADDR", "192.168.1.149");
    s.ifAddr(SIOCSIFNETMASK, "usb0:0", "SIOCSIFNETMASK", "255.255.255.0");
    s.bringUp("usb0:0", false);
    return s.result();
}

int iface_ipv6_wan_setup(const char* address, const char* prefixLength, const char* gateway) {
    (void)prefixLength;
    if ((address != nullptr && *address != '\0') || (gateway != nullptr && *gateway != '\0')) {
        // Only the bring-up is used by this system.
        OSW_ERROR("IPv6 address or gateway on usb0 not supported");
        errno = EINVAL;
        return -1;
    }
    Session s(AF_INET6);
    // No request was made yet, so a negative result means that no IPv6 socket could be opened.
    // That counts as success here, unlike in iface_ipv6_wlan_setup.
    if (s.result() < 0) {
        return 0;
    }
    ifreq ifr = Session::makeIfreq("usb0");
    // The index itself is not used; a failed lookup keeps bringUp from doing anything.
    s.request(SIOCGIFINDEX, &ifr, "SIOCGIFINDEX usb0");
    s.bringUp("usb0", false);
    return s.result();
}

int iface_ipv4_wlan_setup(const char* ip, const char* mask) {
    if (ip == nullptr || mask == nullptr || !validAll({ip, mask})) {
        errno = EINVAL;
        return -1;
    }
    Session s(AF_INET);
    s.ifAddr(SIOCSIFADDR, "wlan0", "SIOCSIFADDR", ip);
    s.ifAddr(SIOCSIFNETMASK, "wlan0", "SIOCSIFNETMASK", mask);
    s.bringUp("wlan0", false);
    return s.result();
}

int iface_ipv6_wlan_setup(const char* address, const char* prefixLength) {
    In6Ifreq req{};
    char* end = nullptr;
    long prefix = prefixLength != nullptr ? std::strtol(prefixLength, &end, 10) : -1;
    // With a null prefixLength, end is null too, so the comparison is true and *end is not read.
    // "64" gives 64; "" has no digits, "64x" leaves a rest and "129" is out of range, so all three
    // are refused.
    if (address == nullptr || inet_pton(AF_INET6, address, &req.ifr6_addr) != 1 || end == prefixLength ||
        *end != '\0' || prefix < 0 || prefix > 128) {
        OSW_ERROR("invalid IPv6 address [%s/%s]", address != nullptr ? address : "",
                  prefixLength != nullptr ? prefixLength : "");
        errno = EINVAL;
        return -1;
    }
    Session s(AF_INET6);
    ifreq ifr = Session::makeIfreq("wlan0");
    s.request(SIOCGIFINDEX, &ifr, "SIOCGIFINDEX wlan0");
    req.ifr6_prefixlen = static_cast<uint32_t>(prefix);
    // The IPv6 request names its interface by index, not by name, so the lookup has to come first;
    // if it fails, the address request is skipped.
    req.ifr6_ifindex = ifr.ifr_ifindex;
    s.request(SIOCSIFADDR, &req, std::string("SIOCSIFADDR wlan0 ") + address + "/" + prefixLength);
    s.bringUp("wlan0", false);
    return s.result();
}

int iface_wlan_arp(const char* ip, const char* mac) {
    unsigned char hw[6];
    // The whole text, not only a prefix that sscanf can read.
    if (!validAll({ip}) || mac == nullptr || util::wlanMacProblem(mac) != nullptr ||
        std::sscanf(mac, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &hw[0], &hw[1], &hw[2], &hw[3], &hw[4], &hw[5]) !=
            6) {
        errno = EINVAL;
        return -1;
    }
    Session s(AF_INET);
    if (s.result() < 0) {
        return -1;
    }
    arpreq arp{};
    auto* pa = reinterpret_cast<sockaddr_in*>(&arp.arp_pa);
    pa->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &pa->sin_addr);
    arp.arp_ha.sa_family = ARPHRD_ETHER;
    std::memcpy(arp.arp_ha.sa_data, hw, sizeof(hw));
    // ATF_COM marks the entry as complete with its hardware address, ATF_PERM keeps it from
    // expiring.
    arp.arp_flags = ATF_COM | ATF_PERM;
    std::snprintf(arp.arp_dev, sizeof(arp.arp_dev), "%s", "wlan0");
    s.request(SIOCSARP, &arp, std::string("SIOCSARP wlan0 ") + ip + " " + mac);
    return s.result();
}
