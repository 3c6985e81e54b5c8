// The modem data interface's addresses toward the network configuration service: one call at a
// time, in the order of the changes. Of the changes that come while a call is under way only the
// last waits, so a modem that reports its addresses faster than the service answers never fills
// the proxy's call queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "proxies/NetConfProxy.h"

class NetConfLink {
public:
    explicit NetConfLink(NetConfProxy& proxy) : m_proxy(proxy) {}

    void setUp(NetConfInterface::NetProtocolType protocol, const std::string& address,
               const std::string& mask, const std::string& gateway, const std::string& ptp);
    void shutDown();

private:
    struct Change {
        bool up = false;
        NetConfInterface::NetProtocolType protocol = NetConfInterface::IPv4;
        std::string address;
        std::string mask;
        std::string gateway;
        std::string ptp;
    };

    void pass(Change change);
    void send(const Change& change);
    // The running call answered (or lost with its connection): the waiting change goes out.
    void answered(bool lost);

    NetConfProxy& m_proxy;
    bool m_busy = false;
    std::optional<Change> m_next;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
