/*
 * Runs one framed connection from connect to close, mostly in io_service handlers. open() leads
 * through startConnectProcess and beginConnect to onConnect, while an accepted socket enters at
 * startReception; then onReceive and beginReceive alternate, cutting bytes into messages for the
 * listener. Sends go straight to the socket until it takes no more, then through the write queue
 * until onMessageWritten has drained it. Failures of an established connection meet in
 * onReadWriteError, which closes it and may schedule a reconnect. closeSocket raises m_generation,
 * and handlers compare the value they captured, so late ones do nothing.
 */
#pragma once
// Definitions of RpcStreamTransport; included by the .cpp of each instantiation.

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/socket_base.hpp>
#include <cerrno>
#include <cstring>

#include "quorlane/transport/RpcStreamTransport.h"

namespace quorlane {
namespace transport {

template <typename P>
RpcStreamTransport<P>::RpcStreamTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                                          const std::shared_ptr<protocol::RpcProtocol>& protocol,
                                          const utility::RpcUri& uri)
    : RpcTransport(ioService, protocol, uri, RpcTransportFlags::AUTO_RECONNECT, 0),
      m_state(kClosed),
      m_generation(0),
      m_timer(*ioService),
      m_timerActive(false),
      m_header(),
      m_rxPhase(0),
      m_received(0),
      m_expected(0),
      m_writing(false),
      m_ready(false),
      m_writeQueue(std::make_shared<Queue>()),
      m_retries(0),
      m_remainingRetries(0),
      m_interval(kDefaultInterval),
      m_closePending(false),
      m_closedForFullQueue(false) {}

// Starts connected and ready, so sends are accepted at once, but nothing is received until
// startReception. The retry counters stay 0 because their setter refuses a transport without
// AUTO_RECONNECT, so a lost connection is final.
template <typename P>
RpcStreamTransport<P>::RpcStreamTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                                          const std::shared_ptr<protocol::RpcProtocol>& protocol,
                                          const std::shared_ptr<Socket>& socket, const utility::RpcUri& uri,
                                          int32_t authorizationLevel)
    : RpcTransport(
          ioService, protocol, uri,
          RpcTransportFlags::SERVER_SIDE | RpcTransportFlags::SUBSCRIPTIONS | RpcTransportFlags::ACCEPTED,
          authorizationLevel),
      m_state(kConnected),
      m_socket(socket),
      m_generation(0),
      m_timer(*ioService),
      m_timerActive(false),
      m_header(),
      m_rxPhase(0),
      m_received(0),
      m_expected(0),
      m_writing(false),
      m_ready(true),
      m_writeQueue(std::make_shared<Queue>()),
      m_retries(0),
      m_remainingRetries(0),
      m_interval(kDefaultInterval),
      m_closePending(false),
      m_closedForFullQueue(false) {}

// Pending handlers hold a shared_ptr to the transport. A connected transport with a receive under
// way therefore stays alive, even if its users drop it, until the connection is closed.
template <typename P>
RpcStreamTransport<P>::~RpcStreamTransport() = default;

// Resolving, connecting and waiting to reconnect are all reported as CONNECTING. The caller must
// hold the state lock.
template <typename P>
RpcTransportState::type RpcStreamTransport<P>::publicState() const {
    switch (m_state) {
        case kClosed:
            return RpcTransportState::DISCONNECTED;
        case kConnected:
            return RpcTransportState::CONNECTED;
        default:
            return RpcTransportState::CONNECTING;
    }
}

template <typename P>
RpcTransportState::type RpcStreamTransport<P>::getState() {
    Lock lock(m_stateMutex);
    return publicState();
}

template <typename P>
void RpcStreamTransport<P>::notify(RpcTransportState::type state,
                                   RpcTransportStatusChangedFlags::type flags) {
    invokeTransportStatusChanged(self(), state, flags);
}

