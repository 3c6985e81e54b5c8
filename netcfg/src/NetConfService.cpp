/*
 * Turns requests to set up or shut down the usb0 uplink into calls of the interface functions. The
 * work is done synchronously: setUp and shutDown call their completion once, as their last step.
 * initialize() takes the interface down, so it carries no traffic until a setUp succeeds in
 * raising it.
 */
#include "netcfg/src/NetConfService.h"

#include <cerrno>
#include <cstring>

#include "debug/OSW_debug.h"
#include "netcfg/src/Iface.h"

bool NetConfService::initialize() {
    // The result is dropped on purpose of returning true: main throws on false, so a failure here
    // does not end the daemon.
    iface_wan_down();
    return true;
}

void NetConfService::setUp(NetProtocolType type, const std::string& ip, const std::string& mask,
                           const std::string& gateway, const std::string& ptp,
                           tarn::armi::Completion<int> done) {
    OSW_debugOut(0, "NetConfService::%s() ip:[%s], mask:[%s], gw:[%s], ptp:[%s]", "setUp", ip.c_str(),
                 mask.c_str(), gateway.c_str(), ptp.c_str());
    // Stays -1 for a type that is neither IPv4 nor IPv6.
    int result = -1;
    if (type == IPv4) {
        // An empty text would be refused as an invalid address, so a missing mask becomes a
        // single-host mask and a missing ptp becomes nullptr.
        const char* useMask = mask.empty() ? "255.255.255.255" : mask.c_str();
        result =
            iface_ipv4_wan_setup(ip.c_str(), useMask, gateway.c_str(), ptp.empty() ? nullptr : ptp.c_str());
        if (result < 0) {
            OSW_ERROR("iface_ipv4_setup failed: %s", std::strerror(errno));
        } else {
            OSW_debugOut(0, "%s() iface_ipv4_setup() IP, netmask, gateway set OK", "setUp");
            // Has to come second, because the call above clears usb0:0. If it fails, the client
            // gets an error although usb0 itself is configured.
            result = iface_ipv4_wan_setup_common();
            if (result < 0) {
                OSW_ERROR("iface_ipv4_setup_common failed: %s", std::strerror(errno));
            } else {
                OSW_debugOut(0, "%s() iface_ipv4_setup_common() OK", "setUp");
            }
        }
    } else if (type == IPv6) {
        // The caller's ip and gateway are not passed on; non-empty ones would be refused with
        // EINVAL.
        result = iface_ipv6_wan_setup("", "64", "");
        if (result < 0) {
            OSW_ERROR("iface_ipv6_setup failed: %s", std::strerror(errno));
        } else {
            OSW_debugOut(0, "%s() iface_ipv6_setup IPv6 (and gateway) set OK", "setUp");
        }
    }
    // Failures travel in result; the ErrorCode stays empty.
    done(result, tarn::armi::ErrorCode());
}

void NetConfService::shutDown(NetProtocolType type, tarn::armi::Completion<> done) {
    if (type == IPv4 || type == IPv6) {
        // Both protocols share usb0, so shutting down one also stops the other.
        iface_wan_down();
    }
    done(tarn::armi::ErrorCode());
}

void NetConfService::onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) {
    (void)t;
    OSW_debugOut(0, "%s() armi connection error: %s", "onConnectionError", ec.message().c_str());
}

void NetConfService::onConnected(tarn::armi::Transport& t) {
    (void)t;
    OSW_debugOut(0, "%s() client connected", "onConnected");
}

void NetConfService::onAcceptError(const tarn::armi::ErrorCode& ec) {
    OSW_debugOut(0, "%s() armi accept error: %s", "onAcceptError", ec.message().c_str());
}
