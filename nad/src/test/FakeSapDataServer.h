// Stand-in for dovrel's SIM access data socket: a local stream socket below TARN_ROOT that takes
// one client and moves raw SIM Access Profile messages, one message per write, with no framing.
#pragma once

#include <chrono>
#include <string>

namespace nadtest {

class FakeSapDataServer {
public:
    FakeSapDataServer();
    ~FakeSapDataServer();
    FakeSapDataServer(const FakeSapDataServer&) = delete;
    FakeSapDataServer& operator=(const FakeSapDataServer&) = delete;

    bool listening() const { return m_listener >= 0; }
    bool hasClient() const { return m_client >= 0; }
    // Accepts the next client (a previous one is closed first).
    bool accept(std::chrono::milliseconds patience);
    // One message to the client, in one write.
    bool send(const std::string& message);
    // The bytes of one read: empty when nothing came in time or the client closed.
    std::string receive(std::chrono::milliseconds patience);
    // True once the client has closed its end.
    bool waitClientClosed(std::chrono::milliseconds patience);
    // Closes the client's connection, as the phone daemon does when the link drops.
    void dropClient();
    // Stops listening too, so a new client is refused.
    void stop();

private:
    bool readable(int fd, std::chrono::milliseconds patience) const;

    std::string m_path;
    int m_listener = -1;
    int m_client = -1;
};

}  // namespace nadtest