template <typename P>
void RpcStreamTransport<P>::requestTransportStatusUpdate(
    const std::shared_ptr<RpcTransportEventListener>& listener) {
    // The state is read and posted under one lock, so it cannot change between the two steps.
    Lock lock(m_stateMutex);
    if (listener) {
        postStatus(listener, self(), publicState(), RpcTransportStatusChangedFlags::NONE);
    }
}

template <typename P>
void RpcStreamTransport<P>::open() {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // Refills the retry budget even when an attempt is already running. With retries set to 3, a
    // closed transport makes the first attempt plus 3 more, 4 in all, before it reports
    // DISCONNECTED.
    if ((getFlags() & RpcTransportFlags::AUTO_RECONNECT) != 0) {
        m_remainingRetries = m_retries;
    }
    if (m_state == kClosed) {
        // Announced first, because startConnectProcess can fail at once and report DISCONNECTED
        // itself.
        notify(RpcTransportState::CONNECTING);
        startConnectProcess();
    }
}

template <typename P>
void RpcStreamTransport<P>::armConnectTimeout() {
    m_timerActive = true;
    m_timer.expires_from_now(boost::posix_time::milliseconds(kConnectTimeoutMs));
    auto me = self();
    uint32_t generation = m_generation;
    m_timer.async_wait([me, generation](const boost::system::error_code& error) {
        me->onConnectTimerExpired(error, generation);
    });
}

// Ends the attempt series at once, without using the remaining retries. There is no socket to
// close here, so the generation is raised directly to disarm handlers still pending.
template <typename P>
void RpcStreamTransport<P>::endWithoutAddress() {
    stopCurrentTimer();
    m_state = kClosed;
    ++m_generation;
    m_stateCondition.notify_all();
    notify(RpcTransportState::DISCONNECTED);
}

template <typename P>
void RpcStreamTransport<P>::beginConnect(const Endpoint& endpoint) {
    m_state = kConnecting;
    m_socket = std::make_shared<Socket>(*ioService);
    boost::system::error_code error;
    m_socket->open(endpoint.protocol(), error);
    // A local failure takes the same path as a refused connection, so it also uses up a retry.
    if (error || !setSocketOptions()) {
        onConnectFailed();
        return;
    }
    auto me = self();
    uint32_t generation = m_generation;
    m_socket->async_connect(
        endpoint, [me, generation](const boost::system::error_code& e) { me->onConnect(e, generation); });
}

// Applies the options in order and stops at the first failure. It also returns false when there is
// no socket; the caller then has to close the transport.
template <typename P>
bool RpcStreamTransport<P>::setSocketOptions() {
    if (!m_socket || !setProtocolSocketOptions(*m_socket)) {
        return false;
    }
    boost::system::error_code error;
    m_socket->set_option(boost::asio::socket_base::send_buffer_size(kSocketBufferSize), error);
    if (!error) {
        m_socket->set_option(boost::asio::socket_base::receive_buffer_size(kSocketBufferSize), error);
    }
    if (!error) {
        m_socket->non_blocking(true, error);
    }
    return !error;
}

template <typename P>
void RpcStreamTransport<P>::onConnect(const boost::system::error_code& error, uint32_t generation) {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // A close or time-out that came first has raised the generation, so this result belongs to an
    // abandoned socket.
    if (!m_socket || generation != m_generation) {
        return;
    }
    if (error) {
        onConnectFailed();
        return;
    }
    stopCurrentTimer();
    m_ready = true;
    m_received = 0;
    if ((getFlags() & RpcTransportFlags::AUTO_RECONNECT) != 0) {
        // A successful connect restores the full number of retries for the next loss.
        m_remainingRetries = m_retries;
    }
    m_state = kConnected;
    m_stateCondition.notify_all();
    notify(RpcTransportState::CONNECTED);
    m_rxPhase = 1;
    (void)beginReceive();  // a length prefix needs no room
}

// Needs both locks. With retries left, the public state stays CONNECTING and threads in
// waitForConnection keep waiting; otherwise they are woken and find the transport closed.
template <typename P>
void RpcStreamTransport<P>::onConnectFailed() {
    stopCurrentTimer();
    closeSocket();
    if (m_remainingRetries != 0) {
        startReconnectTimer();
        return;
    }
    notify(RpcTransportState::DISCONNECTED);
    m_stateCondition.notify_all();
}

