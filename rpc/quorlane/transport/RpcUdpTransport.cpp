/*
 * Carries messages as single UDP datagrams, for clients and servers, unicast and multicast. The
 * role settles the direction: a unicast client sends and receives, a multicast client only
 * receives, a multicast server only sends to its group, and a unicast server receives and answers
 * each sender through an RpcUdpServerOutputTransport. Reception is a chain in which onReceive
 * starts the next receive before handing on the message. Where both locks are needed, the state
 * mutex is taken before the write mutex, and closing raises a generation number that turns late
 * handlers away.
 */
#include "quorlane/transport/RpcUdpTransport.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/transport/RpcMessageBuffer.h"

namespace quorlane {
namespace transport {

using boost::asio::ip::udp;
using exceptions::RpcErrorCode;
using exceptions::RpcException;

namespace {

constexpr int kSocketBufferSize = 65536;
constexpr uint32_t kRoom = RpcMessageBuffer::kHeaderRoom;

// Judged from the host as written in the URI, before any lookup; openClient decides again from the
// resolved endpoint.
int32_t clientFlags(const utility::RpcUri& uri) {
    utility::RpcIPAddress host(uri.host);
    return host.isMulticastAddress() ? RpcTransportFlags::MULTICAST : RpcTransportFlags::NONE;
}

int32_t serverFlags(const utility::RpcIPAddress& address) {
    return RpcTransportFlags::SERVER_SIDE |
           (address.isMulticastAddress() ? RpcTransportFlags::MULTICAST : RpcTransportFlags::NONE);
}

bool isMulticast(const boost::asio::ip::address& address) {
    return address.is_multicast();
}

std::string endpointText(const udp::endpoint& endpoint) {
    return "udp://" + endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Sends the datagram, waiting while the socket's send buffer is full.
void sendDatagram(udp::socket& socket, const RpcMessageBuffer& buffer, uint32_t length,
                  const udp::endpoint& endpoint, boost::system::error_code& error) {
    // The datagram marks its own length, so the first kRoom bytes of the buffer are left out.
    socket.send_to(boost::asio::buffer(buffer.data.get() + kRoom, length), endpoint, 0, error);
}

}  // namespace

RpcUdpTransport::RpcUdpTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                                 const std::shared_ptr<protocol::RpcProtocol>& protocol,
                                 const utility::RpcUri& uri)
    : RpcTransport(ioService, protocol, uri, clientFlags(uri), 0),
      m_generation(0),
      m_receiveEnabled(true),
      m_sendEnabled(true) {}

RpcUdpTransport::RpcUdpTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                                 const std::shared_ptr<protocol::RpcProtocol>& protocol,
                                 const utility::RpcUri& uri, const utility::RpcIPAddress& address)
    : RpcTransport(ioService, protocol, uri, serverFlags(address), 0),
      m_generation(0),
      m_address(address),
      m_receiveEnabled(true),
      m_sendEnabled(true) {}

RpcUdpTransport::~RpcUdpTransport() = default;

void RpcUdpTransport::notify(RpcTransportState::type state) {
    invokeTransportStatusChanged(shared_from_this(), state, RpcTransportStatusChangedFlags::NONE);
}

RpcTransportState::type RpcUdpTransport::getState() {
    Lock lock(m_stateMutex);
    return m_socket ? RpcTransportState::CONNECTED : RpcTransportState::DISCONNECTED;
}

void RpcUdpTransport::requestTransportStatusUpdate(
    const std::shared_ptr<RpcTransportEventListener>& listener) {
    // Posting under the state lock queues this report in its proper place among the changes that
    // open and close post.
    Lock lock(m_stateMutex);
    if (listener) {
        postStatus(listener, shared_from_this(),
                   m_socket ? RpcTransportState::CONNECTED : RpcTransportState::DISCONNECTED,
                   RpcTransportStatusChangedFlags::NONE);
    }
}

std::string RpcUdpTransport::getRemoteId() {
    Lock lock(m_stateMutex);
    return m_socket ? endpointText(m_remoteEndpoint) : std::string();
}

void RpcUdpTransport::waitForConnection() {
    Lock lock(m_stateMutex);
    if (!m_socket) {
        throw RpcException(RpcErrorCode::E_TRANSPORT_CAN_NOT_CONNECT);
    }
}

// Does nothing when already open. m_socket is set only after the lookup and the whole socket
// set-up have succeeded, so the other methods do not see a half-prepared socket.
void RpcUdpTransport::open() {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if (m_socket) {
        return;
    }
    if (uri.port == 0) {
        throw RpcException(RpcErrorCode::E_TRANSPORT_BAD_ARGS);
    }
    notify(RpcTransportState::CONNECTING);
    // Both flags are set again on every open, because openServer and openClient clear the one
    // their role does not use.
    m_receiveEnabled = true;
    m_sendEnabled = true;
    if (!isServerSide()) {
        resolveTarget();
    }
    auto socket = std::make_shared<udp::socket>(*ioService);
    RpcErrorCode::type failureCode = isServerSide() ? RpcErrorCode::E_BROKER_CANT_CREATE_SERVER_BAD_ARGS
                                                    : RpcErrorCode::E_TRANSPORT_CAN_NOT_CONNECT;
    try {
        if (isServerSide()) {
            openServer(*socket);
        } else {
            openClient(*socket);
        }
        socket->set_option(boost::asio::socket_base::send_buffer_size(kSocketBufferSize));
        socket->set_option(boost::asio::socket_base::receive_buffer_size(kSocketBufferSize));
    } catch (const boost::system::system_error& e) {
        boost::system::error_code ignored;
        socket->close(ignored);
        notify(RpcTransportState::DISCONNECTED);
        throw RpcException(failureCode, e.code().message());
    } catch (...) {
        // An RpcException from openServer ends up here. It has already posted DISCONNECTED, so
        // only the socket is left to close.
        boost::system::error_code ignored;
        socket->close(ignored);
        throw;
    }
    m_socket = socket;
    notify(RpcTransportState::CONNECTED);
    // Off for a multicast server, which only sends.
    if (m_receiveEnabled) {
        beginReceive();
    }
}

void RpcUdpTransport::openServer(udp::socket& socket) {
    if (!m_address.isValid()) {
        notify(RpcTransportState::DISCONNECTED);
        throw RpcException(RpcErrorCode::E_BROKER_CANT_CREATE_SERVER_BAD_ARGS);
    }
    boost::system::error_code error;
    boost::asio::ip::address address = boost::asio::ip::make_address(m_address.toString(), error);
    if (error) {
        notify(RpcTransportState::DISCONNECTED);
        throw RpcException(RpcErrorCode::E_BROKER_CANT_CREATE_SERVER_BAD_ARGS, error.message());
    }
    if (isMulticast(address)) {
        // The group itself is the destination for sendMessage. With no bind here, the system picks
        // the local port.
        m_remoteEndpoint = udp::endpoint(address, uri.port);
        socket.open(m_remoteEndpoint.protocol());
        socket.set_option(udp::socket::reuse_address(true));
        socket.set_option(boost::asio::ip::multicast::join_group(address));
        m_receiveEnabled = false;
        return;
    }
    socket.open(address.is_v6() ? udp::v6() : udp::v4());
    socket.bind(udp::endpoint(address, uri.port));
    // There is no single peer to send to, so sendMessage throws in this role; replies go through
    // sendTo, which does not look at this flag.
    m_sendEnabled = false;
}

void RpcUdpTransport::resolveTarget() {
    if (uri.host.empty()) {
        notify(RpcTransportState::DISCONNECTED);
        throw RpcException(RpcErrorCode::E_TRANSPORT_BAD_ARGS);
    }
    udp::resolver resolver(*ioService);
    boost::system::error_code error;
    udp::resolver::results_type results =
        resolver.resolve(uri.host, std::to_string(uri.port), udp::resolver::address_configured, error);
    if (error) {
        throw boost::system::system_error(error, "resolve");
    }
    if (results.empty()) {
        notify(RpcTransportState::DISCONNECTED);
        throw RpcException(RpcErrorCode::E_TRANSPORT_CAN_NOT_CONNECT, "Can not resolve target address");
    }
    // Only the first result is used; further addresses are not tried.
    m_remoteEndpoint = results.begin()->endpoint();
}

void RpcUdpTransport::openClient(udp::socket& socket) {
    boost::asio::ip::address target = m_remoteEndpoint.address();
    socket.open(m_remoteEndpoint.protocol());
    if (isMulticast(target)) {
        m_sendEnabled = false;
        // Lets several receivers on one host share the group's port. It has to be set before bind
        // to have an effect.
        socket.set_option(udp::socket::reuse_address(true));
        socket.bind(udp::endpoint(target.is_v6() ? udp::v6() : udp::v4(), uri.port));
        socket.set_option(boost::asio::ip::multicast::join_group(target));
        return;
    }
    // Port 0 lets the system choose a free local port, and the target answers to that one.
    socket.bind(udp::endpoint(target.is_v6() ? udp::v6() : udp::v4(), 0));
    // Connected: the kernel delivers only the target's datagrams, never a stranger's answers.
    socket.connect(m_remoteEndpoint);
}

// Needs an open socket and the state lock. Each receive gets a fresh buffer, because the previous
// one is handed to the listener. The handler holds the transport and the buffer, so both outlive
// the pending operation even if the transport is closed meanwhile.
void RpcUdpTransport::beginReceive() {
    m_rxBuffer = std::make_shared<RpcMessageBuffer>(kMaxDatagram);
    m_rxBuffer->size = kRoom;
    auto me = shared_from_this();
    uint32_t generation = m_generation;
    std::shared_ptr<RpcMessageBuffer> buffer = m_rxBuffer;
    m_socket->async_receive_from(
        boost::asio::buffer(buffer->data.get() + kRoom, kMaxDatagram), m_senderEndpoint,
        [me, generation, buffer](const boost::system::error_code& error, size_t bytes) {
            me->onReceive(error, bytes, generation);
        });
}

void RpcUdpTransport::onReceive(const boost::system::error_code& error, size_t bytes, uint32_t generation) {
    Lock stateLock(m_stateMutex);
    // Turns away handlers of a socket closed in the meantime, even if another has been opened
    // since. A receive started at generation 0, for instance, finds 1 here after a close.
    if (!m_socket || generation != m_generation) {
        return;
    }
    // A connected UDP socket can report an unreachable port, met by an earlier send, as one of
    // these two errors. The socket stays usable, so reception goes on; other errors lead to
    // closing it.
    if (error && error != boost::asio::error::connection_refused &&
        error != boost::asio::error::connection_reset) {
        // Closing also needs the write lock, so it is left to a handler of its own that takes both
        // locks in the usual order and checks the generation again.
        auto me = shared_from_this();
        ioService->post([me, generation] { me->onReadWriteError(generation); });
        return;
    }
    std::shared_ptr<RpcMessageBuffer> message = std::move(m_rxBuffer);
    // A datagram of 100 bytes gives size kRoom + 100, with position at kRoom, where the received
    // bytes begin.
    message->size = kRoom + static_cast<uint32_t>(bytes);
    message->position = kRoom;
    // Copied before beginReceive, since the next receive writes into m_senderEndpoint.
    udp::endpoint sender = m_senderEndpoint;
    beginReceive();
    if (error) {
        return;
    }
    std::shared_ptr<RpcTransportMessageListener> listener = getMessageListener();
    // Without a listener this datagram is dropped, but the next receive is already running.
    if (!listener) {
        return;
    }
    auto me = shared_from_this();
    std::shared_ptr<RpcBaseTransport> replyTo = me;
    if (isServerSide()) {
        // The reply path remembers the sender of this very datagram, so answers to different peers
        // do not mix.
        replyTo = std::make_shared<RpcUdpServerOutputTransport>(me, sender);
    }
    // Without the state lock, as the stream transports deliver: the broker takes its own locks,
    // which a thread opening a transport holds while it takes this one.
    stateLock.unlock();
    listener->messageReceived(me, replyTo, message);
}

void RpcUdpTransport::onReadWriteError(uint32_t generation) {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if (!m_socket || generation != m_generation) {
        return;
    }
    closeSocket();
    notify(RpcTransportState::DISCONNECTED);
}

// Callers hold both locks, since senders read m_socket under the write lock alone.
void RpcUdpTransport::closeSocket() {
    if (!m_socket) {
        return;
    }
    boost::system::error_code ignored;
    m_socket->close(ignored);
    m_socket.reset();
    // Handlers still pending carry the old number and are ignored, including the one that the
    // close itself aborts.
    ++m_generation;
}

void RpcUdpTransport::close() {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // Nothing is posted for a transport already closed, so a repeated close brings no second
    // DISCONNECTED.
    if (m_socket) {
        closeSocket();
        notify(RpcTransportState::DISCONNECTED);
    }
}

// Takes the write position as the end of the message and returns the bytes after the header room:
// position kRoom + 100 gives size kRoom + 100 and length 100. Exactly kMaxDatagram bytes still
// pass.
uint32_t RpcUdpTransport::datagramLength(RpcMessageBuffer& buffer) {
    buffer.size = buffer.position;
    uint32_t length = buffer.position - kRoom;
    if (length > kMaxDatagram) {
        throw RpcException(RpcErrorCode::E_TRANSPORT_MAX_MESSAGE_SIZE_EXCEEDED);
    }
    return length;
}

void RpcUdpTransport::sendMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) {
    if (!buffer) {
        return;
    }
    // The write lock is enough here: open and close change m_socket with it held, so the socket
    // cannot go away during the send.
    Lock writeLock(m_writeMutex);
    if (!m_sendEnabled) {
        throw RpcException(RpcErrorCode::E_TRANSPORT_INTERNAL_ERROR,
                           "Transport is not configured to send messages");
    }
    if (!m_socket) {
        throw RpcException(RpcErrorCode::E_TRANSPORT_NOT_OPEN);
    }
    uint32_t length = datagramLength(*buffer);
    boost::system::error_code error;
    sendDatagram(*m_socket, *buffer, length, m_remoteEndpoint, error);
    if (error) {
        throw RpcException(RpcErrorCode::E_TRANSPORT_INTERNAL_ERROR, "Error on socket.send_to()");
    }
}

