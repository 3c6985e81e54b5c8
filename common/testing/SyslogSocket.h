#pragma once

#include <string>
#include <vector>

namespace testkit {

// The syslog daemon's socket (/dev/log below the test's TARN_ROOT, a datagram socket) while it
// lives. It reads only when asked: until then it stops reading, and its queue fills.
class SyslogSocket {
public:
    SyslogSocket();
    ~SyslogSocket();
    SyslogSocket(const SyslogSocket&) = delete;
    SyslogSocket& operator=(const SyslogSocket&) = delete;

    bool ok() const { return m_fd >= 0; }
    // The messages queued now, each whole, in order.
    std::vector<std::string> take();

private:
    std::string m_path;
    int m_fd = -1;
};

}  // namespace testkit
