/*
 * Lets a test play one end of a connection byte by byte while the transport under test runs on a
 * thread of its own. A test typically builds bytes with makeFrame, sends them through a RawPeer
 * and reads the answer back as a Frame, with bounded waits so that a silent peer fails the test
 * instead of hanging it. Recorder is the listener on the transport's side: callbacks fill its
 * lists under a mutex, and test threads wait on its condition variable. IoThread drives the asio
 * handlers and has to outlive the transports' closing, since their cancelled handlers run on it.
 */
#pragma once
// Helpers of the WebSocket and UDP tests: a blocking raw socket peer that speaks frames by hand,
// a recorder of messages and states, and an io_service on its own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorlane/transport/RpcMessageBuffer.h"
#include "quorlane/transport/RpcTransport.h"

namespace testing_ws {

// One received frame.
struct Frame {
    // The defaults describe "no frame": readFrame sets fin and opcode only after the whole payload
    // has arrived, so a payload cut short still shows opcode -1.
    bool fin = false;
    int opcode = -1;
    bool masked = false;
    std::string payload;
};

// Encodes a frame: first byte as given, the length code (or declared length), optional mask.
inline std::string makeFrame(uint8_t first, const std::string& payload, bool mask,
                             uint64_t declared = ~0ull) {
    // All ones means "use the payload's size". Another value is written as given, so a header can
    // be made without its payload, as reassemble does, or with a length that differs from it.
    uint64_t length = declared == ~0ull ? payload.size() : declared;
    std::string out(1, static_cast<char>(first));
    uint8_t maskBit = mask ? 0x80 : 0;
    // The shortest length form is chosen, high byte first. 125 fits in the second byte; 300
    // becomes 126, 0x01, 0x2C; 70000 becomes 127 and eight bytes ending in 0x01, 0x11, 0x70.
    if (length <= 125) {
        out += static_cast<char>(maskBit | length);
    } else if (length <= 0xFFFF) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int i = 7; i >= 0; --i) {
            out += static_cast<char>(length >> (8 * i));
        }
    }
    // A fixed key keeps the frames identical from run to run.
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if (mask) {
        out.append(reinterpret_cast<const char*>(key), 4);
    }
    size_t start = out.size();
    out += payload;
    if (mask) {
        // Only the payload is masked, and the key index counts from the payload's start, not the
        // frame's: byte 4 uses key[0] again.
        for (size_t i = 0; i < payload.size(); ++i) {
            out[start + i] = static_cast<char>(out[start + i] ^ key[i & 3]);
        }
    }
    return out;
}

// A blocking TCP peer on loopback.
class RawPeer {
public:
    // Takes ownership of the descriptor, which the destructor closes; -1 stands for none.
    explicit RawPeer(int fd = -1) : m_fd(fd) {}
    ~RawPeer() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // A copy would close the same descriptor a second time.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // from: the local loopback address to connect from (Linux answers every 127.x.y.z), or none.
    static std::unique_ptr<RawPeer> connectTo(uint16_t port, const char* from = nullptr) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from != nullptr) {
            // Binding has to come before connect, which would otherwise pick the source address
            // itself. The port stays 0, so the system chooses a free one.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
                ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd);
                return nullptr;
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return nullptr;
        }
        // Sends small frames at once instead of holding them back until earlier data is
        // acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::make_unique<RawPeer>(fd);
    }

    bool send(const std::string& bytes) {
        size_t sent = 0;
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns writing to a closed connection into an error return; without it,
        // SIGPIPE would end the test process.
        while (sent < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Exactly n bytes within the time bound.
    bool read(void* into, size_t n, int timeoutMs = 5000) {
        auto* out = static_cast<char*>(into);
        size_t got = 0;
        // One deadline covers the whole read, and each poll gets only the time left, so a peer
        // that trickles single bytes can't stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got < n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) {
                return false;
            }
            // 0 means the peer closed its side. Bytes already taken from the socket are not put
            // back after a failure.
            ssize_t r = ::recv(m_fd, out + got, n - got, 0);
            if (r <= 0) {
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // The header block up to and including the blank line; "" on failure.
    std::string readHeader() {
        std::string text;
        char c;
        // Reads one byte at a time so that nothing past the blank line is consumed: a frame sent
        // right behind the header stays in the socket for readFrame. The time bound applies to
        // each byte, not to the whole header.
        while (text.size() < 4096 && read(&c, 1)) {
            text += c;
            if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0) {
                return text;
            }
        }
        return std::string();
    }
    // One frame; opcode -1 when none arrived.
    Frame readFrame(int timeoutMs = 5000) {
        Frame frame;
        uint8_t h[2];
        if (!read(h, 2, timeoutMs)) {
            return frame;
        }
        // The low seven bits hold the length or, as 126 and 127, announce 2 or 8 further length
        // bytes.
        uint64_t length = h[1] & 0x7F;
        frame.masked = (h[1] & 0x80) != 0;
        size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        uint8_t ext[8];
        if (extra > 0) {
            read(ext, extra);
            length = 0;
            // High byte first: 0x01, 0x2C gives (1 << 8) | 0x2C = 300.
            for (size_t i = 0; i < extra; ++i) {
                length = (length << 8) | ext[i];
            }
        }
        uint8_t key[4] = {0, 0, 0, 0};
        if (frame.masked) {
            read(key, 4);
        }
        frame.payload.resize(length);
        if (length > 0 && !read(&frame.payload[0], length)) {
            return frame;
        }
        // XOR with the same key undoes the mask.
        for (size_t i = 0; frame.masked && i < length; ++i) {
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i & 3]);
        }
        frame.fin = (h[0] & 0x80) != 0;
        frame.opcode = h[0] & 0x0F;
        return frame;
    }
    // True when the peer closed the connection within the bound (bytes before that are dropped).
    bool closedByPeer(int timeoutMs = 5000) {
        char sink[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            // Polls in slices of 50 ms so that the deadline is checked between them. A reset
            // connection counts as closed too, as recv then returns -1.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                ssize_t r = ::recv(m_fd, sink, sizeof sink, 0);
                if (r <= 0) {
                    return true;
                }
            }
        }
        return false;
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The close code carried by a close frame, or -1.
inline int closeCode(const Frame& frame) {
    if (frame.opcode != 8 || frame.payload.size() < 2) {
        return -1;
    }
    // High byte first: 0x03, 0xE8 is 1000. The casts matter where char is signed, as 0xE8 would
    // otherwise extend to a negative number and spoil the upper bits.
    return (static_cast<uint8_t>(frame.payload[0]) << 8) | static_cast<uint8_t>(frame.payload[1]);
}

