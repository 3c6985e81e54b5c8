/*
 * Runs a WebSocket connection from connect or accept through the HTTP upgrade, framed traffic and
 * the closing handshake, with optional reconnection on the client side. Asynchronous handlers
 * drive m_state; each carries the generation it was started under and drops out if closeSocket()
 * has advanced it since. Received bytes pass through m_reader, whose actions handleAction() and
 * handleFrame() carry out. Sends try the socket directly and fall back to queues drained by
 * writeNextMessage(). Where both mutexes are needed, m_stateMutex is locked before m_writeMutex;
 * sendControlFrame() locks the write mutex itself, so its callers must not hold it.
 */
#include "quorlane/transport/RpcWebSocketTransport.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/utility/RpcHashUtils.h"
#include "quorlane/utility/RpcHttpHeader.h"
#include "quorlane/utility/RpcWebUtils.h"
#include "util/TimeScale.h"

namespace quorlane {
namespace transport {

using exceptions::RpcErrorCode;
using exceptions::RpcException;
using Reader = RpcWebSocketFrameReader;

const char* const RpcWebSocketTransport::WS_CLIENT_KEY = "cXVvcmxhbmUtY2xpZW50IQ==";
const char* const RpcWebSocketTransport::WS_MAGIC_STRING = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr long kServerHandshakeTimeoutMs = 20000;
constexpr long kCloseTimeoutMs = 5000;
constexpr long kPingIntervalMs = 60000;
constexpr int kSocketBufferSize = 65536;
// Upper bound for the whole HTTP header of either side, blank line included; a handshake with no
// blank line within this many bytes fails.
constexpr size_t kHandshakeLimit = 1024;

long scaledMs(long ms) {
    return static_cast<long>(util::scaled(std::chrono::milliseconds(ms)).count());
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The header's value, or null when absent.
const std::string* header(const std::map<std::string, std::string>& headers, const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

// The key is hashed as the text it arrived in, without base64-decoding it first. The 20 digest
// bytes become 28 base64 characters. The server sends this value and the client compares against
// it.
std::string acceptValue(const std::string& key) {
    uint8_t digest[20];
    utility::RpcHashUtils::computeSHA1Hash(key + RpcWebSocketTransport::WS_MAGIC_STRING, digest);
    return utility::RpcWebUtils::base64_encode(digest, sizeof digest);
}

void maskingKey(uint8_t key[4]) {
    size_t got = 0;
    // getrandom may be interrupted by a signal, in which case the loop tries again for the bytes
    // still needed.
    while (got < 4) {
        ssize_t n = ::getrandom(key + got, 4 - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            break;
        }
    }
}

// Writes the frame header for a payload of length bytes so that it ends at end; returns its size.
uint32_t writeFrameHeader(uint8_t* end, uint8_t first, uint64_t length, const uint8_t* mask) {
    // Room for the longest header: 2 fixed bytes, 8 length bytes and 4 key bytes. The caller needs
    // that much writable space before end, or less if its length and mask allow a shorter form. A
    // length of 300 unmasked gives first, 126, 01, 2C, so 4 bytes; 65536 masked takes all 14.
    uint8_t header[14];
    uint32_t n = 0;
    header[n++] = first;
    uint8_t maskBit = mask != nullptr ? 0x80 : 0;
    if (length <= 125) {
        header[n++] = static_cast<uint8_t>(maskBit | length);
    } else if (length <= 0xFFFF) {
        header[n++] = static_cast<uint8_t>(maskBit | 126);
        header[n++] = static_cast<uint8_t>(length >> 8);
        header[n++] = static_cast<uint8_t>(length);
    } else {
        header[n++] = static_cast<uint8_t>(maskBit | 127);
        for (int i = 7; i >= 0; --i) {
            header[n++] = static_cast<uint8_t>(length >> (8 * i));
        }
    }
    if (mask != nullptr) {
        std::memcpy(header + n, mask, 4);
        n += 4;
    }
    // The header is assembled apart and copied backwards from end because its size is known only
    // now; this way it touches the payload and both go out as one contiguous block.
    std::memcpy(end - n, header, n);
    return n;
}

void applyMask(uint8_t* payload, uint64_t length, const uint8_t* mask) {
    // Starts at key byte 0, so it must be given a whole payload in one call, not successive
    // pieces. Applying it twice with the same key restores the original bytes.
    for (uint64_t i = 0; i < length; ++i) {
        payload[i] ^= mask[i & 3];
    }
}

}  // namespace

RpcWebSocketTransport::WebSocketControlFrame RpcWebSocketTransport::WebSocketControlFrame::createCloseFrame(
    uint16_t code) {
    WebSocketControlFrame frame;
    frame.opcode = Reader::kClose;
    // The code travels big-endian: 1000 is 0x03E8 and becomes 03 E8.
    frame.data[0] = static_cast<uint8_t>(code >> 8);
    frame.data[1] = static_cast<uint8_t>(code);
    frame.length = 2;
    return frame;
}

RpcWebSocketTransport::RpcWebSocketTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                                             const std::shared_ptr<protocol::RpcProtocol>& protocol,
                                             const utility::RpcUri& uri)
    : RpcTransport(ioService, protocol, uri, RpcTransportFlags::AUTO_RECONNECT, 0),
      m_state(kClosed),
      m_generation(0),
      m_timer(*ioService),
      m_timerActive(false),
      m_pingTimer(*ioService),
      m_pingTimerActive(false),
      m_header(),
      m_rxPhase(0),
      m_reader(false, m_arriving),
      m_writing(false),
      m_ready(false),
      m_closeAfterControlFrame(false),
      m_closedForFullQueue(false),
      m_retries(0),
      m_remainingRetries(0),
      m_interval(kDefaultInterval) {}

// An accepted socket starts in kSendingRequest rather than kClosed. It therefore reports
// CONNECTING until the handshake ends, and closeSocket(), which does nothing in kClosed, can still
// release it. Retries stay 0 because this side lacks the AUTO_RECONNECT flag.
RpcWebSocketTransport::RpcWebSocketTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                                             const std::shared_ptr<protocol::RpcProtocol>& protocol,
                                             const std::shared_ptr<tcp::socket>& socket,
                                             const utility::RpcUri& uri, int32_t authorizationLevel)
    : RpcTransport(
          ioService, protocol, uri,
          RpcTransportFlags::SERVER_SIDE | RpcTransportFlags::SUBSCRIPTIONS | RpcTransportFlags::ACCEPTED,
          authorizationLevel),
      m_state(kSendingRequest),
      m_socket(socket),
      m_generation(0),
      m_timer(*ioService),
      m_timerActive(false),
      m_pingTimer(*ioService),
      m_pingTimerActive(false),
      m_header(),
      m_rxPhase(0),
      m_reader(true, m_arriving),
      m_writing(false),
      m_ready(false),
      m_closeAfterControlFrame(false),
      m_closedForFullQueue(false),
      m_retries(0),
      m_remainingRetries(0),
      m_interval(kDefaultInterval) {}

RpcWebSocketTransport::~RpcWebSocketTransport() = default;

RpcTransportState::type RpcWebSocketTransport::publicState() const {
    // A connection in its closing handshake still counts as connected until its socket is gone;
    // resolving, handshaking and waiting to reconnect all count as connecting.
    switch (m_state) {
        case kClosed:
            return RpcTransportState::DISCONNECTED;
        case kOpen:
        case kClosingLocal:
        case kClosingRemote:
            return RpcTransportState::CONNECTED;
        default:
            return RpcTransportState::CONNECTING;
    }
}

RpcTransportState::type RpcWebSocketTransport::getState() {
    Lock lock(m_stateMutex);
    return publicState();
}

void RpcWebSocketTransport::notify(RpcTransportState::type state,
                                   RpcTransportStatusChangedFlags::type flags) {
    invokeTransportStatusChanged(self(), state, flags);
}

void RpcWebSocketTransport::requestTransportStatusUpdate(
    const std::shared_ptr<RpcTransportEventListener>& listener) {
    Lock lock(m_stateMutex);
    if (listener) {
        // The status is posted while the state lock is held, so the state it reports cannot change
        // between being read and being queued.
        postStatus(listener, self(), publicState(), RpcTransportStatusChangedFlags::NONE);
    }
}

std::string RpcWebSocketTransport::getRemoteId() {
    Lock lock(m_stateMutex);
    // Closing connections yield an empty id too, although getState() still calls them connected.
    if (m_state != kOpen || !m_socket) {
        return std::string();
    }
    boost::system::error_code error;
    tcp::endpoint peer = m_socket->remote_endpoint(error);
    if (error) {
        return std::string();
    }
    return "ws://" + peer.address().to_string() + ":" + std::to_string(peer.port());
}

// ---- connection set-up ----

void RpcWebSocketTransport::open() {
    // Calling this while an attempt is running or a reconnection is pending just refills the retry
    // count. During a closing handshake it does not wait for the peer: the old socket is dropped,
    // DISCONNECTED is reported, and a new attempt begins.
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if ((getFlags() & RpcTransportFlags::AUTO_RECONNECT) != 0) {
        m_remainingRetries = m_retries;
    }
    if (m_state != kClosed && m_state != kClosingLocal && m_state != kClosingRemote) {
        return;
    }
    if (m_state != kClosed) {
        closeSocket();
        notify(RpcTransportState::DISCONNECTED);
    }
    notify(RpcTransportState::CONNECTING);
    startConnectProcess();
}

void RpcWebSocketTransport::armTimer(long milliseconds,
                                     void (RpcWebSocketTransport::*handler)(const boost::system::error_code&,
                                                                            uint32_t)) {
    // One timer serves connect, handshake, close and reconnect deadlines, so arming it replaces
    // whatever wait was pending; the replaced handler gets an error and returns. The captured
    // pointer keeps the transport alive until the handler has run. Both locks are expected to be
    // held when a state change goes with it.
    m_timerActive = true;
    m_timer.expires_from_now(boost::posix_time::milliseconds(milliseconds));
    auto me = self();
    uint32_t generation = m_generation;
    m_timer.async_wait([me, generation, handler](const boost::system::error_code& error) {
        ((*me).*handler)(error, generation);
    });
}

void RpcWebSocketTransport::startConnectProcess() {
    boost::system::error_code parseError;
    boost::asio::ip::address address = boost::asio::ip::make_address(uri.host, parseError);
    // Armed before resolving, so the single deadline spans name lookup, TCP connect and the
    // upgrade response together.
    armTimer(scaledMs(kConnectTimeoutMs), &RpcWebSocketTransport::onConnectTimerExpired);
    if (!parseError) {
        beginConnect(tcp::endpoint(address, uri.port));
        return;
    }
    m_state = kResolving;
    // Reached when the host is not a literal address. A missing host or port would fail
    // identically on every attempt, so this ends in kClosed without going through
    // onConnectFailed() and its retries. Waiters are woken so that waitForConnection() can throw.
    if (uri.host.empty() || uri.port == 0) {
        stopCurrentTimer();
        m_state = kClosed;
        ++m_generation;
        m_stateCondition.notify_all();
        notify(RpcTransportState::DISCONNECTED);
        return;
    }
    m_resolver = std::make_shared<tcp::resolver>(*ioService);
    auto me = self();
    uint32_t generation = m_generation;
    m_resolver->async_resolve(
        uri.host, std::to_string(uri.port), tcp::resolver::address_configured,
        [me, generation](const boost::system::error_code& error, const tcp::resolver::results_type& results) {
            me->onResolveDns(error, results, generation);
        });
}

void RpcWebSocketTransport::onResolveDns(const boost::system::error_code& error,
                                         const tcp::resolver::results_type& results, uint32_t generation) {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if (generation != m_generation || error == boost::asio::error::operation_aborted) {
        return;
    }
    m_resolver.reset();
    if (error || results.empty()) {
        onConnectFailed();
        return;
    }
    // Only the first resolved endpoint is tried; a retry resolves the name again.
    beginConnect(results.begin()->endpoint());
}

bool RpcWebSocketTransport::setSocketOptions() {
    if (!m_socket) {
        return false;
    }
    boost::system::error_code error;
    // Each option is set only if the previous ones succeeded, so error holds the first failure at
    // the end. The client calls this between opening and connecting the socket, the server on the
    // accepted one.
    m_socket->set_option(tcp::no_delay(true), error);
    if (!error) {
        m_socket->set_option(boost::asio::socket_base::send_buffer_size(kSocketBufferSize), error);
    }
    if (!error) {
        m_socket->set_option(boost::asio::socket_base::receive_buffer_size(kSocketBufferSize), error);
    }
    if (!error) {
        m_socket->non_blocking(true, error);
    }
    return !error;
}

void RpcWebSocketTransport::beginConnect(const tcp::endpoint& endpoint) {
    // Expects both locks. Each attempt gets a fresh socket, because a failed attempt releases the
    // former one in closeSocket().
    m_state = kConnecting;
    m_socket = std::make_shared<tcp::socket>(*ioService);
    boost::system::error_code error;
    m_socket->open(endpoint.protocol(), error);
    if (error || !setSocketOptions()) {
        onConnectFailed();
        return;
    }
    auto me = self();
    uint32_t generation = m_generation;
    m_socket->async_connect(
        endpoint, [me, generation](const boost::system::error_code& e) { me->onConnect(e, generation); });
}

ssize_t RpcWebSocketTransport::trySend(const void* data, size_t length) {
    // MSG_DONTWAIT keeps the caller from blocking while it holds the locks, and MSG_NOSIGNAL turns
    // a write to a closed peer into an error instead of SIGPIPE. A full socket buffer or an
    // interruption is returned as 0, so callers treat it like a partial write and continue
    // asynchronously; a negative result is a real failure with errno still set.
    ssize_t n = ::send(m_socket->native_handle(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return 0;
    }
    return n;
}

RpcWebSocketTransport::SendResult RpcWebSocketTransport::sendHandshakeText(const std::string& text,
                                                                           bool serverSide) {
    ssize_t n = trySend(text.data(), text.size());
    if (n < 0) {
        return kSendFailed;
    }
    if (static_cast<size_t>(n) == text.size()) {
        return kSendDone;
    }
    // The unsent tail is copied into shared storage that the completion handler holds, since the
    // caller's string is gone by then. If 100 of 180 bytes were taken, the remaining 80 are
    // written here and onHandshakeWritten() continues the handshake.
    auto rest = std::make_shared<std::string>(text.substr(static_cast<size_t>(n)));
    auto me = self();
    uint32_t generation = m_generation;
    boost::asio::async_write(
        *m_socket, boost::asio::buffer(*rest),
        [me, rest, generation, serverSide](const boost::system::error_code& error, size_t) {
            me->onHandshakeWritten(error, generation, serverSide);
        });
    return kSendPending;
}

void RpcWebSocketTransport::onConnect(const boost::system::error_code& error, uint32_t generation) {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if (!m_socket || generation != m_generation) {
        return;
    }
    if (error) {
        onConnectFailed();
        return;
    }
    m_state = kSendingRequest;
    // The key sent is a constant, so performClientSideHandshake() can compute the expected accept
    // value without storing anything per connection.
    std::string request =
        "GET /quorlane HTTP/1.1\r\nHost: " + uri.host +
        "\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: " + WS_CLIENT_KEY +
        "\r\nSec-WebSocket-Protocol: quorlane\r\nSec-WebSocket-Version: 13\r\n\r\n";
    switch (sendHandshakeText(request, false)) {
        case kSendFailed:
            onConnectFailed();
            return;
        case kSendDone:
            m_state = kAwaitingResponse;
            beginReceiveHandshake(nullptr);
            return;
        // Nothing more to do here: onHandshakeWritten() moves to kAwaitingResponse once the rest
        // is out.
        case kSendPending:
            return;
    }
}

void RpcWebSocketTransport::onHandshakeWritten(const boost::system::error_code& error, uint32_t generation,
                                               bool serverSide) {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if (!m_socket || generation != m_generation) {
        return;
    }
    if (error) {
        onConnectFailed();
        return;
    }
    // From here the path equals the one taken when the text went out in a single send: the server
    // is open, the client waits for the response.
    if (serverSide) {
        beginServerSideDataReception();
        return;
    }
    m_state = kAwaitingResponse;
    beginReceiveHandshake(nullptr);
}

void RpcWebSocketTransport::beginReceiveHandshake(const std::shared_ptr<WsTransferState>& previous) {
    std::shared_ptr<WsTransferState> transfer = previous;
    if (!transfer) {
        transfer = std::make_shared<WsTransferState>();
        transfer->generation = m_generation;
    }
    auto me = self();
    // The receive peeks, leaving the bytes in the socket. The peer may send its first frames right
    // behind the header, and those must stay there for beginReceive(). The length is above zero
    // because onReceiveHandshake() gives up before consumed reaches the limit.
    m_socket->async_receive(
        boost::asio::buffer(transfer->buffer + transfer->consumed, kHandshakeLimit - transfer->consumed),
        MSG_PEEK, [me, transfer](const boost::system::error_code& error, size_t n) {
            me->onReceiveHandshake(error, n, transfer);
        });
}

bool RpcWebSocketTransport::consume(char* into, size_t n) {
    // Removes bytes that a peek has already shown, so they are normally there at once. It returns
    // false on end of stream or a real error, and otherwise with exactly n bytes taken.
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(m_socket->native_handle(), into + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd fd{m_socket->native_handle(), POLLIN, 0};
            ::poll(&fd, 1, 1000);
            continue;
        }
        return false;
    }
    return true;
}

void RpcWebSocketTransport::onReceiveHandshake(const boost::system::error_code& error, size_t n,
                                               const std::shared_ptr<WsTransferState>& transfer) {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if (!m_socket || transfer->generation != m_generation) {
        return;
    }
    if (error || n == 0) {
        onConnectFailed();
        return;
    }
    size_t available = transfer->consumed + n;
    const char* begin = transfer->buffer;
    const char* end = begin + available;
    static const char kBlankLine[] = "\r\n\r\n";
    // The search covers everything collected so far, not just the new bytes, so a blank line split
    // between two receives is found.
    const char* found = std::search(begin, end, kBlankLine, kBlankLine + 4);
    if (found == end) {
        // No end yet: the peeked bytes are taken off the socket so that the next peek shows new
        // ones. With 300 bytes and no blank line, all 300 are consumed and the next receive lands
        // at offset 300.
        if (available >= kHandshakeLimit || !consume(transfer->buffer + transfer->consumed, n)) {
            onConnectFailed();
            return;
        }
        transfer->consumed = available;
        beginReceiveHandshake(transfer);
        return;
    }
    size_t headerLength = static_cast<size_t>(found - begin) + 4;
    // Takes only what belongs to the header. If 300 bytes were consumed earlier and the header
    // ends at 320, 20 more are read, and whatever the peek showed after that stays for the frame
    // reader.
    if (!consume(transfer->buffer + transfer->consumed, headerLength - transfer->consumed)) {
        onConnectFailed();
        return;
    }
    std::string text(begin, headerLength);
    if (isServerSide()) {
        performServerSideHandshake(text);
    } else {
        performClientSideHandshake(text);
    }
}

void RpcWebSocketTransport::performClientSideHandshake(const std::string& text) {
    utility::RpcHttpResponse response(text);
    // Header names are looked up in lower case, which relies on the parsed map holding its keys
    // that way.
    const std::string* upgrade = header(response.headers, "upgrade");
    const std::string* connection = header(response.headers, "connection");
    const std::string* protocol = header(response.headers, "sec-websocket-protocol");
    const std::string* accept = header(response.headers, "sec-websocket-accept");
    // Connection is searched for a substring because it may list several tokens, such as
    // \"keep-alive, Upgrade\". The subprotocol and the accept value must match exactly, including
    // case.
    bool valid = response.version == "HTTP/1.1" && response.statusCode == "101" && upgrade != nullptr &&
                 lowerCase(*upgrade) == "websocket" && connection != nullptr &&
                 lowerCase(*connection).find("upgrade") != std::string::npos && protocol != nullptr &&
                 *protocol == "quorlane" && accept != nullptr && !accept->empty() &&
                 *accept == acceptValue(WS_CLIENT_KEY);
    if (!valid) {
        onConnectFailed();
        return;
    }
    // The deadline is stopped first, or it would tear down the connection just established. The
    // retry count is refilled here, so a later loss starts with the full number of attempts.
    stopCurrentTimer();
    m_ready = true;
    m_remainingRetries = m_retries;
    m_state = kOpen;
    m_stateCondition.notify_all();
    notify(RpcTransportState::CONNECTED);
    // Receiving starts last, after the connected status was issued, and with the two fixed bytes
    // of the first frame header.
    beginReceive(2, m_header, 1);
}

void RpcWebSocketTransport::startServerSideHandshake() {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if (!setSocketOptions()) {
        onConnectFailed();
        return;
    }
    // The deadline covers the handshake alone; beginServerSideDataReception() stops it.
    armTimer(scaledMs(kServerHandshakeTimeoutMs), &RpcWebSocketTransport::onConnectTimerExpired);
    beginReceiveHandshake(nullptr);
}

void RpcWebSocketTransport::performServerSideHandshake(const std::string& text) {
    utility::RpcHttpRequest request(text);
    const auto& h = request.headers;
    const std::string* upgrade = header(h, "upgrade");
    const std::string* connection = header(h, "connection");
    const std::string* key = header(h, "sec-websocket-key");
    const std::string* protocol = header(h, "sec-websocket-protocol");
    const std::string* version = header(h, "sec-websocket-version");
    bool valid = request.version == "HTTP/1.1" && request.method == "GET" && request.path == "/quorlane" &&
                 header(h, "host") != nullptr && upgrade != nullptr && lowerCase(*upgrade) == "websocket" &&
                 connection != nullptr && lowerCase(*connection).find("upgrade") != std::string::npos &&
                 key != nullptr && !key->empty() && protocol != nullptr && *protocol == "quorlane" &&
                 version != nullptr && *version == "13";
    if (!valid) {
        // The refusal is a single send attempt whose result is ignored, as the connection is
        // closed right after. The size leaves out the literal's terminating NUL.
        static const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
        trySend(kBadRequest, sizeof kBadRequest - 1);
        onConnectFailed();
        return;
    }
    m_state = kAwaitingResponse;
    std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Protocol: quorlane\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Accept: " +
        acceptValue(*key) + "\r\n\r\n";
    switch (sendHandshakeText(response, true)) {
        case kSendFailed:
            onConnectFailed();
            return;
        case kSendDone:
            beginServerSideDataReception();
            return;
        case kSendPending:
            return;
    }
}

void RpcWebSocketTransport::beginServerSideDataReception() {
    // Expects both locks. Reached directly when the response went out in one piece, otherwise from
    // onHandshakeWritten(); m_ready turns true here and not earlier, so no frame can overtake the
    // response text.
    stopCurrentTimer();
    m_ready = true;
    m_state = kOpen;
    notify(RpcTransportState::CONNECTED);
    m_stateCondition.notify_all();
    startPingTimer();
    beginReceive(2, m_header, 1);
}

void RpcWebSocketTransport::onConnectTimerExpired(const boost::system::error_code& error,
                                                  uint32_t generation) {
    if (error) {
        return;
    }
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // Cancelling cannot recall a handler that is already queued without an error. The cleared
    // m_timerActive exposes that case after a completed handshake, where the generation is still
    // the same.
    if (generation != m_generation || !m_timerActive) {
        return;
    }
    m_timerActive = false;
    // A lookup has no socket whose closing would end it, so it is cancelled by itself.
    if (m_state == kResolving && m_resolver) {
        m_resolver->cancel();
        m_resolver.reset();
    }
    onConnectFailed();
}

void RpcWebSocketTransport::onConnectFailed() {
    // Expects both locks. Closing first advances the generation, so the attempt's remaining
    // handlers fall away, and leaves kClosed as the starting point for the reconnect timer. A
    // nonzero count includes the unlimited -1. While retries remain, no DISCONNECTED is reported
    // and waiters sleep on; the last failure reports it and wakes them.
    closeSocket();
    if (m_remainingRetries != 0) {
        startReconnectTimer();
        return;
    }
    notify(RpcTransportState::DISCONNECTED);
    m_stateCondition.notify_all();
}

// ---- receiving ----

void RpcWebSocketTransport::beginReceive(size_t bytes, uint8_t* into, int phase) {
    // The phase tells onReceive() how to read the result: 0 means no receive, 1 the two fixed
    // header bytes, 2 the extended header, 3 payload. One receive is outstanding at a time, and
    // into must stay valid until it completes or the socket is closed.
    m_rxPhase = phase;
    m_rxInto = into;
    m_rxWanted = bytes;
    m_rxGot = 0;
    noteMessageProgress();
    receiveMore();
}

void RpcWebSocketTransport::receiveMore() {
    auto me = self();
    uint32_t generation = m_generation;
    // May complete with fewer bytes than asked for. onReceive() then calls this again for header
    // phases, with m_rxGot moving the target forward.
    m_socket->async_receive(boost::asio::buffer(m_rxInto + m_rxGot, m_rxWanted - m_rxGot),
                            [me, generation](const boost::system::error_code& error, size_t got) {
                                me->onReceive(error, got, generation);
                            });
}

bool RpcWebSocketTransport::messageArriving() const {
    // True from the first byte of any frame header, and also between the fragments of a message. A
    // connection waiting for a new frame with nothing read yet is idle.
    return m_rxPhase >= 2 || (m_rxPhase == 1 && m_rxGot > 0) || m_reader.messageStarted();
}

void RpcWebSocketTransport::noteMessageProgress() {
    m_arriving.noteArriving(messageArriving());
}

void RpcWebSocketTransport::onReceive(const boost::system::error_code& error, size_t bytes,
                                      uint32_t generation) {
    // Only the state lock is taken, because the actions below may send control frames, which lock
    // the write mutex themselves.
    Lock stateLock(m_stateMutex);
    if (!m_socket || generation != m_generation) {
        return;
    }
    if (error || bytes == 0) {
        m_rxPhase = 0;
        // Posted rather than called, since onReadWriteError() locks the state mutex held here.
        postReadWriteError(generation);
        return;
    }
    Reader::Action action = Reader::kNone;
    if (m_rxPhase == 3) {
        // Only message bytes are progress: pings, empty fragments and skipped frames keep no
        // message alive.
        if (m_reader.readingMessageData()) {
            // Noted before onPayload(), which may complete the message and release m_arriving.
            m_arriving.noteProgress(true);
        }
        action = m_reader.onPayload(bytes);
    } else if ((m_rxGot += bytes) < m_rxWanted) {
        noteMessageProgress();
        receiveMore();
        return;
    } else if (m_rxPhase == 1) {
        action = m_reader.onHeader(m_header);
    } else {
        action = m_reader.onExtendedHeader(m_header);
    }
    handleAction(action, stateLock);
}

void RpcWebSocketTransport::failConnection(uint16_t code) {
    // No further receive is started after this. The teardown comes from the close frame having
    // been sent; the timer covers the case where it cannot go out or its write does not finish.
    // Needs the state lock without the write lock.
    m_rxPhase = 0;
    noteMessageProgress();
    sendCloseFrame(code, true);
    startCloseConnectionTimer();
}

void RpcWebSocketTransport::handleAction(Reader::Action action, Lock& stateLock) {
    switch (action) {
        case Reader::kReadMore:
            // Reuses m_header from its start, as the reader has already decoded the first two
            // bytes. At most 12 bytes are asked for: 8 of length and 4 of key.
            beginReceive(m_reader.extraLength(), m_header, 2);
            return;
        case Reader::kReadPayload:
            beginReceive(m_reader.payloadRoomSize(), m_reader.payloadRoom(), 3);
            return;
        case Reader::kFail:
            failConnection(m_reader.closeCode());
            return;
        case Reader::kBudgetSpent:
            failConnection(1009);
            return;
        default:
            handleFrame(action, stateLock);
            return;
    }
}

void RpcWebSocketTransport::handleFrame(Reader::Action action, Lock& stateLock) {
    std::shared_ptr<RpcMessageBuffer> message;
    // Remembered before the switch may change the state. A message completed while the connection
    // is closing is still taken from the reader, but then dropped.
    bool open = m_state == kOpen;
    switch (action) {
        case Reader::kDeliver:
            message = m_reader.takeMessage();
            break;
        case Reader::kCloseOrderly:
            if (open) {
                // The state and the reader change before the close frame is sent, so data frames
                // that still come are discarded while the peer's answer is awaited. If the
                // connection is closing already, nothing is sent again.
                m_state = kClosingLocal;
                m_reader.refuseData();
                sendCloseFrame(m_reader.closeCode(), false);
                startCloseConnectionTimer();
            }
            break;
        case Reader::kPingReceived:
            if (open) {
                WebSocketControlFrame pong;
                pong.opcode = Reader::kPong;
                const std::vector<uint8_t>& payload = m_reader.controlPayload();
                // The pong returns the ping's payload; it is at most 125 bytes, as the reader
                // fails longer control frames.
                std::copy(payload.begin(), payload.end(), pong.data.begin());
                pong.length = static_cast<uint32_t>(payload.size());
                sendControlFrame(pong, false);
            }
            break;
        case Reader::kCloseReceived: {
            startCloseConnectionTimer();
            // This is the answer to a close frame sent from here. The server drops the connection
            // at once and must return, as there is no socket left to receive on. The client reads
            // on until the server closes, with the timer as a limit.
            if (m_state == kClosingLocal) {
                m_state = kClosingRemote;
                if (isServerSide()) {
                    Lock writeLock(m_writeMutex);
                    closeSocket();
                    m_stateCondition.notify_all();
                    notify(RpcTransportState::DISCONNECTED);
                    return;
                }
                break;
            }
            m_state = kClosingRemote;
            m_reader.refuseData();  // the peer sends no more of its message
            WebSocketControlFrame reply;
            reply.opcode = Reader::kClose;
            const std::vector<uint8_t>& payload = m_reader.controlPayload();
            // A two-byte payload is a bare status code and is echoed; any other length is answered
            // by an empty close frame.
            if (payload.size() == 2) {
                reply.data[0] = payload[0];
                reply.data[1] = payload[1];
                reply.length = 2;
            }
            // The server tears down after its reply is sent, while the client leaves the closing
            // of the socket to the server.
            sendControlFrame(reply, isServerSide());
            break;
        }
        default:
            break;
    }
    // The next receive starts before the message is handed over, so reading does not wait for the
    // listener. If several threads run the io_service, another message may be received while this
    // one is still being handled.
    beginReceive(2, m_header, 1);
    if (!message || !open) {
        return;
    }
    std::shared_ptr<RpcTransportMessageListener> listener = getMessageListener();
    if (!listener) {
        return;
    }
    auto me = self();
    // The lock is released so that the listener can call back into this transport, for example to
    // send or close, without deadlocking on the non-recursive mutex.
    stateLock.unlock();
    listener->messageReceived(me, me, message);
}

// ---- writing ----

RpcWriteQueueElement RpcWebSocketTransport::prepareMessage(const std::shared_ptr<RpcMessageBuffer>& buffer,
                                                           bool serverSide) {
    // The write position marks the end of the message. With a header room of 16 and position 316,
    // the payload is 300 bytes; a server puts its 4 header bytes at offset 12, a client its 8 at
    // offset 8. No header exceeds 14 bytes, so it fits the room without moving the payload.
    uint32_t length = buffer->position - RpcMessageBuffer::kHeaderRoom;
    buffer->size = buffer->position;
    uint8_t* payload = buffer->data.get() + RpcMessageBuffer::kHeaderRoom;
    uint8_t mask[4];
    if (!serverSide) {
        maskingKey(mask);
    }
    uint32_t headerSize = writeFrameHeader(payload, 0x82, length, serverSide ? nullptr : mask);
    if (!serverSide) {
        // Masking changes the caller's buffer in place, so after a client send it no longer holds
        // the readable message.
        applyMask(payload, length, mask);
    }
    RpcWriteQueueElement element;
    element.data = reinterpret_cast<const char*>(payload - headerSize);
    element.length = headerSize + length;
    // The element's data pointer leads into this buffer, so the reference must travel with it
    // through the queue.
    element.buffer = buffer;
    return element;
}

void RpcWebSocketTransport::sendMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) {
    if (!buffer) {
        return;
    }
    sendPreparedMessage(prepareMessage(buffer, isServerSide()));
}

