#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <memory>
#include <vector>

#include "quorlane/transport/RpcMessageBuffer.h"
#include "quorlane/transport/RpcTransport.h"
#include "quorlane/transport/RpcWriteQueue.h"

namespace quorlane {
namespace transport {

// The buffer sequence of one gather write: up to 64 queued elements.
struct RpcAsioConstBufferArray {
    static constexpr uint32_t kMaxBuffers = 64;
    uint32_t count = 0;
    boost::asio::const_buffer buffers[kMaxBuffers];
    const boost::asio::const_buffer* begin() const { return buffers; }
    const boost::asio::const_buffer* end() const { return buffers + count; }
};

// A length-prefixed message stream over a connected socket of Protocol (TCP or Unix-domain):
// 4-byte big-endian body length, then the body. Client side: connects with a time-out and
// reconnects automatically; server side: made around an accepted socket, never reconnects.
//
// Locks: state lock (state, socket lifetime, timer, receive state), then write lock (write
// queue, send flags, retry counters), then the listener list's mutex.
template <typename Protocol>
class RpcStreamTransport : public RpcTransport,
                           public std::enable_shared_from_this<RpcStreamTransport<Protocol>> {
public:
    using Socket = typename Protocol::socket;
    using Endpoint = typename Protocol::endpoint;

    static constexpr uint32_t kMaxBodyLength = 0x1400000;
    static constexpr uint32_t kDefaultInterval = 2000;
    static constexpr uint32_t kMinInterval = 100;
    static constexpr uint32_t kConnectTimeoutMs = 5000;
    static constexpr int kSocketBufferSize = 65536;
    // Bytes taken from the socket per readiness event; a longer body is read in place.
    static constexpr uint32_t kStagingSize = 16384;
    // The first bytes of each message, held without the frame budget; a longer message's buffer
    // grows as its bytes arrive, drawing on the budget.
    static constexpr uint32_t kFreeFrameBytes = RpcArrivingMessage::kFreeBytes;

    // Client side: flags AUTO_RECONNECT, level 0, closed.
    RpcStreamTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                       const std::shared_ptr<protocol::RpcProtocol>& protocol, const utility::RpcUri& uri);
    // Server side around an accepted socket: flags 13, the server's level, connected.
    RpcStreamTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                       const std::shared_ptr<protocol::RpcProtocol>& protocol,
                       const std::shared_ptr<Socket>& socket, const utility::RpcUri& uri,
                       int32_t authorizationLevel);
    ~RpcStreamTransport() override;

    RpcTransportState::type getState() override;
    void open() override;
    void close() override;
    // Blocks until connected; E_TRANSPORT_CAN_NOT_CONNECT when the attempt series ended or the
    // transport is closed. Never call it on the only thread that runs the io_service.
    void waitForConnection() override;
    void sendMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) override;
    int32_t getAutoReconnectRetries() override;
    void setAutoReconnectRetries(int32_t retries) override;
    int32_t getAutoReconnectRemainingRetries() override;
    uint32_t getAutoReconnectInterval() override;
    void setAutoReconnectInterval(uint32_t milliseconds) override;
    // Sets SO_LINGER to the given seconds, then closes now or once the queued writes are done.
    void shutdown(int32_t linger) override;
    void requestTransportStatusUpdate(const std::shared_ptr<RpcTransportEventListener>& listener) override;

    // Server side: applies the socket options and starts reading.
    void startReception();
    // Writes the length prefix into bytes 12..15 and returns the frame (bytes 12 to position).
    static RpcWriteQueueElement prepareMessage(const std::shared_ptr<RpcMessageBuffer>& buffer);
    // Sends one prepared frame: at once without blocking, the rest queued. E_TRANSPORT_NOT_OPEN
    // without an established socket; E_UNKOWN with the system's text when the send fails;
    // RpcWriteQueue::fullError() when the write queue is full (the connection is then closed).
    void sendPreparedMessage(const RpcWriteQueueElement& element);
    // True once the connection was closed because its write queue was full.
    bool closedForFullWriteQueue();
    bool setSocketOptions();