template <typename P>
void RpcStreamTransport<P>::onConnectTimerExpired(const boost::system::error_code& error,
                                                  uint32_t generation) {
    if (error) {
        return;
    }
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // An expiry handler may already be queued without an error when onConnect stops the timer. The
    // generation is still the same then, so only m_timerActive keeps it from tearing down the new
    // connection.
    if (generation != m_generation || !m_timerActive) {
        return;
    }
    m_timerActive = false;
    if (m_state == kResolving) {
        cancelResolve();
    }
    onConnectFailed();
}

template <typename P>
void RpcStreamTransport<P>::startReconnectTimer() {
    // A count of -1 means unlimited retries: it is not decremented and stays non-zero for the
    // callers' checks. Callers close the old socket first, so the timer captures the new
    // generation.
    if (m_remainingRetries > 0) {
        --m_remainingRetries;
    }
    m_state = kWaitingToReconnect;
    m_timerActive = true;
    m_timer.expires_from_now(boost::posix_time::milliseconds(m_interval.load()));
    auto me = self();
    uint32_t generation = m_generation;
    m_timer.async_wait([me, generation](const boost::system::error_code& error) {
        me->onReconnectWaitTimerExpired(error, generation);
    });
}

template <typename P>
void RpcStreamTransport<P>::onReconnectWaitTimerExpired(const boost::system::error_code& error,
                                                        uint32_t generation) {
    if (error) {
        return;
    }
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // Ignores an expiry that was already queued when close() ended the wait.
    if (generation != m_generation || m_state != kWaitingToReconnect) {
        return;
    }
    m_timerActive = false;
    startConnectProcess();
}

template <typename P>
void RpcStreamTransport<P>::stopCurrentTimer() {
    if (m_timerActive) {
        boost::system::error_code ignored;
        m_timer.cancel(ignored);
        m_timerActive = false;
    }
}

// Must be called once a shared_ptr owns the transport, since beginReceive takes one from
// shared_from_this; the constructor could not do this.
template <typename P>
void RpcStreamTransport<P>::startReception() {
    Lock stateLock(m_stateMutex);
    if (setSocketOptions()) {
        m_rxPhase = 1;
        (void)beginReceive();  // a length prefix needs no room
        return;
    }
    Lock writeLock(m_writeMutex);
    onConnectFailed();
}

// Called under the state lock. m_rxPhase is 0 when not receiving, 1 in the length prefix and 2 in
// the body; m_received counts the bytes of the current part.
template <typename P>
bool RpcStreamTransport<P>::beginReceive() {
    auto me = self();
    uint32_t generation = m_generation;
    uint32_t rest = m_expected - m_received;
    // With 20000 bytes expected and 100 received, 19900 are missing, so the socket fills the
    // message directly. Once fewer than 16384 are missing, the staging buffer is used, and one
    // read can then also bring following messages.
    bool inPlace = m_rxPhase == 2 && rest >= kStagingSize;
    // Asks for room for at least one more byte, as an empty receive would make no progress.
    // Growing can replace the array, so the pointer into it is taken afterwards.
    if (inPlace && !growMessage(m_received + 1)) {
        return false;
    }
    boost::asio::mutable_buffers_1 buffer =
        inPlace ? boost::asio::buffer(
                      m_rxBuffer->data.get() + RpcMessageBuffer::kHeaderRoom + m_received,
                      std::min(rest, m_rxBuffer->capacity - RpcMessageBuffer::kHeaderRoom - m_received))
                : boost::asio::buffer(m_staging.get(), kStagingSize);
    // Staging is allocated on first use and then kept. The buffer above was built from a null
    // pointer in that case, so it is built again.
    if (!inPlace && !m_staging) {
        m_staging.reset(new uint8_t[kStagingSize]);
        buffer = boost::asio::buffer(m_staging.get(), kStagingSize);
    }
    m_socket->async_receive(buffer,
                            [me, generation, inPlace](const boost::system::error_code& error, size_t bytes) {
                                me->onReceive(error, bytes, generation, inPlace);
                            });
    return true;
}

