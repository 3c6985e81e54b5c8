/*
 * Accepts stream connections for an RPC server, keeps them in m_connections and sends events to
 * them, for a protocol P and a transport class T. startServer begins a chain in which each handled
 * accept starts the next one, directly or through the retry timer, until stopServer sets
 * m_stopped. A connection leaves the list when it disconnects, stalls in mid-message, makes room
 * for another, or the server closes. m_mutex guards the list, the stopped flag and the timers;
 * helpers without a lock of their own expect the caller to hold it.
 */
#pragma once
// Definitions of RpcStreamServer; included by the .cpp of each instantiation.

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/lock_guard.hpp>
#include <map>
#include <type_traits>
#include <vector>

#include "quorlane/RpcServiceBroker.h"
#include "quorlane/exceptions/RpcException.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/server/RpcStreamServer.h"
#include "quorlane/transport/RpcMessageBuffer.h"
#include "quorlane/transport/RpcWriteQueue.h"
#include "util/tarn_time.h"

namespace quorlane {
namespace server {

// The server starts out stopped and without an open acceptor: the derived constructor has to open
// it and fill in uri and m_place before startServer is called. One protocol object and one overall
// frame budget serve all connections.
template <typename P, typename T>
RpcStreamServer<P, T>::RpcStreamServer(const std::shared_ptr<RpcServiceBroker>& broker,
                                       const std::shared_ptr<boost::asio::io_service>& ioService,
                                       bool eventsEnabled, int32_t authorisationLevel, const char* tag)
    : RpcServer(broker, utility::RpcUri()),
      m_eventsEnabled(eventsEnabled),
      m_authorisationLevel(authorisationLevel),
      m_ioService(ioService),
      m_acceptor(*ioService),
      m_protocol(std::make_shared<protocol::RpcBinaryProtocol>(0, 0)),
      m_tag(tag),
      m_frameBudget(std::make_shared<transport::RpcFrameBudget>(kMaxUnfinishedFrameBytes)),
      m_stopped(true),
      m_retryTimer(*ioService),
      m_stallTimer(*ioService) {}

// Pending accepts and timer waits hold a shared_ptr to the server, so it is not destroyed while
// one is outstanding. stopServer is what ends that chain; dropping the last outside reference to a
// running server does not.
template <typename P, typename T>
RpcStreamServer<P, T>::~RpcStreamServer() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_stopped = true;
    closeConnections();
}

// Needs the server to be owned by a shared_ptr already, because the handlers take
// shared_from_this; it therefore cannot be called from a constructor. A second call while running
// changes nothing, which keeps a single accept chain.
template <typename P, typename T>
void RpcStreamServer<P, T>::startServer() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (!m_stopped) {
        return;
    }
    m_stopped = false;
    startAccept();
    watchStalledMessages(kMaxMessageStallMs);
}

// Called with m_mutex held. That cannot deadlock with onAccept, since asio does not run a handler
// from inside the call that starts the operation.
template <typename P, typename T>
void RpcStreamServer<P, T>::startAccept() {
    // The connection's socket belongs to the I/O service its transport runs on, so that socket
    // completions, posts and timers of one connection share one thread. The socket keeps that
    // service alive.
    struct Owned {
        explicit Owned(const std::shared_ptr<boost::asio::io_service>& service)
            : io(service), socket(*service) {}
        // Declared before the socket so that it is destroyed after it: a socket must not outlive
        // its I/O service.
        std::shared_ptr<boost::asio::io_service> io;
        Socket socket;
    };
    std::shared_ptr<boost::asio::io_service> io;
    if (std::shared_ptr<RpcServiceBroker> owner = broker.lock()) {
        io = owner->getMinUsedIoService();
    }
    // Without a broker the accept still needs a service to run on, so it falls back to
    // m_ioService; io stays null and onAccept then builds no connection.
    auto owned = std::make_shared<Owned>(io ? io : m_ioService);
    // Points at the socket but shares ownership of the whole Owned object, so whoever holds the
    // socket also holds its I/O service.
    std::shared_ptr<Socket> socket(owned, &owned->socket);
    auto me = this->shared_from_this();
    m_acceptor.async_accept(*socket, [me, socket, io](const boost::system::error_code& error) {
        me->onAccept(socket, io, error);
    });
}