void RpcWebSocketTransport::sendPreparedMessage(RpcWriteQueueElement element) {
    // Takes the write lock alone. m_ready is false before the handshake has completed and after a
    // close frame, so no message can precede the one or follow the other.
    Lock writeLock(m_writeMutex);
    if (!m_socket || !m_socket->is_open() || !m_ready) {
        throw RpcException(RpcErrorCode::E_TRANSPORT_NOT_OPEN);
    }
    // While a write is in flight, new messages must queue behind it to keep their order and to
    // avoid mixing bytes of two frames.
    if (m_writing) {
        // A full queue ends the connection, not just this message. The flag is set before the
        // exception is thrown, so a caller that catches it can ask closedForFullWriteQueue() for
        // the cause.
        if (!m_writeQueue.admits(element.length)) {
            m_ready = false;
            m_closedForFullQueue = true;
            postReadWriteError(m_generation);
            writeLock.unlock();
            throw RpcWriteQueue::fullError();
        }
        m_writeQueue.push_back(element);
        return;
    }
    ssize_t n = trySend(element.data, element.length);
    if (n < 0) {
        // errno is saved before the calls below can overwrite it.
        int code = errno;
        m_ready = false;
        postReadWriteError(m_generation);
        writeLock.unlock();
        throw RpcException(RpcErrorCode::E_UNKOWN,
                           boost::system::error_code(code, boost::system::system_category()).message());
    }
    if (static_cast<uint32_t>(n) == element.length) {
        return;
    }
    // With no write in flight both queues are empty, so the remainder is the very next thing
    // written and the frame stays in one piece. Of 304 bytes with 100 sent, the element now covers
    // the last 204.
    element.data += n;
    element.length -= static_cast<uint32_t>(n);
    m_writeQueue.push_back(element);
    writeNextMessage();
}

