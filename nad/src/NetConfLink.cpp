/*
 * Turns address changes into asynchronous calls on the NetConfProxy. Both public methods build a
 * Change and give it to pass(), which parks it in m_next while a call runs or hands it to send().
 * The callback of that call ends in answered(), which clears m_busy and sends the parked change.
 */
#include "nad/src/NetConfLink.h"

#include <utility>

#include "debug/OSW_debug.h"

void NetConfLink::setUp(NetConfInterface::NetProtocolType protocol, const std::string& address,
                        const std::string& mask, const std::string& gateway, const std::string& ptp) {
    pass(Change{true, protocol, address, mask, gateway, ptp});
}

void NetConfLink::shutDown() {
    pass(Change{});
}

void NetConfLink::pass(Change change) {
    if (m_busy) {
        OSW_debugOut(0, "NetConfLink::%s() netcfg call under way - change waits", "pass");
        // Overwrites a change already waiting: setUp A, setUp B and shutDown during one call leave
        // just the shutDown to send.
        m_next = std::move(change);
        return;
    }
    if (!m_proxy.isOpen()) {
        // The service went away: the change is lost, not the program.
        OSW_ERROR("netcfg not connected - address change not passed on");
        return;
    }
    send(change);
}

void NetConfLink::send(const Change& change) {
    m_busy = true;
    // The callbacks test this weak_ptr before they touch a member, so an answer that comes after
    // the object is destroyed returns at once.
    std::weak_ptr<int> alive = m_alive;
    if (change.up) {
        m_proxy.setUp(change.protocol, change.address, change.mask, change.gateway, change.ptp,
                      [this, alive](int result, const tarn::armi::ErrorCode& ec) {
                          if (alive.expired()) {
                              return;
                          }
                          if (ec) {
                              OSW_ERROR("i/o error %s", ec.message().c_str());
                          } else {
                              OSW_debugOut(0, "NadAdapterService::%s() netcfg result: %d", "operator()",
                                           result);
                          }
                          answered(static_cast<bool>(ec));
                      });
        return;
    }
    m_proxy.shutDown(NetConfInterface::IPv4, [this, alive](const tarn::armi::ErrorCode& ec) {
        if (alive.expired()) {
            return;
        }
        if (ec) {
            OSW_ERROR("i/o error %s", ec.message().c_str());
        } else {
            OSW_debugOut(0, "NadAdapterService::%s() netcfg shutdown done", "operator()");
        }
        answered(static_cast<bool>(ec));
    });
}

void NetConfLink::answered(bool lost) {
    m_busy = false;
    if (!m_next) {
        return;
    }
    Change next = std::move(*m_next);
    // Emptied before send(), or the same change would go out again after the next answer.
    m_next.reset();
    // After an i/o error the waiting change still goes out if the proxy is open again.
    if (lost && !m_proxy.isOpen()) {
        OSW_ERROR("netcfg not connected - address change not passed on");
        return;
    }
    send(next);
}