template <typename P, typename T>
void RpcStreamServer<P, T>::onAccept(const std::shared_ptr<Socket>& socket,
                                     const std::shared_ptr<boost::asio::io_service>& io,
                                     const boost::system::error_code& failure) {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    // Cancelling cannot recall a completion that is already queued, so the flag decides. The
    // accepted socket closes once its last reference goes with the handler.
    if (m_stopped) {
        return;
    }
    if (failure) {
        error("errorOnAccept(" + m_place + ", error: " + failure.message() + ")");
        // Keep serving: try again shortly (a full descriptor table clears up, a reset peer is gone).
        m_retryTimer.expires_from_now(boost::posix_time::milliseconds(kAcceptRetryMs));
        auto me = this->shared_from_this();
        m_retryTimer.async_wait([me](const boost::system::error_code& e) { me->onRetryTimer(e); });
        return;
    }
    std::shared_ptr<RpcServiceBroker> owner = broker.lock();
    // When the broker is gone the socket is simply let go, and the accept chain goes on.
    if (owner && io) {
        boost::system::error_code unreadable;
        const std::string peer = peerAddress(*socket, unreadable);
        std::string refusal;
        if (unreadable) {
            refusal = "refusedConnection(" + m_place + ", error: " + unreadable.message() + ")";
        } else if (!peer.empty() && connectionsFrom(peer) >= kMaxConnectionsPerAddress) {
            // makeRoomForConnection comes last because it may drop an existing client; that must
            // not happen for a newcomer refused for another reason.
            refusal = "refusedConnection(" + m_place + ", peer: " + peer +
                      ", limit: " + std::to_string(kMaxConnectionsPerAddress) + " connections per address)";
        } else if (!makeRoomForConnection(peer)) {
            refusal = "refusedConnection(" + m_place + peerText(peer) +
                      ", limit: " + std::to_string(kMaxConnections) + " connections)";
        }
        if (!refusal.empty()) {
            boost::system::error_code ignored;
            socket->close(ignored);
            error(refusal);
        } else {
            configureAcceptedSocket(*socket);
            auto connection = std::make_shared<T>(io, m_protocol, socket, uri, m_authorisationLevel);
            // Budget, listeners and list entry are all in place before startReception. Otherwise a
            // message could arrive with no listener, or a disconnect could find no entry to
            // remove. The budget is looked up before the push_back, so the search sees only the
            // connections already held by this address.
            std::shared_ptr<transport::RpcFrameBudget> budget = frameBudgetFor(peer);
            connection->setFrameBudget(budget);
            connection->addMessageListener(owner);
            connection->addEventListener(this->shared_from_this());
            m_connections.push_back(Connection{connection, peer, budget});
            connection->startReception();
            info("onAccept(" + m_place + ", clients: " + std::to_string(m_connections.size()) + ")");
        }
    }
    startAccept();
}

template <typename P, typename T>
void RpcStreamServer<P, T>::onRetryTimer(const boost::system::error_code& e) {
    // A cancelled wait arrives with an error, and one that was already queued at the stop finds
    // m_stopped set; neither starts a new accept.
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (!e && !m_stopped) {
        startAccept();
    }
}

template <typename P, typename T>
size_t RpcStreamServer<P, T>::connectionsFrom(const std::string& peer) const {
    return static_cast<size_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                             [&peer](const Connection& c) { return c.peer == peer; }));
}

// Returns true when there is a free place, if need be after dropping one connection; false leaves
// the list untouched.
template <typename P, typename T>
bool RpcStreamServer<P, T>::makeRoomForConnection(const std::string& peer) {
    if (m_connections.size() < kMaxConnections) {
        return true;
    }
    // Only the address that holds the most gives up a connection, and only to an address that
    // then holds fewer: no peer, on any number of addresses, drops a client that holds less than
    // it does. Unix-domain peers are all one address.
    std::map<std::string, size_t> held;
    size_t most = 0;
    for (const Connection& c : m_connections) {
        most = std::max(most, ++held[c.peer]);
    }
    // Example: the newcomer's address holds 2. If the largest holder has 3, then 3 <= 2 + 1 and
    // the newcomer is refused; if it has 4, one of those is dropped and both end up with 3. An
    // address not seen before counts as 0. An empty peer skips this test, so there the idlest
    // connection always gives way.
    if (!peer.empty() && most <= held[peer] + 1) {
        return false;
    }
    auto idlest = m_connections.end();
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        // Among the connections of the largest holders, the one with the oldest activity is
        // chosen; on a tie the earlier entry stays chosen.
        if (held[it->peer] == most && (idlest == m_connections.end() ||
                                       it->transport->lastActivity() < idlest->transport->lastActivity())) {
            idlest = it;
        }
    }
    drop(idlest->transport);
    // Copied because the erase below destroys the entry, and the log line still needs the address.
    std::string dropped = idlest->peer;
    m_connections.erase(idlest);
    error("droppedIdleConnection(" + m_place + peerText(dropped) +
          ", limit: " + std::to_string(kMaxConnections) + " connections)");
    return true;
}

