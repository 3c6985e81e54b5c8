// Server management of the broker: keys, checks, log lines and the server table.
#include "quorlane/RpcServiceBroker.h"
#include "quorlane/server/RpcInprocServer.h"
#include "quorlane/server/RpcTcpServer.h"
#include "quorlane/server/RpcUdpServer.h"
#include "quorlane/server/RpcUnixServer.h"
#include "quorlane/server/RpcWebSocketServer.h"

namespace quorlane {

using exceptions::RpcErrorCode;
using exceptions::RpcException;
using utility::RpcIPAddress;

namespace {

// One fixed key means the table can hold a single in-process server; a second add finds the entry
// and returns.
const char kInprocKey[] = "inproc://*/";

std::string networkKey(const char* scheme, const RpcIPAddress& address, uint16_t port) {
    return std::string(scheme) + "://" + address.toString() + ":" + std::to_string(port) + "/";
}

// Leaves only by throwing, so callers need no return after it.
void refuse() {
    throw RpcException(RpcErrorCode::E_BROKER_CANT_CREATE_SERVER_BAD_ARGS);
}

}  // namespace

// Holds m_serversMutex from the lookup until the entry is stored, so two threads adding the same
// key cannot both start a server. The factory and startServer run under this non-recursive mutex
// and must not call back into methods that lock it, such as getServer or removeServerById.
void RpcServiceBroker::addServerUnderKey(const std::string& key, const ServerFactory& create) {
    boost::lock_guard<boost::mutex> guard(m_serversMutex);
    // A duplicate is no error: the running server stays as it is, and the new options, event flag
    // or level are ignored.
    if (m_servers.count(key) != 0) {
        return;
    }
    // Needs the broker to be owned by a std::shared_ptr already.
    std::shared_ptr<RpcServiceBroker> self = shared_from_this();
    std::shared_ptr<boost::asio::io_service> ioService = getMinUsedIoService();
    // Without an io service the factory is not called; the null result then takes the same refusal
    // as a factory that returns null.
    std::shared_ptr<server::RpcServer> server = ioService ? create(self, ioService) : nullptr;
    if (!server) {
        refuse();
    }
    // Starting comes before storing, so if startServer throws, the table has no entry for this key
    // and the add can be tried again.
    server->startServer();
    m_servers[key] = server;
}

void RpcServiceBroker::addInprocServer() {
    logInfo("addInprocServer()");
    addServerUnderKey(kInprocKey, [](const std::shared_ptr<RpcServiceBroker>& self,
                                     const std::shared_ptr<boost::asio::io_service>& io) {
        return std::make_shared<server::RpcInprocServer>(self, io);
    });
}

void RpcServiceBroker::removeInprocServer() {
    logInfo("removeInprocServer()");
    removeServerById(kInprocKey);
}

void RpcServiceBroker::addTcpServer(const RpcIPAddress& address, uint16_t port,
                                    const RpcAdvancedTcpOptions& options) {
    logInfo("addTcpServer(address: " + address.toString() + ", port: " + std::to_string(port) +
            ", auth: " + std::to_string(options.authorisationLevel) + ")");
    // Checked after logging, so a refused call still leaves its log line.
    if (!address.isValid() || port == 0) {
        refuse();
    }
    // The lambda may capture the parameters by reference because addServerUnderKey calls it before
    // returning and does not keep it.
    addServerUnderKey(networkKey("tcp", address, port),
                      [&](const std::shared_ptr<RpcServiceBroker>& self,
                          const std::shared_ptr<boost::asio::io_service>& io) {
                          return std::make_shared<server::RpcTcpServer>(
                              self, io, options.eventsEnabled, options.authorisationLevel, address, port,
                              options.keepAliveIdle, options.keepAliveInterval, options.keepAliveProbes);
                      });
}

// Sets only level and events; the keep-alive values stay at the defaults of RpcAdvancedTcpOptions.
void RpcServiceBroker::addTcpServer(const RpcIPAddress& address, uint16_t port, bool events, int level) {
    RpcAdvancedTcpOptions options;
    options.authorisationLevel = level;
    options.eventsEnabled = events;
    addTcpServer(address, port, options);
}

void RpcServiceBroker::removeTcpServer(const RpcIPAddress& address, uint16_t port) {
    logInfo("removeTcpServer(address: " + address.toString() + ", port: " + std::to_string(port) + ")");
    // An invalid address is ignored here, whereas adding one throws. Port 0 needs no check, since
    // addTcpServer stores no such key and the lookup finds nothing.
    if (address.isValid()) {
        removeServerById(networkKey("tcp", address, port));
    }
}

void RpcServiceBroker::addWebSocketServer(const RpcIPAddress& address, uint16_t port, bool events,
                                          int level) {
    logInfo("addWebSocketServer(address: " + address.toString() + ", port: " + std::to_string(port) +
            ", auth: " + std::to_string(level) + ")");
    if (!address.isValid() || port == 0) {
        refuse();
    }
    addServerUnderKey(
        networkKey("ws", address, port), [&](const std::shared_ptr<RpcServiceBroker>& self,
                                             const std::shared_ptr<boost::asio::io_service>& io) {
            return std::make_shared<server::RpcWebSocketServer>(self, io, events, level, address, port);
        });
}

void RpcServiceBroker::removeWebSocketServer(const RpcIPAddress& address, uint16_t port) {
    logInfo("removeWebSocketServer(address: " + address.toString() + ", port: " + std::to_string(port) + ")");
    if (address.isValid()) {
        removeServerById(networkKey("ws", address, port));
    }
}

// Takes no event flag or level. The server is built without the io service, yet addServerUnderKey
// still refuses when the broker has none to give.
void RpcServiceBroker::addUdpServer(const RpcIPAddress& address, uint16_t port) {
    logInfo("addUdpServer(address: " + address.toString() + ", port: " + std::to_string(port) + ")");
    if (!address.isValid() || port == 0) {
        refuse();
    }
    addServerUnderKey(networkKey("udp", address, port), [&](const std::shared_ptr<RpcServiceBroker>& self,
                                                            const std::shared_ptr<boost::asio::io_service>&) {
        return std::make_shared<server::RpcUdpServer>(self, address, port);
    });
}

void RpcServiceBroker::removeUdpServer(const RpcIPAddress& address, uint16_t port) {
    logInfo("removeUdpServer(address: " + address.toString() + ", port: " + std::to_string(port) + ")");
    if (address.isValid()) {
        removeServerById(networkKey("udp", address, port));
    }
}

void RpcServiceBroker::addUnixDomainSocketServer(const std::string& name, bool events, int level) {
    logInfo("addUnixDomainSocketServer(socketname: " + name + ", auth: " + std::to_string(level) + ")");
    if (name.empty()) {
        refuse();
    }
    addServerUnderKey("unix://" + name, [&](const std::shared_ptr<RpcServiceBroker>& self,
                                            const std::shared_ptr<boost::asio::io_service>& io) {
        return std::make_shared<server::RpcUnixServer>(self, io, events, level, name);
    });
}

void RpcServiceBroker::removeUnixDomainSocketServer(const std::string& name) {
    logInfo("removeUnixDomainSocketServer(socketName: " + name + ")");
    if (!name.empty()) {
        removeServerById("unix://" + name);
    }
}

// Picks the add method by scheme. A tcp, ws or udp URI with port 0 matches no branch and ends in
// refuse(), as an unknown scheme does. For inproc and udp the events and level arguments have no
// effect.
void RpcServiceBroker::addServer(std::string text, bool events, int level) {
    utility::RpcUri uri(text);
    if (uri.scheme == "inproc") {
        addInprocServer();
    } else if (uri.scheme == "tcp" && uri.port != 0) {
        addTcpServer(RpcIPAddress(uri.host), uri.port, events, level);
    } else if (uri.scheme == "ws" && uri.port != 0) {
        addWebSocketServer(RpcIPAddress(uri.host), uri.port, events, level);
    } else if (uri.scheme == "udp" && uri.port != 0) {
        addUdpServer(RpcIPAddress(uri.host), uri.port);
    } else if (uri.scheme == "unix") {
        addUnixDomainSocketServer(uri.path, events, level);
    } else {
        refuse();
    }
}

// Mirrors addServer, except that an unknown scheme or a network URI with port 0 is silently
// ignored instead of throwing.
void RpcServiceBroker::removeServer(std::string text) {
    utility::RpcUri uri(text);
    if (uri.scheme == "inproc") {
        removeInprocServer();
    } else if (uri.scheme == "tcp" && uri.port != 0) {
        removeTcpServer(RpcIPAddress(uri.host), uri.port);
    } else if (uri.scheme == "ws" && uri.port != 0) {
        removeWebSocketServer(RpcIPAddress(uri.host), uri.port);
    } else if (uri.scheme == "udp" && uri.port != 0) {
        removeUdpServer(RpcIPAddress(uri.host), uri.port);
    } else if (uri.scheme == "unix") {
        removeUnixDomainSocketServer(uri.path);
    }
}

// An unknown key is a no-op, so removing twice is harmless.
void RpcServiceBroker::removeServerById(std::string key) {
    boost::lock_guard<boost::mutex> guard(m_serversMutex);
    auto it = m_servers.find(key);
    if (it == m_servers.end()) {
        return;
    }
    // Stopped while still in the table and under the mutex, so an add for the same key waits until
    // the old server has stopped and been erased.
    it->second->stopServer();
    m_servers.erase(it);
}

void RpcServiceBroker::removeAllServers() {
    logInfo("removeAllServers()");
    boost::lock_guard<boost::mutex> guard(m_serversMutex);
    // The entries are cleared after the loop because erasing inside it would invalidate the
    // iteration.
    for (auto& entry : m_servers) {
        entry.second->stopServer();
    }
    m_servers.clear();
}

// The key must match the stored text exactly, closing slash included for network servers. The
// caller shares ownership, so the object outlives a later removal, though it has been stopped by
// then.
std::shared_ptr<server::RpcServer> RpcServiceBroker::getServer(const std::string& key) {
    boost::lock_guard<boost::mutex> guard(m_serversMutex);
    auto it = m_servers.find(key);
    return it == m_servers.end() ? nullptr : it->second;
}

}  // namespace quorlane
