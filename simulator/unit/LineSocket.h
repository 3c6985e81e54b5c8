// A client of the simulated peers' line-based Unix sockets (modemsim's control channel,
// vehiclesim's bridge, the kits' bridges): one request line out, answer lines back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace unitsim {

class LineSocket {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kPatience{std::chrono::seconds(20)};

    LineSocket() = default;
    ~LineSocket();
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;

    // Connects to the socket at the (already prefixed) path, trying again until it takes the
    // connection or the deadline passes.
    bool connect(const std::string& path, Duration deadline = kPatience);
    void close();

    // Writes the line and the end given (LF, or CR for the hands-free bridges).
    bool send(const std::string& line, const std::string& end = "\n");
    // The next non-empty line without its CR/LF; nothing at the deadline or when the peer closed.
    std::optional<std::string> readLine(Duration deadline = kPatience);
    // Lines up to and including the first for which last holds; nothing at the deadline.
    std::optional<std::vector<std::string>> readUntil(const std::function<bool(const std::string&)>& last,
                                                      Duration deadline = kPatience);
    // Exactly n bytes as they come (after the lines read so far); nothing at the deadline.
    std::optional<std::string> readBytes(size_t n, Duration deadline = kPatience);
    // send, then the first answer line.
    std::optional<std::string> request(const std::string& line, Duration deadline = kPatience);

private:
    // Reads what is there into m_pending, waiting up to the end; false at the end or when closed.
    bool fill(std::chrono::steady_clock::time_point end);

    int m_fd = -1;
    std::string m_pending;
};

}  // namespace unitsim
