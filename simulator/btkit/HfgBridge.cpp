#include "simulator/btkit/HfgBridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bt/BtAddress.h"
#include "debug/OSW_debug.h"
#include "simulator/btkit/BridgeSocket.h"
#include "simulator/btkit/HfgPeer.h"
#include "util/SysPath.h"

namespace btkit {
namespace {

constexpr std::size_t kUnits = 2;
constexpr std::size_t kMaxPending = 1024;

struct Unit {
    Unit(const char* v, const char* p) : variable(v), path(p) {}
    const char* variable;
    const char* path;
    BD_ADDR address{};
    int listenFd = -1;
    int clientFd = -1;
    std::string pending;
};

struct Bridge {
    Unit units[kUnits] = {Unit("TARN_SIM_HU", kHuHfpBridgePath), Unit("TARN_SIM_BTH", kBthHfpBridgePath)};
    int stopPipe[2] = {-1, -1};
    std::thread thread;
    std::mutex mutex;  // guards the client descriptors against the sink
    bool running = false;
};

Bridge& bridge() {
    static Bridge instance;
    return instance;
}

// The unit's output to its client; dropped when nobody listens or the client does not read.
void sink(uint8_t channel, const std::string& text) {
    std::lock_guard<std::mutex> lock(bridge().mutex);
    if (channel < kUnits && bridge().units[channel].clientFd >= 0) {
        (void)::send(bridge().units[channel].clientFd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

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
    while ((end = unit.pending.find_first_of("\r\n")) != std::string::npos) {
        const std::string line = unit.pending.substr(0, end);
        unit.pending.erase(0, end + 1);
        if (!line.empty()) {
            hfgUnitSend(channel, line);
        }
    }
    if (unit.pending.size() > kMaxPending) {
        unit.pending.clear();
    }
    return true;
}

void run() {
    Bridge& b = bridge();
    for (;;) {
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
    for (Unit& unit : b.units) {
        const char* address = std::getenv(unit.variable);
        if (address == nullptr) {
            continue;
        }
        bt::BtAddress parsed;
        if (!parsed.setFromString(address)) {
            return false;
        }
        unit.address = parsed.toBdAddr();
        unit.listenFd = listenUnix(util::sysPath(unit.path), "hands-free bridge");
        if (unit.listenFd < 0) {
            return false;
        }
        OSW_debugOut(1, "simulated hands-free unit %s on %s", address, util::sysPath(unit.path).c_str());
        any = true;
    }
    if (!any) {
        return true;
    }
    if (::pipe2(b.stopPipe, O_CLOEXEC) != 0) {
        return false;
    }
    hfgSetUnitSink(sink);
    b.running = true;
    b.thread = std::thread(run);
    return true;
}

void stopHfgBridge() {
    Bridge& b = bridge();
    if (!b.running) {
        return;
    }
    const char stop = 1;
    if (::write(b.stopPipe[1], &stop, 1) < 0) {
        OSW_ERROR("hands-free bridge stop: %s", std::strerror(errno));
    }
    if (b.thread.joinable()) {
        b.thread.join();
    }
    hfgSetUnitSink(nullptr);
    for (Unit& unit : b.units) {
        setClient(unit, -1);
        if (unit.listenFd >= 0) {
            ::close(unit.listenFd);
            ::unlink(util::sysPath(unit.path).c_str());
            unit.listenFd = -1;
        }
    }
    ::close(b.stopPipe[0]);
    ::close(b.stopPipe[1]);
    b.stopPipe[0] = b.stopPipe[1] = -1;
    b.running = false;
}

}  // namespace btkit
