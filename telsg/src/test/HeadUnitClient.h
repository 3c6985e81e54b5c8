#pragma once

// The head unit as a TelSG telephone-service client over TCP (the generated client on a broker
// of its own), keeping the events it receives as texts and the data volume counters it is sent.
// No asio in this header: tests that also use the framework's fakes include it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telsgtest {

struct Counter {
    double received = 0;
    int receivedUnit = 0;
    double transmitted = 0;
    int transmittedUnit = 0;
};

// True when a TCP connection to address:port is accepted (the server is open).
bool tcpConnects(const char* address, uint16_t port);

class HeadUnitClient {
public:
    // Connects to the telephone service at uri ("tcp://address:port/#0").
    explicit HeadUnitClient(const std::string& uri);
    ~HeadUnitClient();
    HeadUnitClient(const HeadUnitClient&) = delete;
    HeadUnitClient& operator=(const HeadUnitClient&) = delete;

    void subscribe(int16_t clientID);
    void setOfflineMode(bool active, int16_t clientID);
    // Takes the access point last notified as the user's choice (setInternetAccessPoint with
    // isConfigured); false before any was notified.
    bool confirmAccessPoint(int16_t clientID);

    // Waits until an event of this text arrived, e.g. "offlineModeChanged 1 5".
    bool waitFor(const std::string& text);
    bool waitForCounter(const std::function<bool(const Counter&)>& test);
    std::vector<Counter> counters() const;
    std::string events() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace telsgtest