bool RpcWebSocketTransport::closedForFullWriteQueue() {
    Lock writeLock(m_writeMutex);
    return m_closedForFullQueue;
}

bool RpcWebSocketTransport::isControlFrameQueued(WebSocketOpCode opcode) {
    Lock writeLock(m_writeMutex);
    // Looks at waiting frames only; one already being written sits in m_currentControl and is not
    // found.
    for (const auto& frame : m_controlQueue) {
        if (frame->opcode == opcode) {
            return true;
        }
    }
    return false;
}

bool RpcWebSocketTransport::sendCloseFrame(uint16_t code, bool closeAfterSending) {
    return sendControlFrame(WebSocketControlFrame::createCloseFrame(code), closeAfterSending);
}

bool RpcWebSocketTransport::sendControlFrame(WebSocketControlFrame frame, bool closeAfterSending) {
    // Returns true once the frame was sent, queued or covered by a queued one, and false when the
    // connection cannot send. The write lock is taken here, so callers come without it.
    Lock writeLock(m_writeMutex);
    if (!m_socket || !m_socket->is_open() || !m_ready) {
        return false;
    }
    bool close = frame.opcode == Reader::kClose;
    for (const auto& queued : m_controlQueue) {
        // At most one frame per opcode waits: while a pong is queued, another is not added, and
        // the queued one keeps its own payload.
        if (queued->opcode == frame.opcode) {
            if (close && closeAfterSending) {
                m_closeAfterControlFrame = true;
            }
            return true;
        }
    }
    auto encoded = std::make_shared<WebSocketControlFrame>();
    encoded->opcode = frame.opcode;
    uint32_t payloadLength = std::min<uint32_t>(frame.length, Reader::kMaxControlPayload);
    // Control payloads fit the short length form, so the header is 2 bytes, plus 4 for a client's
    // mask.
    uint32_t headerSize = isServerSide() ? 2 : 6;
    uint8_t* payload = encoded->data.data() + headerSize;
    std::memcpy(payload, frame.data.data(), payloadLength);
    uint8_t mask[4];
    if (!isServerSide()) {
        maskingKey(mask);
        applyMask(payload, payloadLength, mask);
    }
    writeFrameHeader(payload, static_cast<uint8_t>(0x80 | frame.opcode), payloadLength,
                     isServerSide() ? nullptr : mask);
    encoded->length = headerSize + payloadLength;
    if (close) {
        // Nothing may follow a close frame, so sending is shut off and the waiting frames are
        // discarded. A frame already being written is outside the queues and still completes,
        // which keeps the stream at a frame boundary for the close frame.
        m_ready = false;
        m_writeQueue.clear();
        m_controlQueue.clear();
        if (closeAfterSending) {
            m_closeAfterControlFrame = true;
        }
    }
    if (m_writing) {
        m_controlQueue.push_back(encoded);
        return true;
    }
    ssize_t n = trySend(encoded->data.data(), encoded->length);
    if (n < 0) {
        m_ready = false;
        postReadWriteError(m_generation);
        return false;
    }
    if (static_cast<uint32_t>(n) < encoded->length) {
        encoded->offset = static_cast<uint32_t>(n);
        // Part of this frame is already on the wire, so it goes to the front and is taken up at
        // once; offset marks where to resume.
        m_controlQueue.push_front(encoded);
        writeNextMessage();
        return true;
    }
    // The frame went out completely in the direct send, so no write handler will run to start the
    // teardown; it is posted here.
    if (m_closeAfterControlFrame) {
        m_ready = false;
        postReadWriteError(m_generation);
    }
    return true;
}

