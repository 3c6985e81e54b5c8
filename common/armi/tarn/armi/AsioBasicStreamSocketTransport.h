#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include "tarn/armi/Flavour.h"

#include "tarn/armi/ByteQueue.h"
#include "tarn/armi/FixedBuffer.h"
#include "tarn/armi/HandlerMemory.h"
#include "tarn/armi/Transport.h"

namespace tarn::armi {

// One connected stream socket with buffered, event-driven reading and writing.
// Always owned by a std::shared_ptr; every pending socket operation holds one.
template <class Protocol>
class AsioBasicStreamSocketTransport
    : public Transport,
      public std::enable_shared_from_this<AsioBasicStreamSocketTransport<Protocol>> {
public:
    using Socket = typename Protocol::socket;
    static constexpr std::size_t kBufferSize = 1024;
    // With this much room or less left after the data, unread bytes move to the overflow.
    static constexpr std::size_t kOverflowThreshold = 255;
    // What one peer can hold in output that its socket has not taken. A write finds room when
    // nothing waits (one message may be as long as the framing allows) or when what waits stays
    // within the bound with it. The largest messages of this system, the data events of the
    // phonebook and message relays (an OBEX packet of at most 64 KiB from a phone, a vCard or the
    // bMessage of a long SMS from the modem, paced by the relay's continue), are far below it, as
    // is all that a peer busy for seconds is sent meanwhile. A write beyond it ends the connection
    // as a lost one: the bytes are dropped, and on the loop the transport closes and reports
    // ENOBUFS.
    static constexpr std::size_t kMaxPendingOutput = 4u * 1024u * 1024u;

    explicit AsioBasicStreamSocketTransport(std::shared_ptr<Socket> socket);
    ~AsioBasicStreamSocketTransport() override;

    bool isOpen() override;
    bool open() override;
    void close() override;
    uint32_t read(uint8_t* dst, uint32_t count) override;
    void write(const uint8_t* src, uint32_t count) override;
    bool hasPendingOutput() override;
    virtual void setSocketOptions(Socket& socket);

    Socket& socket() { return *m_socket; }

private:
    // Receives at most this many times more in one handler after a receive that filled its room.
    static constexpr int kDirectReceives = 4;

    // Where the next receive goes: the free space of the fixed buffer, behind the overflow's
    // room while a long message arrives.
    std::array<net::mutable_buffer, 2> receiveRoom();
    void startReceive();
    // Receives what the socket holds now without waiting; 0 when nothing was taken.
    std::size_t receiveNow();
    void handleReceive(const ErrorCode& ec, std::size_t bytesTransferred);
    // Takes in received bytes and offers them to the listener.
    void take(std::size_t bytesTransferred);
    void deliver(uint32_t available);
    void writeAsync();
    // Sends what the socket takes at once; true when nothing is left to send.
    bool sendNow();
    void postFlush();
    void handleWrite(const ErrorCode& ec, std::size_t bytesTransferred);
    std::size_t pendingOutput() const;
    // The peer took too little: drops the output and ends the connection on the loop.
    void overflow(std::size_t waiting, uint32_t count);

    enum State { kClosed = 0, kOpen = 1 };
    State m_state = kClosed;
    std::shared_ptr<Socket> m_socket;
    FixedBuffer<kBufferSize> m_receiveBuffer;
    ByteQueue m_receiveOverflow;
    // Room at the end of the overflow that the pending receive fills first.
    std::size_t m_overflowRoom = 0;
    FixedBuffer<kBufferSize> m_sendBuffer;
    ByteQueue m_output;
    // The write in progress: the first m_sendingFromBuffer unread bytes of m_sendBuffer,
    // then all of m_sending (bytes taken from m_output), in one gathered write.
    std::size_t m_sendingFromBuffer = 0;
    ByteQueue m_sending;
    // The first write after a receive or a flush goes out in the write call; the writes that
    // follow it gather until a flush that runs after the current handler.
    bool m_sendAtOnce = true;
    bool m_flushPosted = false;
    // The output went beyond kMaxPendingOutput; the connection ends on the loop.
    bool m_overflowed = false;
    detail::HandlerMemory m_receiveMemory;
    detail::HandlerMemory m_writeMemory;
};

extern template class AsioBasicStreamSocketTransport<net::local::stream_protocol>;

}  // namespace tarn::armi