// All connections of one address share a budget that itself draws on the server's, so opening more
// connections does not raise the address's share. The first connection creates it, and the list
// entries keep it findable for the next. Peers without an address draw on the server's budget
// directly.
template <typename P, typename T>
std::shared_ptr<transport::RpcFrameBudget> RpcStreamServer<P, T>::frameBudgetFor(
    const std::string& peer) const {
    if (peer.empty()) {
        return m_frameBudget;
    }
    for (const Connection& c : m_connections) {
        if (c.peer == peer) {
            return c.frameBudget;
        }
    }
    return std::make_shared<transport::RpcFrameBudget>(kMaxUnfinishedFrameBytesPerAddress, m_frameBudget);
}

// Sets a new deadline and a new generation, which turns any handler still queued for an earlier
// deadline into a no-op.
template <typename P, typename T>
void RpcStreamServer<P, T>::watchStalledMessages(uint64_t ms) {
    m_stallTimer.expireAfter(ms);
    awaitStallTimer(++m_stallGeneration);
}

template <typename P, typename T>
void RpcStreamServer<P, T>::awaitStallTimer(unsigned generation) {
    auto me = this->shared_from_this();
    m_stallTimer.asyncWait(
        [me, generation](const boost::system::error_code& e) { me->onStallTimer(e, generation); });
}

template <typename P, typename T>
void RpcStreamServer<P, T>::onStallTimer(const boost::system::error_code& e, unsigned generation) {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (e || m_stopped || generation != m_stallGeneration) {
        return;
    }
    // A wait may end before the deadline is reached. It is then resumed with the same generation
    // and deadline, without checking any connection.
    if (!m_stallTimer.expired()) {
        awaitStallTimer(generation);
        return;
    }
    watchStalledMessages(closeStalledMessages());
}

// Returns the time until the next check is due. With a limit of L ms and a connection quiet for L
// - 200, that is 200. With no message arriving it is the full L, which is soon enough, since a
// message that begins later cannot stall before then.
template <typename P, typename T>
uint64_t RpcStreamServer<P, T>::closeStalledMessages() {
    const uint64_t now = tarn_time_now_ms();
    uint64_t next = kMaxMessageStallMs;
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        uint64_t lastByte = it->transport->unfinishedMessageByteMs();
        // The receiving thread may store a newer time after now was read; the comparison keeps the
        // unsigned subtraction from wrapping to a huge value that would close a live connection.
        uint64_t quiet = lastByte != 0 && now > lastByte ? now - lastByte : 0;
        if (lastByte == 0 || quiet < kMaxMessageStallMs) {
            next = lastByte == 0 ? next : std::min(next, kMaxMessageStallMs - quiet);
            ++it;
            continue;
        }
        drop(it->transport);
        std::string peer = it->peer;
        it = m_connections.erase(it);
        error("stalledMessage(" + m_place + peerText(peer) +
              ", limit: " + std::to_string(kMaxMessageStallMs) + " ms, connection closed)");
    }
    return next;
}

// For protocols other than TCP the result is empty and the error code is left as the caller passed
// it. The branch is resolved at compile time because a Unix-domain endpoint has no address().
template <typename P, typename T>
std::string RpcStreamServer<P, T>::peerAddress(Socket& socket, boost::system::error_code& error) {
    if constexpr (std::is_same<P, boost::asio::ip::tcp>::value) {
        typename P::endpoint endpoint = socket.remote_endpoint(error);
        if (!error) {
            return endpoint.address().to_string();
        }
    }
    return std::string();
}

template <typename P, typename T>
std::string RpcStreamServer<P, T>::peerText(const std::string& peer) {
    return peer.empty() ? std::string() : ", peer: " + peer;
}

// Listeners go first, so that close() does not report back into transportStatusChanged. Callers
// hold m_mutex, which is not recursive, and that method would lock it again.
template <typename P, typename T>
void RpcStreamServer<P, T>::drop(const std::shared_ptr<T>& connection) {
    connection->removeMessageListener();
    connection->removeEventListeners();
    connection->close();
}

template <typename P, typename T>
void RpcStreamServer<P, T>::closeConnections() {
    for (auto& connection : m_connections) {
        drop(connection.transport);
    }
    m_connections.clear();
}