// Reports failure by its result instead of throwing. When the socket is closed it returns false
// and leaves error untouched.
bool RpcUdpTransport::sendTo(const RpcMessageBuffer& buffer, const udp::endpoint& endpoint,
                             boost::system::error_code& error) {
    Lock writeLock(m_writeMutex);
    if (!m_socket) {
        return false;
    }
    // Relies on size, not position, so the caller must have set size through datagramLength first.
    sendDatagram(*m_socket, buffer, buffer.size - kRoom, endpoint, error);
    return !error;
}

RpcUdpServerOutputTransport::RpcUdpServerOutputTransport(const std::shared_ptr<RpcUdpTransport>& udpTransport,
                                                         const udp::endpoint& senderEndpoint)
    : RpcBaseTransport(udpTransport->getProtocol(), RpcTransportFlags::SERVER_SIDE, 0),
      m_udpTransport(udpTransport),
      m_senderEndpoint(senderEndpoint) {}

void RpcUdpServerOutputTransport::sendMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) {
    if (!buffer) {
        return;
    }
    // Called for its effects: it sets the size that sendTo reads, and throws if the reply is too
    // long for a datagram.
    RpcUdpTransport::datagramLength(*buffer);
    boost::system::error_code ignored;
    // The outcome is dropped, so a reply that cannot be sent, or that comes after the transport
    // was closed, is lost without an exception.
    m_udpTransport->sendTo(*buffer, m_senderEndpoint, ignored);
}

}  // namespace transport
}  // namespace quorlane