void RpcWebSocketTransport::writeNextMessage() {
    // Expects the write lock. Control frames go before queued messages, but never into the middle
    // of one, because a write covers a whole element. m_writing turns false only when both queues
    // are empty, which the direct sends rely on.
    auto me = self();
    uint32_t generation = m_generation;
    if (!m_controlQueue.empty()) {
        m_currentControl = m_controlQueue.front();
        m_controlQueue.pop_front();
        m_writing = true;
        std::shared_ptr<WebSocketControlFrame> frame = m_currentControl;
        boost::asio::async_write(
            *m_socket, boost::asio::buffer(frame->data.data() + frame->offset, frame->length - frame->offset),
            [me, generation, frame](const boost::system::error_code& error, size_t bytes) {
                me->onWritten(error, bytes, generation, true);
            });
        return;
    }
    if (!m_writeQueue.empty()) {
        m_current = m_writeQueue.pop_front();
        m_writing = true;
        // The handler holds its own reference: after a reconnection m_current may describe another
        // message while the old write's handler is still pending.
        std::shared_ptr<RpcMessageBuffer> keep = m_current.buffer;
        boost::asio::async_write(
            *m_socket, boost::asio::buffer(m_current.data, m_current.length),
            [me, generation, keep](const boost::system::error_code& error, size_t bytes) {
                me->onWritten(error, bytes, generation, false);
            });
        return;
    }
    m_writing = false;
}

