#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/thread/mutex.hpp>
#include <list>
#include <memory>
#include <string>

#include "quorlane/server/RpcServer.h"
#include "quorlane/transport/RpcFrameBudget.h"
#include "quorlane/transport/RpcTransport.h"
#include "quorlane/utility/RpcSeamTimer.h"

namespace quorlane {
namespace server {

// Common part of the TCP and Unix-domain servers: one accept outstanding while running, one
// server-side Transport per accepted socket (broker as message listener, the server as event
// listener), connections dropped when they report DISCONNECTED, events by level and subscription.
// A failed accept is logged and accepting resumes after kAcceptRetryMs. What peers can make a
// server hold is bounded: at most kMaxConnections connections, at most kMaxConnectionsPerAddress
// of them from one IP address, kMaxUnfinishedFrameBytes in messages still arriving across them
// (kMaxUnfinishedFrameBytesPerAddress of it from one IP address), and kMaxMessageStallMs for a
// message to go without a byte.
template <typename Protocol, typename Transport>
class RpcStreamServer : public RpcServer,
                        public std::enable_shared_from_this<RpcStreamServer<Protocol, Transport>>,
                        public transport::RpcTransportEventListener {
public:
    using Socket = typename Protocol::socket;
    using Acceptor = typename Protocol::acceptor;
    static constexpr unsigned kAcceptRetryMs = 100;
    static constexpr int kBacklog = 128;
    // Connections served at once. When they are reached, a new IP connection takes the place of
    // the connection idle longest of the address that holds the most, if that address holds more
    // than the new one's would with it; otherwise the new one is refused. Among Unix-domain peers
    // the connection idle longest makes room. Only a decoded, valid message counts as activity,
    // not a frame. Either is logged.
    static constexpr size_t kMaxConnections = 64;
    // Connections of one IP peer address (TCP, WebSocket); one more is refused, with a log line, as
    // is a connection whose peer address cannot be read. Unix-domain peers all share one unnamed
    // address: only kMaxConnections bounds them.
    static constexpr size_t kMaxConnectionsPerAddress = 8;
    // Bytes that all connections together may hold in messages still arriving, beyond the first
    // bytes of each; a connection whose message cannot grow within it is closed, with a log line.
    static constexpr uint64_t kMaxUnfinishedFrameBytes = 32u * 1024u * 1024u;
    // The share of it that the connections of one IP peer address may hold; likewise closed.
    static constexpr uint64_t kMaxUnfinishedFrameBytesPerAddress = kMaxUnfinishedFrameBytes / 4;
    // A connection whose message still arriving has received no byte of it for so long (on the
    // time seam; WebSocket control frames and empty fragments are none) is closed, giving back
    // what the message drew on the budget, with a log line.
    static constexpr uint64_t kMaxMessageStallMs = 20000;

    ~RpcStreamServer() override;

    void startServer() override;
    // Stops accepting and closes every connection; the listening socket stays open.
    void stopServer() override;
    void dispatchEvent(int serviceId, int functionId, int target, int level, int sequenceId,
                       protocol::RpcBase* payload) override;
    void transportStatusChanged(std::shared_ptr<transport::RpcTransport> transport,
                                transport::RpcTransportState::type state,
                                transport::RpcTransportStatusChangedFlags::type flags) override;

    size_t getConnectionCount();
    // Bytes that the connections hold of the frame budget in messages still arriving.
    uint64_t getUnfinishedFrameBytes() const { return m_frameBudget->held(); }

protected:
    // tag: log source name; place: "port: N" or "path: P" as it appears in the log lines.
    RpcStreamServer(const std::shared_ptr<RpcServiceBroker>& broker,
                    const std::shared_ptr<boost::asio::io_service>& ioService, bool eventsEnabled,
                    int32_t authorisationLevel, const char* tag);

    // Socket options of an accepted connection (TCP keep-alive).
    virtual void configureAcceptedSocket(Socket&) {}
    // Called by stopServer after the accept is cancelled, under the mutex.
    virtual void onStopping() {}
    void info(const std::string& text) { log(logging::RpcLogLevel::LOG_INFO, m_tag, text); }
    void error(const std::string& text) { log(logging::RpcLogLevel::LOG_ERROR, m_tag, text); }

    bool m_eventsEnabled;
    int32_t m_authorisationLevel;
    std::shared_ptr<boost::asio::io_service> m_ioService;
    Acceptor m_acceptor;
    std::shared_ptr<protocol::RpcProtocol> m_protocol;
    std::string m_place;

private:
    void startAccept();
    void onAccept(const std::shared_ptr<Socket>& socket, const std::shared_ptr<boost::asio::io_service>& io,
                  const boost::system::error_code& error);
    void onRetryTimer(const boost::system::error_code& error);
    void closeConnections();
    // Under the mutex: connections from that address.
    size_t connectionsFrom(const std::string& peer) const;
    // Under the mutex: room for one more connection from peer, by dropping one if the limit is
    // reached (see kMaxConnections); false when the new one is to be refused.
    bool makeRoomForConnection(const std::string& peer);
    // Under the mutex: the frame budget that a new connection from peer draws on.
    std::shared_ptr<transport::RpcFrameBudget> frameBudgetFor(const std::string& peer) const;
    // Under the mutex: the next look at messages that have stalled, ms from now.
    void watchStalledMessages(uint64_t ms);
    void awaitStallTimer(unsigned generation);
    void onStallTimer(const boost::system::error_code& error, unsigned generation);
    // Under the mutex: closes the connections whose message has stalled; ms until the next may.
    uint64_t closeStalledMessages();
    static void drop(const std::shared_ptr<Transport>& connection);
    // The peer's IP address; empty for Unix-domain peers, which share one. error: it cannot be read.
    static std::string peerAddress(Socket& socket, boost::system::error_code& error);
    // ", peer: P" for an IP peer, else nothing.
    static std::string peerText(const std::string& peer);

    struct Connection {
        std::shared_ptr<Transport> transport;
        std::string peer;                                        // empty: not bounded per address
        std::shared_ptr<transport::RpcFrameBudget> frameBudget;  // the address's share, or the whole
    };

    const char* m_tag;
    std::list<Connection> m_connections;
    std::shared_ptr<transport::RpcFrameBudget> m_frameBudget;
    boost::mutex m_mutex;
    bool m_stopped;
    boost::asio::deadline_timer m_retryTimer;
    utility::RpcSeamTimer m_stallTimer;
    unsigned m_stallGeneration = 0;  // a wait of an earlier one ends unheeded
};

}  // namespace server
}  // namespace quorlane
