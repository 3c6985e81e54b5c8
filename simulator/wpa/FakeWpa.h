#pragma once

// A stand-in for wpa_supplicant's control socket: a Unix datagram responder on
// <prefix>/var/run/wpa_supplicant/wlan0 that records every command and answers each
// with one datagram as scripted (default "OK"; STATUS "wpa_state=DISCONNECTED"; PING
// "PONG"). Like wpa_supplicant 2.10 it reads a command only up to its first NUL, answers
// "FAIL" to an SSID over 32 bytes, a key that is neither 8-63 characters between quotes
// nor 64 hex digits and a BSSID that does not begin with six groups of two hex digits,
// and does not answer a request over 8192 bytes. It can also hold its answers back, lose
// one, stop reading its socket, go away and come back.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wpasim {

class FakeWpa {
public:
    // Longest request that wpa_supplicant reads; a longer one gets no answer.
    static constexpr size_t kMaxRequest = 8192;

    FakeWpa();
    ~FakeWpa();
    FakeWpa(const FakeWpa&) = delete;
    FakeWpa& operator=(const FakeWpa&) = delete;

    // Binds the socket and starts answering; false when binding failed. After stop() it
    // starts again on a new socket (wpa_supplicant restarted); the record stays.
    bool start();
    // Closes the socket and removes its file: wpa_supplicant went away.
    void stop();

    // The answer to commands that begin with prefix (longest prefix wins).
    void reply(const std::string& prefix, const std::string& answer);
    // Answers the next command with this prefix once, then the lasting rule again.
    void replyOnce(const std::string& prefix, const std::string& answer);
    // Never answers the next command with this prefix: a lost reply.
    void dropOnce(const std::string& prefix);
    // From the next command with this prefix on, every answer waits, in order, for
    // releaseAnswers(): a peer that answers late.
    void holdAnswers(const std::string& prefix);
    void releaseAnswers();
    // Leaves the datagrams in the socket's queue until resumeReading(), or at the latest
    // until limit has passed: a peer that stops reading.
    void stopReading(std::chrono::milliseconds limit = std::chrono::hours(1));
    void resumeReading();

    std::vector<std::string> commands() const;
    size_t count(const std::string& command) const;
    void clear();
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    struct Held {
        std::string answer;
        sockaddr_un to;
        socklen_t length;
    };

    void run();
    void wake();
    std::optional<std::string> answerFor(const std::string& datagram);
    void sendLocked(const std::string& answer, const sockaddr_un& to, socklen_t length);

    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::string m_path;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_reading = true;
    std::chrono::steady_clock::time_point m_readAgain;
    std::map<std::string, std::string> m_rules;
    std::multimap<std::string, std::optional<std::string>> m_once;
    std::optional<std::string> m_holdFrom;
    bool m_holding = false;
    std::vector<Held> m_held;
    std::vector<std::string> m_commands;
};

}  // namespace wpasim