template <typename P>
void RpcStreamTransport<P>::onReceive(const boost::system::error_code& error, size_t bytes,
                                      uint32_t generation, bool inPlace) {
    Lock stateLock(m_stateMutex);
    if (!m_socket || generation != m_generation || error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        m_rxPhase = 0;
        postReadWriteError(generation);
        return;
    }
    // Stays true for reads in place, which cannot run past the current body; takeBytes reports a
    // prefix over the limit or a refused growth.
    bool intact = true;
    if (inPlace) {
        m_received += static_cast<uint32_t>(bytes);
        if (m_received == m_expected) {
            completeMessage();
        }
    } else {
        intact = takeBytes(m_staging.get(), bytes);
    }
    // The next receive is under way before the listener sees these messages.
    if (!intact || !beginReceive()) {
        m_rxPhase = 0;
        // Messages completed by this same read are dropped as well, not delivered.
        m_arrived.clear();
        // Nothing reads into the message any more: what it drew goes back now, not at the close.
        m_rxBuffer.reset();
        m_arriving.release();
        noteMessageProgress();
        postReadWriteError(generation);
        return;
    }
    noteMessageProgress();
    deliverArrived(stateLock);
}

// A message counts as unfinished from the first byte of its prefix; a connection idle between two
// messages does not.
template <typename P>
void RpcStreamTransport<P>::noteMessageProgress() {
    m_arriving.noteProgress(m_rxPhase == 2 || (m_rxPhase == 1 && m_received > 0));
}

// Keeps its place in the members, so a message may be split anywhere. If a read ends after prefix
// bytes 00 00, m_received is 2 and the call returns; the next read brings 01 2C and m_expected
// becomes 300. One read may also complete several messages.
template <typename P>
bool RpcStreamTransport<P>::takeBytes(const uint8_t* data, size_t size) {
    while (size > 0) {
        if (m_rxPhase == 1) {
            size_t n = std::min<size_t>(4 - m_received, size);
            std::memcpy(m_header + m_received, data, n);
            m_received += static_cast<uint32_t>(n);
            data += n;
            size -= n;
            if (m_received < 4) {
                return true;
            }
            m_expected = (static_cast<uint32_t>(m_header[0]) << 24) |
                         (static_cast<uint32_t>(m_header[1]) << 16) |
                         (static_cast<uint32_t>(m_header[2]) << 8) | m_header[3];
            // Checked before any body buffer is made; a length of exactly 20 MiB is still
            // accepted.
            if (m_expected > kMaxBodyLength) {
                return false;
            }
            // Starts with the small part that needs no budget, so an announced length alone does
            // not reserve memory.
            m_rxBuffer = std::make_shared<RpcMessageBuffer>(std::min(m_expected, kFreeFrameBytes));
            m_received = 0;
            m_rxPhase = 2;
            // An empty body is completed here, because the loop may end now and the message would
            // otherwise wait for the next read.
            if (m_expected == 0) {
                completeMessage();
                continue;
            }
        }
        size_t n = std::min<size_t>(m_expected - m_received, size);
        if (!growMessage(m_received + static_cast<uint32_t>(n))) {
            return false;
        }
        std::memcpy(m_rxBuffer->data.get() + RpcMessageBuffer::kHeaderRoom + m_received, data, n);
        m_received += static_cast<uint32_t>(n);
        data += n;
        size -= n;
        if (m_received == m_expected) {
            completeMessage();
        }
    }
    return true;
}

// Sets the size only now, since the buffer was created for the first bytes and not for the whole
// body. Moving the buffer out leaves m_rxBuffer null, and the budget it drew is given back, as
// that covers only messages still arriving.
template <typename P>
void RpcStreamTransport<P>::completeMessage() {
    m_rxBuffer->size = m_expected + RpcMessageBuffer::kHeaderRoom;
    m_rxBuffer->position = RpcMessageBuffer::kHeaderRoom;
    m_arrived.push_back(std::move(m_rxBuffer));
    m_arriving.release();
    m_received = 0;
    m_rxPhase = 1;
}