void RpcWebSocketTransport::onWritten(const boost::system::error_code& error, size_t bytes,
                                      uint32_t generation, bool control) {
    Lock writeLock(m_writeMutex);
    // A handler from a former connection leaves without touching m_writing or m_current, which may
    // belong to the new one.
    if (!m_socket || generation != m_generation) {
        return;
    }
    m_current = RpcWriteQueueElement();
    m_currentControl.reset();
    // A finished control frame with m_closeAfterControlFrame set ends the connection the same way
    // a failed write does.
    if (error || bytes == 0 || (control && m_closeAfterControlFrame)) {
        m_writeQueue.clear();
        m_controlQueue.clear();
        m_writing = false;
        m_ready = false;
        postReadWriteError(generation);
        return;
    }
    writeNextMessage();
}

void RpcWebSocketTransport::postReadWriteError(uint32_t generation) {
    auto me = self();
    // Posting lets callers report a failure while holding either mutex, since the handler locks
    // both.
    ioService->post([me, generation] { me->onReadWriteError(generation); });
}

void RpcWebSocketTransport::onReadWriteError(uint32_t generation) {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // One failure may be posted several times, by the reader and by senders. The first run closes
    // the socket and advances the generation, which makes the others do nothing.
    if (!m_socket || generation != m_generation) {
        return;
    }
    closeSocket();
    // Read before startReconnectTimer() takes one attempt off, so the flag tells whether a
    // reconnection really follows.
    int32_t remaining = m_remainingRetries;
    notify(RpcTransportState::DISCONNECTED, remaining != 0 ? RpcTransportStatusChangedFlags::RECONNECT_PENDING
                                                           : RpcTransportStatusChangedFlags::NONE);
    m_stateCondition.notify_all();
    // The state lock is held from closeSocket() up to here, so a woken waitForConnection() sees
    // kWaitingToReconnect instead of kClosed and keeps waiting.
    if (remaining != 0) {
        startReconnectTimer();
        notify(RpcTransportState::CONNECTING);
    }
}

