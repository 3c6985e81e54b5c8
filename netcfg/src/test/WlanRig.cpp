/*
 * Drives the WLAN service from a test and compares the commands it sent with the expected chain.
 * The constructor arms a heartbeat on the loop, run() works the loop until a condition holds or
 * the limit passes, and note() keeps the longest gap seen between beats. set() and runFor() both
 * go through run(), so their time counts towards that gap as well.
 */
#include "netcfg/src/test/WlanRig.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "testing/LoopThread.h"
#include "util/SysPath.h"

namespace wlantest {

using namespace std::chrono_literals;

Commands stationChain(const std::string& ssid) {
    return {"DISCONNECT",
            "DISABLE_NETWORK 0",
            "SET_NETWORK 0 proto RSN",
            "SET_NETWORK 0 key_mgmt WPA-PSK",
            "SET_NETWORK 0 auth_alg OPEN",
            "SET_NETWORK 0 ssid \"" + ssid + "\"",
            "SET_NETWORK 0 psk \"secret-key\"",
            "SET_NETWORK 0 mode 0",
            "ENABLE_NETWORK 0",
            "SELECT_NETWORK 0",
            "BSSID 0 02:11:22:33:44:55",
            "RECONNECT"};
}

Commands withoutPolls(const Commands& all) {
    Commands out;
    for (const auto& c : all) {
        if (c != "STATUS" && c != "SIGNAL_POLL" && c != "PING") {
            out.push_back(c);
        }
    }
    return out;
}

bool holdsChain(const Commands& all, const Commands& chain) {
    Commands sent = withoutPolls(all);
    // An empty chain counts as held as soon as one command other than a poll was sent, but not
    // when none was.
    return std::search(sent.begin(), sent.end(), chain.begin(), chain.end()) != sent.end();
}

bool fillWpaQueue() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    std::strncpy(peer.sun_path, util::sysPath("/var/run/wpa_supplicant/wlan0").c_str(),
                 sizeof(peer.sun_path) - 1);
    bool full = false;
    for (int i = 0; fd >= 0 && i < 100000 && !full; ++i) {
        full = sendto(fd, "FILLER", 6, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) < 0 &&
               errno == EAGAIN;
    }
    if (fd >= 0) {
        // Datagrams already queued stay with the receiver after the sender closes, so the queue
        // remains full.
        close(fd);
    }
    return full;
}

Rig::Rig() {
    beat();
}

Rig::~Rig() {
    m_heartbeat.cancel();
}

bool Rig::open() {
    return diagnosticProxy.open() && service.start() && client.open();
}

void Rig::beat() {
    m_heartbeat.expires_after(10ms);
    m_heartbeat.async_wait([this](const tarn::armi::ErrorCode& ec) {
        // Cancelling the timer delivers an error here, and returning without a new beat() ends the
        // chain.
        if (ec) {
            return;
        }
        auto now = std::chrono::steady_clock::now();
        note(now);
        m_lastBeat = now;
        beat();
    });
}

bool Rig::run(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // Only the time the loop runs counts.
    m_lastBeat = std::chrono::steady_clock::now();
    bool held = testkit::runUntil(io, done, limit);
    // A handler that blocked until the end of the run has kept the heartbeat away too.
    note(std::chrono::steady_clock::now());
    return held;
}

void Rig::note(std::chrono::steady_clock::time_point now) {
    // The gap includes the 10 ms wait itself: an idle loop gives about 10 ms, a handler that
    // blocks for 80 ms at least 80 ms.
    m_longestStall =
        std::max(m_longestStall, std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastBeat));
}

void Rig::runFor(std::chrono::milliseconds period) {
    run([] { return false; }, period);
}

int Rig::set(WlanConfInterface::Mode mode, const std::string& ssid, const std::string& psk,
             const std::string& mac, WlanConfInterface::Encryption encryption) {
    // Shared with the answer's handler, which may still run after the time limit has ended this
    // call.
    auto error = std::make_shared<int>(-1);
    client.setConnectionParameters(mode, ssid, psk, encryption, mac,
                                   [error](const tarn::armi::ErrorCode& ec) { *error = ec.value(); });
    run([&] { return *error >= 0; });
    return *error;
}

size_t Rig::lines(const std::string& part, size_t from) const {
    auto texts = log.texts();
    size_t n = 0;
    for (size_t i = from; i < texts.size(); ++i) {
        n += texts[i].find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

}  // namespace wlantest