// Without a listener the messages are discarded. The lock is released so that the listener may
// call close() or other methods that take it; with several io_service threads, another onReceive
// can run meanwhile.
template <typename P>
void RpcStreamTransport<P>::deliverArrived(Lock& stateLock) {
    if (m_arrived.empty()) {
        return;
    }
    std::shared_ptr<RpcTransportMessageListener> listener = getMessageListener();
    auto me = self();
    uint32_t generation = m_generation;
    // The list is taken out and its storage handed back afterwards: no allocation per message.
    std::vector<std::shared_ptr<RpcMessageBuffer>> arrived;
    arrived.swap(m_arrived);
    stateLock.unlock();
    for (size_t i = 0; i < arrived.size() && listener; ++i) {
        if (i > 0) {
            // A listener that closed the connection ends the delivery, as a close ends reception.
            Lock lock(m_stateMutex);
            if (generation != m_generation) {
                break;
            }
        }
        listener->messageReceived(me, me, arrived[i]);
    }
    // Releases the buffers outside the lock; only the emptied vector's storage is handed back, and
    // not if m_arrived holds messages again.
    arrived.clear();
    stateLock.lock();
    if (m_arrived.empty()) {
        m_arrived.swap(arrived);
    }
}

// Posts instead of calling, because onReadWriteError takes both locks and callers may already hold
// one of them.
template <typename P>
void RpcStreamTransport<P>::postReadWriteError(uint32_t generation) {
    auto me = self();
    ioService->post([me, generation] { me->onReadWriteError(generation); });
}

// For a 300-byte body, position is 316: the prefix becomes 00 00 01 2C and the frame is 304 bytes
// long. The element points into the buffer's array and also holds the buffer, which keeps the
// bytes alive but means that nobody may write to it until it is sent.
template <typename P>
RpcWriteQueueElement RpcStreamTransport<P>::prepareMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) {
    uint32_t body = buffer->position - RpcMessageBuffer::kHeaderRoom;
    buffer->size = buffer->position;
    uint8_t* prefix = buffer->data.get() + RpcMessageBuffer::kHeaderRoom - 4;
    prefix[0] = static_cast<uint8_t>(body >> 24);
    prefix[1] = static_cast<uint8_t>(body >> 16);
    prefix[2] = static_cast<uint8_t>(body >> 8);
    prefix[3] = static_cast<uint8_t>(body);
    RpcWriteQueueElement element;
    element.data = reinterpret_cast<const char*>(prefix);
    element.length = body + 4;
    element.buffer = buffer;
    return element;
}

template <typename P>
void RpcStreamTransport<P>::sendMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) {
    if (!buffer) {
        return;
    }
    sendPreparedMessage(prepareMessage(buffer));
}

