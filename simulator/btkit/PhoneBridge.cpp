#include "simulator/btkit/PhoneBridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "bt/BtAddress.h"
#include "debug/OSW_debug.h"
#include "simulator/btkit/BridgeCommand.h"
#include "simulator/btkit/SimPhone.h"
#include "util/SysPath.h"

namespace btkit {
namespace {

constexpr std::size_t kMaxLine = 256;

struct Bridge {
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    std::thread thread;
};

Bridge& bridge() {
    static Bridge instance;
    return instance;
}

void serve(int fd) {
    std::string pending;
    char buffer[128];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {bridge().stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const std::string answer = phoneBridgeCommand(line);
            if (::write(fd, answer.data(), answer.size()) < 0) {
                return;
            }
        }
        if (pending.size() > kMaxLine) {
            const char error[] = "error\n";
            if (::write(fd, error, sizeof error - 1) < 0) {
                return;
            }
            pending.clear();
        }
    }
}

// One client at a time, until the stop pipe is written.
void run() {
    pollfd fds[2] = {{bridge().listenFd, POLLIN, 0}, {bridge().stopPipe[0], POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            int fd = ::accept(bridge().listenFd, nullptr, nullptr);
            if (fd >= 0) {
                serve(fd);
                ::close(fd);
            }
        }
    }
}

}  // namespace

std::string phoneBridgeCommand(const std::string& line) {
    const BridgeCommand command = parseBridgeCommand(line);
    switch (command.kind) {
        case BridgeCommand::Ring:
            phoneIncomingCall(command.number);
            break;
        case BridgeCommand::Answer:
            phoneRemoteAnswers();
            break;
        case BridgeCommand::HangUp:
            phoneRemoteHangsUp();
            break;
        case BridgeCommand::Connect:
            phoneConnects();
            break;
        case BridgeCommand::Drop:
            phoneDropsLink();
            break;
        case BridgeCommand::Calls: {
            std::ostringstream out;
            for (const auto& c : phoneCalls()) {
                out << int(c.index) << " " << int(c.dir) << " " << int(c.state) << " " << c.number << "\n";
            }
            return out.str() + "ok\n";
        }
        case BridgeCommand::Received: {
            std::string out;
            for (const auto& r : phoneReceived()) {
                out += r + "\n";
            }
            return out + "ok\n";
        }
        default:
            return "error\n";
    }
    return "ok\n";
}

bool startPhoneBridge() {
    const char* address = std::getenv("TARN_SIM_PHONE");
    if (address == nullptr || bridge().listenFd >= 0) {
        return true;
    }
    PhoneDesc desc;
    desc.address = bt::BtAddress(address).toBdAddr();
    setPhone(desc);

    const std::string path = util::sysPath(kPhoneBridgePath);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        OSW_ERROR("phone bridge path too long: %s", path.c_str());
        return false;
    }
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
        ::pipe2(bridge().stopPipe, O_CLOEXEC) != 0) {
        OSW_ERROR("phone bridge on %s: %s", path.c_str(), std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    bridge().listenFd = fd;
    bridge().thread = std::thread(run);
    OSW_debugOut(1, "simulated phone %s on %s", address, path.c_str());
    return true;
}

void stopPhoneBridge() {
    Bridge& b = bridge();
    if (b.listenFd < 0) {
        return;
    }
    const char stop = 1;
    if (::write(b.stopPipe[1], &stop, 1) < 0) {
        OSW_ERROR("phone bridge stop: %s", std::strerror(errno));
    }
    if (b.thread.joinable()) {
        b.thread.join();
    }
    ::close(b.listenFd);
    ::close(b.stopPipe[0]);
    ::close(b.stopPipe[1]);
    ::unlink(util::sysPath(kPhoneBridgePath).c_str());
    b = Bridge{};
}

}  // namespace btkit
