#pragma once

// A WCC peer on TCP: accepts the unit's connection, records every frame it receives (its own
// reading of the framing: "PASS", length L, L bytes of type and payload) and sends connection
// requests or any raw bytes. Runs on a thread of its own; one connection at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wccsim {

struct ReceivedFrame {
    uint8_t type = 0;
    std::string payload;
    int connection = 0;  // 1 for the first accepted connection, and so on
};

class FakeWccPeer {
public:
    // Listens on address:port (port 0: a free one).
    explicit FakeWccPeer(const std::string& address = "127.0.0.1", uint16_t port = 0);
    ~FakeWccPeer();
    FakeWccPeer(const FakeWccPeer&) = delete;
    FakeWccPeer& operator=(const FakeWccPeer&) = delete;

    uint16_t port() const { return m_port; }
    // Connections accepted so far.
    int connections() const;
    bool waitForConnections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Whether a connection is open now.
    bool connected() const;

    std::vector<ReceivedFrame> frames() const;
    // Waits until count frames have arrived in all.
    bool waitForFrames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clearFrames();

    // Raw bytes to the open connection; false when none is open.
    bool sendRaw(const std::string& bytes);
    // A connection request frame: 1 CONNECT, 2 DISCONNECT.
    static std::string request(uint8_t value);
    // Closes the open connection (the unit sees the link end).
    void drop();
    // false: the peer stops reading what the unit sends (the unit's writes back up); true: it
    // reads on.
    void setReading(bool on);

    // The frames of a byte stream (bytes outside frames are skipped); rest keeps an unfinished tail.
    static std::vector<ReceivedFrame> parse(std::string& rest);
    // "type hexpayload" for the log of the program.
    static std::string describe(const ReceivedFrame& frame);

    // File descriptor of the open connection, -1 when none.
    int connectionFd() const;

private:
    void run();

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_client = -1;
    int m_connections = 0;
    bool m_reading = true;
    std::vector<ReceivedFrame> m_frames;
    std::thread m_thread;
};

}  // namespace wccsim