template <typename P>
void RpcStreamTransport<P>::sendPreparedMessage(const RpcWriteQueueElement& prepared) {
    Lock writeLock(m_writeMutex);
    // After a shutdown that waits for queued writes, further messages are silently dropped.
    if (m_closePending) {
        return;
    }
    if (!m_socket || !m_socket->is_open() || !m_ready) {
        throw exceptions::RpcException(exceptions::RpcErrorCode::E_TRANSPORT_NOT_OPEN);
    }
    // A copy, since a partial send moves its start and length while the caller's frame must stay
    // usable.
    RpcWriteQueueElement element = prepared;
    // While a queued write is under way, a direct send could land in the middle of another frame,
    // so the frame has to join the queue.
    if (m_writing) {
        if (!m_writeQueue->admits(element.length)) {
            refuseForFullQueue(writeLock);
        }
        m_writeQueue->push_back(element);
        return;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which would
    // end the process by default.
    ssize_t n = ::send(m_socket->native_handle(), element.data, element.length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        int code = errno;
        m_ready = false;
        postReadWriteError(m_generation);
        writeLock.unlock();
        throw exceptions::RpcException(
            exceptions::RpcErrorCode::E_UNKOWN,
            boost::system::error_code(code, boost::system::system_category()).message());
    }
    // A full socket buffer or an interrupted call counts as 0 bytes sent, so the whole frame is
    // queued. If 100 of 304 bytes were taken, the other 204 are queued.
    uint32_t sent = n > 0 ? static_cast<uint32_t>(n) : 0;
    if (sent == element.length) {
        return;
    }
    element.data += sent;
    element.length -= sent;
    m_writeQueue->push_back(element);
    m_writing = true;
    startQueuedWrite(m_writeQueue);
}

template <typename P>
void RpcStreamTransport<P>::refuseForFullQueue(Lock& writeLock) {
    // Clearing m_ready makes later sends fail at once, before the posted handler has closed the
    // socket.
    m_ready = false;
    m_closedForFullQueue = true;
    postReadWriteError(m_generation);
    writeLock.unlock();
    throw RpcWriteQueue::fullError();
}

template <typename P>
bool RpcStreamTransport<P>::closedForFullWriteQueue() {
    Lock writeLock(m_writeMutex);
    // closeSocket does not clear this flag, so the reason can still be asked for after the close.
    return m_closedForFullQueue;
}

// Needs the write lock. Frames beyond the first 64 wait for the next round from onMessageWritten.
// The handler holds the queue because the array only points at bytes that the queued elements keep
// alive.
template <typename P>
void RpcStreamTransport<P>::startQueuedWrite(const std::shared_ptr<Queue>& queue) {
    RpcAsioConstBufferArray array;
    for (const auto& element : *queue) {
        if (array.count == RpcAsioConstBufferArray::kMaxBuffers) {
            break;
        }
        array.buffers[array.count++] = boost::asio::const_buffer(element.data, element.length);
    }
    auto me = self();
    uint32_t generation = m_generation;
    m_socket->async_send(array,
                         [me, generation, queue](const boost::system::error_code& error, size_t bytes) {
                             me->onMessageWritten(error, bytes, generation, queue);
                         });
}

template <typename P>
void RpcStreamTransport<P>::onMessageWritten(const boost::system::error_code& error, size_t bytes,
                                             uint32_t generation, const std::shared_ptr<Queue>& queue) {
    Lock writeLock(m_writeMutex);
    // The write lock is enough for this check, because closeSocket runs under both locks.
    if (!m_socket || generation != m_generation) {
        return;
    }
    if (error) {
        queue->clear();
        m_writing = false;
        m_ready = false;
        writeLock.unlock();
        postReadWriteError(generation);
        return;
    }
    // One write may take only part of the queued bytes; whatever is left goes out with the next
    // one.
    queue->consume(bytes);
    if (!queue->empty()) {
        startQueuedWrite(queue);
        return;
    }
    m_writing = false;
    // The last queued byte has been handed over, so a waiting shutdown can now close the
    // connection.
    if (m_closePending) {
        writeLock.unlock();
        postReadWriteError(generation);
    }
}

template <typename P>
void RpcStreamTransport<P>::onReadWriteError(uint32_t generation) {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // A read and a write failure may both post for one connection; the first closes it and raises
    // the generation, and the second stops here.
    if (!m_socket || generation != m_generation) {
        return;
    }
    closeSocket();
    int32_t remaining = m_remainingRetries;
    notify(RpcTransportState::DISCONNECTED, remaining != 0 ? RpcTransportStatusChangedFlags::RECONNECT_PENDING
                                                           : RpcTransportStatusChangedFlags::NONE);
    if (remaining != 0) {
        startReconnectTimer();
        notify(RpcTransportState::CONNECTING);
    }
}

// Needs both locks. It leaves the state closed, and callers that want to reconnect start the timer
// afterwards.
template <typename P>
void RpcStreamTransport<P>::closeSocket() {
    if (m_state == kClosed) {
        return;
    }
    // Replaced rather than cleared, because a pending write's handler still holds the old queue
    // and the bytes being sent.
    m_writeQueue = std::make_shared<Queue>();
    m_writing = false;
    m_rxPhase = 0;
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
        m_socket.reset();
    }
    // No receive writes into the message any more.
    m_rxBuffer.reset();
    m_arriving.release();
    noteMessageProgress();
    m_state = kClosed;
    m_closePending = false;
    ++m_generation;
}

