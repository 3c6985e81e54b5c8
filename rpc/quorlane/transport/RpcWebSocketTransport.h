#pragma once

#include <array>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <deque>
#include <memory>
#include <string>

#include "quorlane/transport/RpcTransport.h"
#include "quorlane/transport/RpcWebSocketFrameReader.h"
#include "quorlane/transport/RpcWriteQueue.h"

namespace quorlane {
namespace transport {

// Broker messages over a WebSocket (RFC 6455) connection: one binary frame per message.
// Client side: connects to a "ws" URI, sends the opening request for "/quorlane", reconnects
// when asked to. Server side: made around an accepted socket, answers the handshake, pings
// every 60 s. Both answer pings, run the closing handshake and reassemble fragments.
// Messages are accepted for sending only once the handshake has completed.
//
// Locks: state lock (state, socket, timers, receive side), then write lock (write side).
class RpcWebSocketTransport : public RpcTransport,
                              public std::enable_shared_from_this<RpcWebSocketTransport> {
public:
    using tcp = boost::asio::ip::tcp;
    using WebSocketOpCode = RpcWebSocketFrameReader::OpCode;

    struct WebSocketControlFrame {
        WebSocketOpCode opcode = RpcWebSocketFrameReader::kClose;
        std::array<uint8_t, 131> data{};
        uint32_t offset = 0;
        uint32_t length = 0;
        // A close frame carrying the code, high byte first.
        static WebSocketControlFrame createCloseFrame(uint16_t code);
    };

    static const char* const WS_CLIENT_KEY;
    static const char* const WS_MAGIC_STRING;
    static constexpr uint32_t kDefaultInterval = 2000;
    static constexpr uint32_t kMinInterval = 100;

    // Client side: flags AUTO_RECONNECT, level 0, closed.
    RpcWebSocketTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                          const std::shared_ptr<protocol::RpcProtocol>& protocol, const utility::RpcUri& uri);
    // Server side around an accepted socket: flags 13 and the server's level; call
    // startServerSideHandshake once listeners are set.
    RpcWebSocketTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                          const std::shared_ptr<protocol::RpcProtocol>& protocol,
                          const std::shared_ptr<tcp::socket>& socket, const utility::RpcUri& uri,
                          int32_t authorizationLevel);
    ~RpcWebSocketTransport() override;

    RpcTransportState::type getState() override;
    void open() override;
    // Open: starts the closing handshake (DISCONNECTED when it ends); otherwise closes at once.
    void close() override;
    // Never call it on the thread that runs this transport's io_service.
    void waitForConnection() override;
    void sendMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) override;
    // "ws://address:port" of the peer while open, else "".
    std::string getRemoteId() override;
    int32_t getAutoReconnectRetries() override;
    void setAutoReconnectRetries(int32_t retries) override;
    int32_t getAutoReconnectRemainingRetries() override;
    uint32_t getAutoReconnectInterval() override;
    void setAutoReconnectInterval(uint32_t milliseconds) override;
    void requestTransportStatusUpdate(const std::shared_ptr<RpcTransportEventListener>& listener) override;

    // Frames the message in place in its header room (masked in place on the client side).
    static RpcWriteQueueElement prepareMessage(const std::shared_ptr<RpcMessageBuffer>& buffer,
                                               bool serverSide);
    // Server-side framing: the form the servers use for events.
    static RpcWriteQueueElement prepareMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) {
        return prepareMessage(buffer, true);
    }
    // E_TRANSPORT_NOT_OPEN before the handshake completed or after a close frame was queued;
    // E_UNKOWN with the system's text when the send fails; RpcWriteQueue::fullError() when the
    // write queue is full (the connection is then closed).
    void sendPreparedMessage(RpcWriteQueueElement element);
    // True once the connection was closed because its write queue was full.
    bool closedForFullWriteQueue();
    // frame holds opcode and bare payload (at most 125 bytes). False when nothing can be sent.
    bool sendControlFrame(WebSocketControlFrame frame, bool closeAfterSending);
    bool sendCloseFrame(uint16_t code, bool closeAfterSending);
    bool isControlFrameQueued(WebSocketOpCode opcode);
    // Server side: reads and answers the opening handshake (20 s), then receives frames.
    void startServerSideHandshake();
    // The servers' name for startServerSideHandshake.
    void startReception() { startServerSideHandshake(); }