// ---- closing, timers, reconnection ----

void RpcWebSocketTransport::close() {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if (m_state == kClosed) {
        return;
    }
    // Cleared first, so that no path that finishes this close later starts a reconnection.
    m_remainingRetries = 0;
    if (m_state == kOpen && messageArriving()) {
        // A peer in the middle of a message is not waited for: the connection, and what the
        // message holds, go at once, as a stream connection's do; the close frame goes first
        // when it can be written at once.
        writeLock.unlock();
        sendCloseFrame(1000, true);
        writeLock.lock();
    } else if (m_state == kOpen) {
        m_state = kClosingLocal;
        startCloseConnectionTimer();
        // Messages that still come until the peer answers are dropped as they arrive.
        m_reader.refuseData();
        writeLock.unlock();
        // With the close frame sent or queued, this returns while the socket is still open. The
        // peer's answer, a read or write error or the close timer ends the connection and reports
        // DISCONNECTED. If the frame was not accepted, the socket is closed right here.
        if (sendCloseFrame(1000, false)) {
            return;
        }
        writeLock.lock();
    } else if (m_state == kResolving && m_resolver) {
        m_resolver->cancel();
        m_resolver.reset();
    }
    closeSocket();
    m_stateCondition.notify_all();
    notify(RpcTransportState::DISCONNECTED);
}