// Ends a running attempt or reconnect wait too, whatever retries remain, and wakes
// waitForConnection, which then throws. On a closed transport it does nothing and sends no second
// notification.
template <typename P>
void RpcStreamTransport<P>::close() {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if (m_state == kClosed) {
        return;
    }
    stopCurrentTimer();
    if (m_state == kResolving) {
        cancelResolve();
    }
    closeSocket();
    m_stateCondition.notify_all();
    notify(RpcTransportState::DISCONNECTED);
}

template <typename P>
void RpcStreamTransport<P>::shutdown(int32_t linger) {
    // Setting the option changes the socket's state, which the receive side reads under the state lock.
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if (m_socket && m_socket->is_open()) {
        m_socket->set_option(boost::asio::socket_base::linger(true, linger));
    }
    if (m_writing) {
        m_closePending = true;
        return;
    }
    // close() takes both locks itself and the mutexes are not recursive, so they must be released
    // first.
    writeLock.unlock();
    stateLock.unlock();
    close();
}

template <typename P>
void RpcStreamTransport<P>::waitForConnection() {
    Lock stateLock(m_stateMutex);
    // The loop re-reads the state after each wake-up, as condition variables can wake without
    // cause. A wait for reconnection keeps the caller blocked.
    for (;;) {
        if (m_state == kConnected) {
            return;
        }
        if (m_state == kClosed) {
            throw exceptions::RpcException(exceptions::RpcErrorCode::E_TRANSPORT_CAN_NOT_CONNECT);
        }
        m_stateCondition.wait(stateLock);
    }
}

// The flags are fixed at construction, so no lock is needed.
template <typename P>
void RpcStreamTransport<P>::requireAutoReconnect() const {
    if ((getFlags() & RpcTransportFlags::AUTO_RECONNECT) == 0) {
        throw exceptions::RpcException(exceptions::RpcErrorCode::E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT);
    }
}

template <typename P>
int32_t RpcStreamTransport<P>::getAutoReconnectRetries() {
    requireAutoReconnect();
    Lock writeLock(m_writeMutex);
    return m_retries;
}

template <typename P>
int32_t RpcStreamTransport<P>::getAutoReconnectRemainingRetries() {
    requireAutoReconnect();
    Lock writeLock(m_writeMutex);
    return m_remainingRetries;
}

template <typename P>
void RpcStreamTransport<P>::setAutoReconnectRetries(int32_t retries) {
    requireAutoReconnect();
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // Any negative number is stored as -1, for unlimited retries.
    m_retries = retries < 0 ? -1 : retries;
    m_remainingRetries = m_retries;
    // On a closed transport this starts connecting by itself after one interval. The timer takes
    // the first retry, so a value of 3 gives 3 attempts here, one fewer than after open().
    if (m_retries != 0 && m_state == kClosed) {
        startReconnectTimer();
        notify(RpcTransportState::CONNECTING);
    }
}

template <typename P>
uint32_t RpcStreamTransport<P>::getAutoReconnectInterval() {
    requireAutoReconnect();
    return m_interval.load();
}

template <typename P>
void RpcStreamTransport<P>::setAutoReconnectInterval(uint32_t milliseconds) {
    requireAutoReconnect();
    // 100 ms is accepted and 99 refused. A new value applies from the next reconnect wait; a timer
    // already running keeps its old one.
    if (milliseconds < kMinInterval) {
        throw exceptions::RpcException(exceptions::RpcErrorCode::E_TRANSPORT_RECONNECT_INTERVAL_OUT_OF_RANGE);
    }
    m_interval = milliseconds;
}

}  // namespace transport
}  // namespace quorlane