// The flag is set first, so handlers waiting for m_mutex see the stop as soon as they get it. The
// generation is raised because cancelling the timer does not recall a completion already queued.
// onStopping runs with m_mutex held, so an override must not call methods that lock it.
template <typename P, typename T>
void RpcStreamServer<P, T>::stopServer() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_stopped = true;
    boost::system::error_code ignored;
    m_retryTimer.cancel(ignored);
    ++m_stallGeneration;
    m_stallTimer.cancel();
    m_acceptor.cancel();
    onStopping();
    info("stopServer(" + m_place + ", clients: " + std::to_string(m_connections.size()) + ")");
    closeConnections();
    info("allConnectionsClosed(" + m_place + ")");
}

template <typename P, typename T>
void RpcStreamServer<P, T>::dispatchEvent(int serviceId, int functionId, int target, int level,
                                          int sequenceId, protocol::RpcBase* payload) {
    if (!m_eventsEnabled) {
        return;
    }
    // Receivers are collected under the lock but served after it is released: a send that ends in
    // a disconnect may lead to transportStatusChanged, which needs m_mutex. The shared_ptr copies
    // keep the transports alive meanwhile.
    std::vector<std::shared_ptr<T>> selected;
    selected.reserve(8);
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        for (const Connection& entry : m_connections) {
            const std::shared_ptr<T>& connection = entry.transport;
            if (connection->getAuthorizationLevel() < level) {
                continue;
            }
            // Target 0 goes to every connection with a sufficient level, without a look at
            // subscriptions. For other targets, a transport without subscription support ends the
            // whole dispatch before anything has been sent.
            if (target != 0) {
                transport::RpcSubscriptionSet* subscriptions = connection->getSubscriptions();
                if (subscriptions == nullptr) {
                    throw exceptions::RpcException(
                        exceptions::RpcErrorCode::E_TRANSPORT_DOES_NOT_SUPPORT_SUBSCRIPTIONS);
                }
                if (!subscriptions->contains(target)) {
                    continue;
                }
            }
            selected.push_back(connection);
        }
    }
    if (selected.empty()) {
        return;
    }
    // Encoded and framed once, and only when someone receives it; every selected connection is
    // handed the same prepared element.
    transport::RpcWriteQueueElement element =
        T::prepareMessage(encodeEvent(*m_protocol, serviceId, functionId, sequenceId, payload));
    for (const auto& connection : selected) {
        try {
            connection->sendPreparedMessage(element);
        } catch (const exceptions::RpcException&) {
            // This connection is going away; the others still get the event.
        }
    }
}

// Only disconnects matter here. The reasons for the close are read from the transport before its
// entry is erased, and the log lines are written after the lock is released. A transport no longer
// in the list yields just the final status line.
template <typename P, typename T>
void RpcStreamServer<P, T>::transportStatusChanged(std::shared_ptr<transport::RpcTransport> transport,
                                                   transport::RpcTransportState::type state,
                                                   transport::RpcTransportStatusChangedFlags::type) {
    if (state != transport::RpcTransportState::DISCONNECTED || broker.expired()) {
        return;
    }
    size_t count = 0;
    bool full = false;
    auto spent = transport::RpcFrameBudget::Refusal::kNone;
    std::string peer;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (it->transport == transport) {
                full = it->transport->closedForFullWriteQueue();
                spent = it->transport->frameBudgetRefusal();
                peer = it->peer;
                drop(it->transport);
                m_connections.erase(it);
                break;
            }
        }
        count = m_connections.size();
    }
    if (full) {
        error("writeQueueFull(" + m_place + ", limit: " +
              std::to_string(transport::RpcWriteQueue::kMaxQueuedBytes) + " bytes, connection closed)");
    }
    if (spent == transport::RpcFrameBudget::Refusal::kShareSpent) {
        error("frameBudgetSpent(" + m_place + peerText(peer) + ", limit: " +
              std::to_string(kMaxUnfinishedFrameBytesPerAddress) + " bytes per address, connection closed)");
    } else if (spent == transport::RpcFrameBudget::Refusal::kBudgetSpent) {
        error("frameBudgetSpent(" + m_place + ", limit: " + std::to_string(kMaxUnfinishedFrameBytes) +
              " bytes, connection closed)");
    }
    info("transportStatusChanged(state: " + std::to_string(state) + ", " + m_place +
         ", clients: " + std::to_string(count) + ")");
}

template <typename P, typename T>
size_t RpcStreamServer<P, T>::getConnectionCount() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_connections.size();
}

}  // namespace server
}  // namespace quorlane