protected:
    enum InternalState {
        kClosed = 0,
        kResolving = 1,
        kConnecting = 2,
        kConnected = 3,
        kWaitingToReconnect = 4
    };
    using Lock = boost::unique_lock<boost::mutex>;
    using Queue = RpcWriteQueue;

    // Caller holds both locks: arm the connect time-out and start an attempt (beginConnect,
    // a resolution, or endWithoutAddress).
    virtual void startConnectProcess() = 0;
    // Options applied before the common ones (buffer sizes, non-blocking).
    virtual bool setProtocolSocketOptions(Socket&) { return true; }
    // Cancels a running resolution (state resolving).
    virtual void cancelResolve() {}

    std::shared_ptr<RpcStreamTransport> self() { return this->shared_from_this(); }
    void notify(RpcTransportState::type state,
                RpcTransportStatusChangedFlags::type flags = RpcTransportStatusChangedFlags::NONE);
    void armConnectTimeout();
    void beginConnect(const Endpoint& endpoint);
    void endWithoutAddress();
    void onConnect(const boost::system::error_code& error, uint32_t generation);
    void onConnectFailed();
    void onConnectTimerExpired(const boost::system::error_code& error, uint32_t generation);
    void startReconnectTimer();
    void onReconnectWaitTimerExpired(const boost::system::error_code& error, uint32_t generation);
    void stopCurrentTimer();
    // One receive per readiness event: into the staging buffer, or straight into the body
    // of a long message. The next receive is started before the messages are delivered.
    // False when the long message's buffer cannot grow (frame budget spent).
    bool beginReceive();
    // Makes room for the first `bytes` of the message being received (m_arriving.grow); false when
    // the frame budget refuses the growth.
    bool growMessage(uint32_t bytes) { return m_arriving.grow(*m_rxBuffer, bytes, m_expected); }
    // Notes the time of this receive while a message is still arriving (see unfinishedMessageByteMs).
    void noteMessageProgress();
    void onReceive(const boost::system::error_code& error, size_t bytes, uint32_t generation, bool inPlace);
    // Cuts received bytes into messages; complete ones go to m_arrived.
    bool takeBytes(const uint8_t* data, size_t size);
    void completeMessage();
    // Hands the arrived messages to the listener without the state lock; takes it back.
    void deliverArrived(Lock& stateLock);
    void postReadWriteError(uint32_t generation);
    void onMessageWritten(const boost::system::error_code& error, size_t bytes, uint32_t generation,
                          const std::shared_ptr<Queue>& queue);
    void startQueuedWrite(const std::shared_ptr<Queue>& queue);
    // Caller holds the write lock: closes the connection and throws RpcWriteQueue::fullError().
    [[noreturn]] void refuseForFullQueue(Lock& writeLock);
    void onReadWriteError(uint32_t generation);
    void closeSocket();
    RpcTransportState::type publicState() const;
    void requireAutoReconnect() const;

    boost::mutex m_stateMutex;
    boost::condition_variable m_stateCondition;
    int m_state;
    std::shared_ptr<Socket> m_socket;
    uint32_t m_generation;
    boost::asio::deadline_timer m_timer;
    bool m_timerActive;
    uint8_t m_header[4];
    int m_rxPhase;
    std::shared_ptr<RpcMessageBuffer> m_rxBuffer;
    uint32_t m_received;
    uint32_t m_expected;
    std::unique_ptr<uint8_t[]> m_staging;
    std::vector<std::shared_ptr<RpcMessageBuffer>> m_arrived;
    boost::mutex m_writeMutex;
    bool m_writing;
    bool m_ready;
    std::shared_ptr<Queue> m_writeQueue;
    int32_t m_retries;
    int32_t m_remainingRetries;
    std::atomic<uint32_t> m_interval;
    bool m_closePending;
    bool m_closedForFullQueue;
};

}  // namespace transport
}  // namespace quorlane
