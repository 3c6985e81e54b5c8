#pragma once

// A stand-in for wpa_supplicant's control socket: a Unix datagram responder on
// <prefix>/var/run/wpa_supplicant/wlan0 that records every command and answers each
// with one datagram as scripted (default "OK"; STATUS "wpa_state=DISCONNECTED").

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wpasim {

class FakeWpa {
public:
    FakeWpa();
    ~FakeWpa();
    FakeWpa(const FakeWpa&) = delete;
    FakeWpa& operator=(const FakeWpa&) = delete;

    // Binds the socket and starts answering; false when binding failed.
    bool start();
    // Closes the socket and removes its file: wpa_supplicant went away.
    void stop();

    // The answer to commands that begin with prefix (longest prefix wins).
    void reply(const std::string& prefix, const std::string& answer);
    // Answers the next command with this prefix once, then the lasting rule again.
    void replyOnce(const std::string& prefix, const std::string& answer);

    std::vector<std::string> commands() const;
    size_t count(const std::string& command) const;
    void clear();
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    void run();
    std::string answerFor(const std::string& command);

    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::string m_path;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::string> m_rules;
    std::multimap<std::string, std::string> m_once;
    std::vector<std::string> m_commands;
};

}  // namespace wpasim
