/*
 * Lets an outside client play a simulated hands-free unit over a Unix socket. One poll loop
 * accepts clients and cuts their bytes into lines for hfgUnitSend, while text for the unit comes
 * back through sink, which the kit calls with the channel number. Both directions meet in the
 * single Bridge object, whose mutex covers replacing a client descriptor and sending on it.
 * Starting installs the sink before the loop; stopping ends the loop before any descriptor is
 * closed.
 */
#include "simulator/btkit/HfgBridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "simulator/btkit/BridgeSocket.h"
#include "simulator/btkit/HfgPeer.h"

namespace btkit {
namespace {

constexpr std::size_t kUnits = 2;
constexpr std::size_t kMaxPending = 1024;

struct Unit : BridgeEndpoint {
    using BridgeEndpoint::BridgeEndpoint;
    std::string pending;
};

struct Bridge : BridgeRunner {
    Unit units[kUnits] = {Unit("TARN_SIM_HU", kHuHfpBridgePath), Unit("TARN_SIM_BTH", kBthHfpBridgePath)};
    std::mutex mutex;  // guards the client descriptors against the sink
};

Bridge& bridge() {
    static Bridge instance;
    return instance;
}

// The unit's output to its client; dropped when nobody listens or the client does not read.
void sink(uint8_t channel, const std::string& text) {
    // Held across the send, so setClient cannot close the descriptor in between and let its number
    // be reused. MSG_DONTWAIT keeps the hold short.
    std::lock_guard<std::mutex> lock(bridge().mutex);
    if (channel < kUnits && bridge().units[channel].clientFd >= 0) {
        (void)::send(bridge().units[channel].clientFd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

// Passing -1 leaves the unit without a client. A new client replaces the old one, and the
// unfinished text goes too, so it is not joined to the newcomer's first line.
void setClient(Unit& unit, int fd) {
    std::lock_guard<std::mutex> lock(bridge().mutex);
    if (unit.clientFd >= 0) {
        ::close(unit.clientFd);
    }
    unit.clientFd = fd;
    unit.pending.clear();
}

// Reads from the unit's client; false when it went away.
bool readClient(uint8_t channel, Unit& unit) {
    char buffer[256];
    const ssize_t n = ::read(unit.clientFd, buffer, sizeof buffer);
    if (n <= 0) {
        return false;
    }
    unit.pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // Either character ends a line, so "AT+CLCC\r\n" gives one command and one empty line, which
    // is skipped.
    while ((end = unit.pending.find_first_of("\r\n")) != std::string::npos) {
        const std::string line = unit.pending.substr(0, end);
        unit.pending.erase(0, end + 1);
        if (!line.empty()) {
            hfgUnitSend(channel, line);
        }
    }
    // Only an unterminated tail is left here, at most 1024 + 256 bytes before it is dropped.
    if (unit.pending.size() > kMaxPending) {
        unit.pending.clear();
    }
    return true;
}

void run() {
    Bridge& b = bridge();
    for (;;) {
        // Rebuilt each round because clients change. Unit 1 has its listener in slot 3 and its
        // client in slot 4; poll ignores a negative descriptor.
        pollfd fds[1 + 2 * kUnits];
        fds[0] = {b.stopPipe[0], POLLIN, 0};
        for (std::size_t i = 0; i < kUnits; ++i) {
            fds[1 + 2 * i] = {b.units[i].listenFd, POLLIN, 0};
            fds[2 + 2 * i] = {b.units[i].clientFd, POLLIN, 0};
        }
        if (::poll(fds, 1 + 2 * kUnits, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents & POLLIN) {
            return;
        }
        for (std::size_t i = 0; i < kUnits; ++i) {
            Unit& unit = b.units[i];
            const auto channel = static_cast<uint8_t>(i);
            if (fds[1 + 2 * i].revents & POLLIN) {
                int fd = ::accept4(unit.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    setClient(unit, fd);
                    hfgUnitConnect(channel, unit.address);
                }
            }
            if ((fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) && !readClient(channel, unit)) {
                setClient(unit, -1);
            }
        }
    }
}

}  // namespace

bool startHfgBridge() {
    Bridge& b = bridge();
    if (b.running) {
        return true;
    }
    bool any = false;
    if (!openBridgeEndpoints(b.units, "hands-free bridge", "hands-free unit", any)) {
        return false;
    }
    if (!any) {
        return true;
    }
    hfgSetUnitSink(sink);
    return startBridgeRunner(b, run);
}

void stopHfgBridge() {
    Bridge& b = bridge();
    if (!b.running) {
        return;
    }
    stopBridgeRunner(b, "hands-free bridge");
    hfgSetUnitSink(nullptr);
    for (Unit& unit : b.units) {
        setClient(unit, -1);
        closeBridgeEndpoint(unit);
    }
}

}  // namespace btkit