void RpcWebSocketTransport::startPingTimer() {
    if (m_pingTimerActive) {
        return;
    }
    // Started by the server side alone. The wait belongs to the current generation and
    // closeSocket() cancels it.
    m_pingTimerActive = true;
    m_pingTimer.expires_from_now(boost::posix_time::milliseconds(scaledMs(kPingIntervalMs)));
    auto me = self();
    uint32_t generation = m_generation;
    m_pingTimer.async_wait([me, generation](const boost::system::error_code& error) {
        me->onPingTimerExpired(error, generation);
    });
}

void RpcWebSocketTransport::onPingTimerExpired(const boost::system::error_code& error, uint32_t generation) {
    if (error) {
        return;
    }
    Lock stateLock(m_stateMutex);
    if (m_state != kOpen || !m_socket || generation != m_generation) {
        return;
    }
    // Must be cleared before startPingTimer(), which would otherwise return without arming the
    // next interval. A closing connection leaves earlier and so sends no more pings.
    m_pingTimerActive = false;
    WebSocketControlFrame ping;
    ping.opcode = Reader::kPing;
    sendControlFrame(ping, false);
    startPingTimer();
}

void RpcWebSocketTransport::startCloseConnectionTimer() {
    // A deadline already running is kept, so a peer's close frame cannot extend the time allowed
    // for a close begun here.
    if (!m_timerActive) {
        armTimer(scaledMs(kCloseTimeoutMs), &RpcWebSocketTransport::onCloseConnectionTimerExpired);
    }
}