private:
    using Lock = boost::unique_lock<boost::mutex>;
    struct WsTransferState {
        uint32_t generation = 0;
        char buffer[1024];
        size_t consumed = 0;
    };
    enum {
        kClosed = 0,
        kResolving = 1,
        kConnecting = 2,
        kSendingRequest = 3,
        kAwaitingResponse = 4,
        kOpen = 5,
        kClosingLocal = 6,
        kClosingRemote = 7,
        kWaitingToReconnect = 8
    };

    std::shared_ptr<RpcWebSocketTransport> self() { return shared_from_this(); }
    bool isServerSide() const { return (getFlags() & RpcTransportFlags::SERVER_SIDE) != 0; }
    void notify(RpcTransportState::type state,
                RpcTransportStatusChangedFlags::type flags = RpcTransportStatusChangedFlags::NONE);
    RpcTransportState::type publicState() const;
    void requireAutoReconnect() const;

    void startConnectProcess();
    void onResolveDns(const boost::system::error_code& error, const tcp::resolver::results_type& results,
                      uint32_t generation);
    void beginConnect(const tcp::endpoint& endpoint);
    void onConnect(const boost::system::error_code& error, uint32_t generation);
    enum SendResult { kSendFailed, kSendDone, kSendPending };
    // Sends handshake text: done, failed, or the rest written asynchronously (onHandshakeWritten).
    SendResult sendHandshakeText(const std::string& text, bool serverSide);
    // One non-blocking send: bytes sent (0 when it would block), -1 with errno on failure.
    ssize_t trySend(const void* data, size_t length);
    void onHandshakeWritten(const boost::system::error_code& error, uint32_t generation, bool serverSide);
    void beginReceiveHandshake(const std::shared_ptr<WsTransferState>& transfer);
    void onReceiveHandshake(const boost::system::error_code& error, size_t n,
                            const std::shared_ptr<WsTransferState>& transfer);
    // Reads exactly n bytes from the socket (waiting while it would block); false on failure.
    bool consume(char* into, size_t n);
    void performClientSideHandshake(const std::string& text);
    void performServerSideHandshake(const std::string& text);
    void beginServerSideDataReception();
    void onConnectTimerExpired(const boost::system::error_code& error, uint32_t generation);
    void onConnectFailed();
    bool setSocketOptions();

    // Reads `bytes` bytes into `into` for the phase: a header step's all of them, a payload's
    // what has come of them.
    void beginReceive(size_t bytes, uint8_t* into, int phase);
    void receiveMore();
    void onReceive(const boost::system::error_code& error, size_t bytes, uint32_t generation);
    // A frame is partly received, or a message has begun and not ended.
    bool messageArriving() const;
    // Notes the time of this receive while a message is still arriving (see unfinishedMessageByteMs).
    void noteMessageProgress();
    void handleAction(RpcWebSocketFrameReader::Action action, Lock& stateLock);
    void handleFrame(RpcWebSocketFrameReader::Action action, Lock& stateLock);
    void failConnection(uint16_t code);

    void writeNextMessage();
    void onWritten(const boost::system::error_code& error, size_t bytes, uint32_t generation, bool control);
    void postReadWriteError(uint32_t generation);
    void onReadWriteError(uint32_t generation);

    void armTimer(long milliseconds,
                  void (RpcWebSocketTransport::*handler)(const boost::system::error_code&, uint32_t));
    void startPingTimer();
    void onPingTimerExpired(const boost::system::error_code& error, uint32_t generation);
    void startCloseConnectionTimer();
    void onCloseConnectionTimerExpired(const boost::system::error_code& error, uint32_t generation);
    void startReconnectTimer();
    void onReconnectWaitTimerExpired(const boost::system::error_code& error, uint32_t generation);
    void stopCurrentTimer();
    void closeSocket();

    std::shared_ptr<tcp::resolver> m_resolver;
    boost::mutex m_stateMutex;
    boost::condition_variable m_stateCondition;
    int m_state;
    std::shared_ptr<tcp::socket> m_socket;
    uint32_t m_generation;
    boost::asio::deadline_timer m_timer;
    bool m_timerActive;
    boost::asio::deadline_timer m_pingTimer;
    bool m_pingTimerActive;
    uint8_t m_header[12];
    int m_rxPhase;
    uint8_t* m_rxInto = nullptr;
    size_t m_rxWanted = 0;
    size_t m_rxGot = 0;
    RpcWebSocketFrameReader m_reader;
    boost::mutex m_writeMutex;
    bool m_writing;
    bool m_ready;
    RpcWriteQueue m_writeQueue;
    std::deque<std::shared_ptr<WebSocketControlFrame>> m_controlQueue;
    // The item of the asynchronous write in flight (taken out of its queue).
    RpcWriteQueueElement m_current;
    std::shared_ptr<WebSocketControlFrame> m_currentControl;
    bool m_closeAfterControlFrame;
    bool m_closedForFullQueue;
    int32_t m_retries;
    int32_t m_remainingRetries;
    uint32_t m_interval;
};

}  // namespace transport
}  // namespace quorlane
