#pragma once

// What the WLAN service's tests share: the service with its client and a fake diagnostic
// service on a loop that the test runs, and readers of the commands wpa_supplicant got.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "netcfg/src/WlanConfService.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/WlanConfProxy.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/FakeService.h"
#include "util/TimeScale.h"

namespace wlantest {

using Commands = std::vector<std::string>;

// The station chain for this SSID with the key "secret-key" and the peer 02:11:22:33:44:55.
Commands stationChain(const std::string& ssid);
// The commands without the polls ("STATUS", "SIGNAL_POLL") and the return checks ("PING").
Commands withoutPolls(const Commands& all);
// True when the commands, polls left out, hold the chain without a gap.
bool holdsChain(const Commands& all, const Commands& chain);

// Fills wpa_supplicant's socket queue from a socket of our own; true when it is full.
bool fillWpaQueue();

// The service, its client and a fake diagnostic service, with 1/100 of the real timers
// (the 2 s poll and the 10 s chain restart take 20 and 100 ms); the reply time-out runs on
// the time seam's clock. The loop runs only inside run(), which also measures the longest
// time the loop did not get to its 10 ms heartbeat.
class Rig {
public:
    Rig();
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Opens the diagnostic proxy, the service's socket and the client.
    bool open();
    bool run(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Runs the loop for this long.
    void runFor(std::chrono::milliseconds period);
    // setConnectionParameters as a client: the error value of its answer, -1 without one.
    int set(WlanConfInterface::Mode mode, const std::string& ssid, const std::string& psk,
            const std::string& mac, WlanConfInterface::Encryption encryption = WlanConfInterface::WPA2);
    int set(const std::string& ssid) {
        return set(WlanConfInterface::Station, ssid, "secret-key", "02:11:22:33:44:55");
    }
    std::chrono::milliseconds longestStall() const { return m_longestStall; }

    // Log lines from the index on that contain the text.
    size_t lines(const std::string& part, size_t from = 0) const;

private:
    void beat();
    void note(std::chrono::steady_clock::time_point now);

    util::ScopedTimeScale m_scale{0.01};

public:
    oswtest::LogCapture log;
    testkit::LoopThread peers;
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    tarn::armi::IoService io;
    DiagnosticProxy diagnosticProxy{io, "Diagnostic"};
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, WlanConfInterface::socketPath};
    WlanConfService service{io, acceptor, diagnosticProxy};
    WlanConfProxy client{io};

private:
    tarn::armi::net::steady_timer m_heartbeat{io};
    std::chrono::steady_clock::time_point m_lastBeat;
    std::chrono::milliseconds m_longestStall{0};
};

}  // namespace wlantest