void RpcWebSocketTransport::onCloseConnectionTimerExpired(const boost::system::error_code& error,
                                                          uint32_t generation) {
    if (error) {
        return;
    }
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    if (!m_socket || generation != m_generation) {
        return;
    }
    m_timerActive = false;
    closeSocket();
    // After close() the count is 0 and the connection stays down. When the peer or a protocol
    // error began the closing, a client with retries left reconnects.
    int32_t remaining = m_remainingRetries;
    notify(RpcTransportState::DISCONNECTED, remaining != 0 ? RpcTransportStatusChangedFlags::RECONNECT_PENDING
                                                           : RpcTransportStatusChangedFlags::NONE);
    m_stateCondition.notify_all();
    if (remaining != 0) {
        startReconnectTimer();
        notify(RpcTransportState::CONNECTING);
    }
}

void RpcWebSocketTransport::startReconnectTimer() {
    // Only positive counts shrink: 3 becomes 2, while -1 stays and means unlimited attempts.
    // Expects both locks and a connection already closed, as the state is overwritten below.
    if (m_remainingRetries > 0) {
        --m_remainingRetries;
    }
    m_state = kWaitingToReconnect;
    armTimer(m_interval, &RpcWebSocketTransport::onReconnectWaitTimerExpired);
}

void RpcWebSocketTransport::onReconnectWaitTimerExpired(const boost::system::error_code& error,
                                                        uint32_t generation) {
    if (error) {
        return;
    }
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // close() or open() may have moved on while this handler was queued; the attempt starts only
    // if the wait is still current.
    if (generation != m_generation || m_state != kWaitingToReconnect) {
        return;
    }
    m_timerActive = false;
    startConnectProcess();
}

void RpcWebSocketTransport::stopCurrentTimer() {
    if (m_timerActive) {
        boost::system::error_code ignored;
        m_timer.cancel(ignored);
        // Cleared even though a queued handler may still run, so that the handler can tell its
        // deadline no longer counts.
        m_timerActive = false;
    }
}

void RpcWebSocketTransport::closeSocket() {
    // Expects both locks. Makes a repeated call harmless, and also works without a socket, for
    // example while resolving or waiting to reconnect. It neither notifies listeners nor wakes
    // waiters nor changes the retry count; callers do that according to the cause.
    if (m_state == kClosed) {
        return;
    }
    stopCurrentTimer();
    if (m_pingTimerActive) {
        boost::system::error_code ignored;
        m_pingTimer.cancel(ignored);
        m_pingTimerActive = false;
    }
    m_writeQueue.clear();
    m_controlQueue.clear();
    m_writing = false;
    // A new connection may send only once its own handshake has completed.
    m_ready = false;
    m_closeAfterControlFrame = false;
    m_rxPhase = 0;
    if (m_socket) {
        boost::system::error_code ignored;
        // Closing cancels the socket's outstanding operations. Their handlers still run, but find
        // the generation changed.
        m_socket->close(ignored);
        m_socket.reset();
    }
    // No receive writes into the reader's buffers any more.
    m_reader.reset();
    // Comes after the phase and the reader were reset, so it reports that nothing is arriving.
    noteMessageProgress();
    m_state = kClosed;
    // The step that disowns every handler started so far; whatever is armed from now on captures
    // the new value.
    ++m_generation;
}

void RpcWebSocketTransport::waitForConnection() {
    Lock stateLock(m_stateMutex);
    for (;;) {
        // The state is checked before each wait, so an earlier change is not missed and a spurious
        // wake-up just loops. Closing states keep waiting until they reach kClosed, which throws.
        if (m_state == kOpen) {
            return;
        }
        if (m_state == kClosed) {
            throw RpcException(RpcErrorCode::E_TRANSPORT_CAN_NOT_CONNECT);
        }
        m_stateCondition.wait(stateLock);
    }
}

// ---- auto-reconnect settings ----

void RpcWebSocketTransport::requireAutoReconnect() const {
    // The flag is set by the client constructor, so on an accepted connection all the settings
    // below throw.
    if ((getFlags() & RpcTransportFlags::AUTO_RECONNECT) == 0) {
        throw RpcException(RpcErrorCode::E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT);
    }
}

int32_t RpcWebSocketTransport::getAutoReconnectRetries() {
    requireAutoReconnect();
    // The write lock alone is enough to read the counts, because the code that changes them holds
    // both locks.
    Lock writeLock(m_writeMutex);
    return m_retries;
}

int32_t RpcWebSocketTransport::getAutoReconnectRemainingRetries() {
    requireAutoReconnect();
    Lock writeLock(m_writeMutex);
    return m_remainingRetries;
}

void RpcWebSocketTransport::setAutoReconnectRetries(int32_t retries) {
    requireAutoReconnect();
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // Any negative value is stored as -1, for unlimited attempts.
    m_retries = retries < 0 ? -1 : retries;
    m_remainingRetries = m_retries;
    // On a closed transport a nonzero count starts connecting without open(), after waiting one
    // interval. Setting 5 leaves 4 remaining once that wait has begun.
    if (m_retries != 0 && m_state == kClosed) {
        startReconnectTimer();
        notify(RpcTransportState::CONNECTING);
    }
}

uint32_t RpcWebSocketTransport::getAutoReconnectInterval() {
    requireAutoReconnect();
    Lock writeLock(m_writeMutex);
    return m_interval;
}

void RpcWebSocketTransport::setAutoReconnectInterval(uint32_t milliseconds) {
    requireAutoReconnect();
    if (milliseconds < kMinInterval) {
        throw RpcException(RpcErrorCode::E_TRANSPORT_RECONNECT_INTERVAL_OUT_OF_RANGE);
    }
    Lock writeLock(m_writeMutex);
    // Takes effect the next time the reconnect timer is armed; a wait already running keeps its
    // old length.
    m_interval = milliseconds;
}

}  // namespace transport
}  // namespace quorlane
