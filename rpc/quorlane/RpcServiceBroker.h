#pragma once

#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "quorlane/RpcCallContext.h"
#include "quorlane/locks/ILockable.h"
#include "quorlane/logging/RpcLogModule.h"
#include "quorlane/protocol/RpcBase.h"
#include "quorlane/protocol/RpcMessageHeader.h"
#include "quorlane/transport/RpcTransport.h"
#include "quorlane/utility/RpcIPAddress.h"
#include "quorlane/utility/RpcIoServicePool.h"
#include "quorlane/utility/RpcUri.h"

namespace quorlane {

class RpcAsyncResult;
class RpcClient;
class RpcServiceProcessor;
class RpcTransportBuilder;
namespace server {
class RpcServer;
}

// The per-process hub: I/O threads, local services by id, servers, shared client transports,
// pending calls by sequence id and event sources. Owned by std::shared_ptr; call shutdown()
// (not from one of its I/O threads) before dropping it.
class RpcServiceBroker : public transport::RpcTransportMessageListener,
                         public transport::RpcTransportEventListener,
                         public std::enable_shared_from_this<RpcServiceBroker> {
public:
    using ScheduleFunction = std::function<void(const std::function<void()>&)>;

    struct RpcAdvancedTcpOptions {
        int32_t flags = 14;  // not read
        int32_t authorisationLevel = 0;
        uint16_t keepAliveIdle = 0;
        uint16_t keepAliveInterval = 0;
        uint8_t keepAliveProbes = 0;
        bool eventsEnabled = false;
    };

    // Everything a scheduled handler run needs.
    struct ProcessRequestArgs {
        ProcessRequestArgs() = default;
        ProcessRequestArgs(ProcessRequestArgs&&) = default;
        ProcessRequestArgs(const ProcessRequestArgs&) = default;
        ~ProcessRequestArgs() = default;

        std::shared_ptr<RpcClient> client;
        std::shared_ptr<RpcServiceProcessor> processor;
        RpcHandlerFunction handler;
        protocol::RpcMessageHeader header;
        std::shared_ptr<transport::RpcTransport> transport;
        std::shared_ptr<transport::RpcBaseTransport> baseTransport;
        std::shared_ptr<transport::RpcMessageBuffer> buffer;
    };

    // Handlers, events and completions go through schedule; default lock: a recursive mutex.
    RpcServiceBroker(const ScheduleFunction& schedule, unsigned ioThreads, int threadPriority);
    // No schedule function; default lock as given (may be empty).
    RpcServiceBroker(unsigned ioThreads, const std::shared_ptr<locks::ILockable>& lock, int threadPriority);
    // Destroys tables and log module only; shutdown() stops servers and threads.
    ~RpcServiceBroker() override;
    RpcServiceBroker(const RpcServiceBroker&) = delete;
    RpcServiceBroker& operator=(const RpcServiceBroker&) = delete;

    const ScheduleFunction& getEventLoopScheduleFunction() const { return m_schedule; }
    void removeEventLoopScheduleFunction();
    const std::shared_ptr<locks::ILockable>& getDefaultLock() const { return m_defaultLock; }
    // Null after shutdown.
    std::shared_ptr<boost::asio::io_service> getDefaultIoService();
    std::shared_ptr<boost::asio::io_service> getMinUsedIoService();
    logging::RpcLogModule& getLogModule() { return m_logModule; }
    void changeWorkerThreadsPriority(int priority);

    // Caller holds the service-registry mutex (RpcServiceProcessor::registerService).
    int32_t generateServiceId();
    int32_t generateServiceId(int32_t id);
    int32_t generateSequenceId();
    int32_t generateSequenceIdAndInsertRequest(const std::shared_ptr<RpcAsyncResult>& result);
    // Erases the entry of the result's sequence id only when it holds this very result.
    void removeRequest(const std::shared_ptr<RpcAsyncResult>& result);
    // Completes every pending call (or those of one client) with E_OPERATION_CANCELED, posted.
    void cancelAllOutstandingRequests();
    void cancelAllOutstandingRequests(const std::shared_ptr<RpcClient>& client);
    // The number of calls awaiting their reply.
    size_t getPendingRequestCount();

    // The shared client transport of the URI's server id (created and opened on first use);
    // "inproc" gives the in-process server's transport. Empty when the scheme has none.
    std::shared_ptr<transport::RpcTransport> getClientTransport(utility::RpcUri& uri);
    // One use less of a shared client transport; closed and forgotten at zero.
    void decreaseTransportUsageCount(const std::shared_ptr<transport::RpcTransport>& transport);
    // Usage count of the shared client transport under that server id, 0 when there is none.
    int32_t getTransportUsageCount(const std::string& serverId);

    // Fails the pending calls of a transport that reports DISCONNECTED with E_TRANSPORT_CLOSED.
    void transportStatusChanged(std::shared_ptr<transport::RpcTransport> transport,
                                transport::RpcTransportState::type state,
                                transport::RpcTransportStatusChangedFlags::type flags) override;
    // Dispatch by message type: calls to processors, replies to pending calls, events to clients.
    void messageReceived(std::shared_ptr<transport::RpcTransport> transport,
                         std::shared_ptr<transport::RpcBaseTransport> baseTransport,
                         std::shared_ptr<transport::RpcMessageBuffer>& buffer) override;
    void processRequest(const ProcessRequestArgs& args);
    void logError(std::exception& e, const protocol::RpcMessageHeader& header,
                  const std::shared_ptr<transport::RpcMessageBuffer>& buffer);
    // Sends an event through every server; target 0 = every connection of sufficient level.
    void dispatchEvent(int serviceId, int functionId, int target, int level, protocol::RpcBase* payload);

    void addInprocServer();
    void removeInprocServer();
    void addTcpServer(const utility::RpcIPAddress& address, uint16_t port,
                      const RpcAdvancedTcpOptions& options);
    void addTcpServer(const utility::RpcIPAddress& address, uint16_t port, bool events, int level);
    void removeTcpServer(const utility::RpcIPAddress& address, uint16_t port);
    void addWebSocketServer(const utility::RpcIPAddress& address, uint16_t port, bool events, int level);
    void removeWebSocketServer(const utility::RpcIPAddress& address, uint16_t port);
    // Events off, level 0; a multicast address makes a server that only sends events to the group.
    void addUdpServer(const utility::RpcIPAddress& address, uint16_t port);
    void removeUdpServer(const utility::RpcIPAddress& address, uint16_t port);
    void addUnixDomainSocketServer(const std::string& name, bool events, int level);
    void removeUnixDomainSocketServer(const std::string& name);
    // "inproc", "tcp", "ws", "udp" and "unix" URIs; E_BROKER_CANT_CREATE_SERVER_BAD_ARGS otherwise.
    void addServer(std::string uri, bool events, int level);
    void removeServer(std::string uri);
    void removeServerById(std::string key);
    void removeAllServers();
    // The server under a key, or null.
    std::shared_ptr<server::RpcServer> getServer(const std::string& key);

    // Servers, logging, client transports, pending calls, I/O threads, schedule function; twice is harmless.
    void shutdown();

private:
    friend class RpcServiceProcessor;
    friend class RpcClient;
    friend class RpcTransportBuilder;

    using ServerFactory = std::function<std::shared_ptr<server::RpcServer>(
        const std::shared_ptr<RpcServiceBroker>&, const std::shared_ptr<boost::asio::io_service>&)>;
    void logInfo(const std::string& text);
    // Under the server-table mutex: construct and start unless the key exists.
    void addServerUnderKey(const std::string& key, const ServerFactory& create);
    // Posts a completion with error to every pending result selected, erasing it.
    void failRequests(const std::function<bool(const std::shared_ptr<RpcAsyncResult>&)>& select,
                      exceptions::RpcErrorCode::type code);
    // Runs the handler now or through the schedule function.
    void runHandler(ProcessRequestArgs&& args);
    // Runs the handler; once it returns, the message counts as activity of its connection.
    void handle(const ProcessRequestArgs& args);
    void dispatchCall(const protocol::RpcMessageHeader& header,
                      const std::shared_ptr<transport::RpcTransport>& transport,
                      const std::shared_ptr<transport::RpcBaseTransport>& baseTransport,
                      const std::shared_ptr<transport::RpcMessageBuffer>& buffer);
    void dispatchIncomingEvent(const protocol::RpcMessageHeader& header,
                               const std::shared_ptr<transport::RpcTransport>& transport,
                               const std::shared_ptr<transport::RpcBaseTransport>& baseTransport,
                               const std::shared_ptr<transport::RpcMessageBuffer>& buffer);
    void dispatchReply(const protocol::RpcMessageHeader& header,
                       const std::shared_ptr<transport::RpcTransport>& transport,
                       const std::shared_ptr<transport::RpcMessageBuffer>& buffer);

    std::unique_ptr<utility::RpcIoServicePool> m_pool;
    ScheduleFunction m_schedule;
    std::shared_ptr<locks::ILockable> m_defaultLock;
    int32_t m_nextServiceId;
    int32_t m_nextSequenceId;
    std::map<int32_t, std::weak_ptr<RpcServiceProcessor>> m_services;
    boost::mutex m_servicesMutex;
    std::map<std::string, std::weak_ptr<RpcClient>> m_eventSources;
    boost::mutex m_eventSourcesMutex;
    std::map<int32_t, std::shared_ptr<RpcAsyncResult>> m_pendingRequests;
    boost::mutex m_pendingMutex;
    std::map<std::string, std::shared_ptr<server::RpcServer>> m_servers;
    boost::mutex m_serversMutex;
    std::map<std::string, std::shared_ptr<transport::RpcTransport>> m_clientTransports;
    boost::mutex m_clientTransportsMutex;
    logging::RpcLogModule m_logModule;
};

}  // namespace quorlane