// A message buffer holding body behind the header room, ready to send.
inline std::shared_ptr<quorlane::transport::RpcMessageBuffer> message(const std::string& body) {
    auto buffer = std::make_shared<quorlane::transport::RpcMessageBuffer>();
    buffer->write(body.data(), static_cast<uint32_t>(body.size()));
    return buffer;
}

// Copies the bytes from the read position to the end without moving the position, so the buffer
// can still be read or sent afterwards.
inline std::string body(const quorlane::transport::RpcMessageBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data.get()) + buffer.position,
                       buffer.size - buffer.position);
}

// Records messages and states; optionally echoes each message back on the reply transport.
class Recorder : public quorlane::transport::RpcTransportMessageListener,
                 public quorlane::transport::RpcTransportEventListener {
public:
    explicit Recorder(bool echo = false) : m_echo(echo) {}

    void messageReceived(std::shared_ptr<quorlane::transport::RpcTransport>,
                         std::shared_ptr<quorlane::transport::RpcBaseTransport> replyTo,
                         std::shared_ptr<quorlane::transport::RpcMessageBuffer>& buffer) override {
        // The echo is sent before the message is recorded, so a test woken by waitMessages knows
        // that sendMessage has already been called. It also happens outside the lock, leaving the
        // mutex free for a status callback raised during the send.
        std::string text = body(*buffer);
        if (m_echo) {
            replyTo->sendMessage(message(text));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(text);
        m_changed.notify_all();
    }
    void transportStatusChanged(std::shared_ptr<quorlane::transport::RpcTransport>,
                                quorlane::transport::RpcTransportState::type state,
                                quorlane::transport::RpcTransportStatusChangedFlags::type) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.push_back(state);
        m_changed.notify_all();
    }
    // Waits until count messages arrived.
    bool waitMessages(size_t count, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count is a total since construction, as messages are never removed: to wait for a
        // second batch of 3 after a first of 3, pass 6.
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_messages.size() >= count; });
    }
    bool waitState(quorlane::transport::RpcTransportState::type state, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            // Searches the whole history, so a state that was reached and left again before the
            // call still counts.
            for (auto s : m_states) {
                if (s == state) {
                    return true;
                }
            }
            return false;
        });
    }
    // Returns a copy, which stays valid while callbacks go on adding messages.
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    bool m_echo;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
    std::vector<quorlane::transport::RpcTransportState::type> m_states;
};

// An io_service run by one thread until destruction. Close the transports first: the thread
// then runs out of work (their cancelled handlers release them); it is stopped after 3 s.
class IoThread {
public:
    IoThread()
        : io(std::make_shared<boost::asio::io_service>()),
          m_work(new boost::asio::io_service::work(*io)),
          m_thread([this] {
              io->run();
              m_done = true;
          }) {}
    ~IoThread() {
        // Dropping the work object lets run() return once no handlers are left. stop() ends a
        // run() that is still busy after the wait, and join() must follow because destroying a
        // joinable thread terminates the program.
        m_work.reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!m_done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        io->stop();
        m_thread.join();
    }
    std::shared_ptr<boost::asio::io_service> io;

private:
    std::unique_ptr<boost::asio::io_service::work> m_work;
    std::atomic<bool> m_done{false};
    // Declared last so that it starts last: members are initialized in declaration order, and the
    // thread uses io and m_done at once. Without m_work already in place, run() could return
    // immediately for lack of work.
    std::thread m_thread;
};

}  // namespace testing_ws
