/*
 * Answers text commands, one per line, on a Unix socket from a background runner. The runner's
 * loop accepts one client at a time and hands it to serve, which passes each line to the callback
 * and writes back the reply. The listening descriptor doubles as the running flag, and the stop
 * pipe wakes the loop from either poll.
 */
#include "simulator/btkit/CommandBridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "util/SysPath.h"

namespace btkit {
namespace {

constexpr std::size_t kMaxLine = 256;

// A write may take only part of the text, so it repeats from where the last one ended. Empty text
// succeeds without writing.
bool sendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void serve(int fd, int stopFd, const CommandAnswer& answer) {
    std::string pending;
    char buffer[128];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // One read can hold several commands or a piece of one: "a\nb" answers "a" and keeps "b"
        // for the next read.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!sendAll(fd, answer(line))) {
                return;
            }
        }
        if (pending.size() > kMaxLine) {
            if (!sendAll(fd, "error\n")) {
                return;
            }
            pending.clear();
        }
    }
}

}  // namespace

bool startCommandBridge(CommandBridge& bridge, const char* path, const char* what, CommandAnswer answer) {
    // Already running: the new path and callback are ignored.
    if (bridge.listenFd >= 0) {
        return true;
    }
    bridge.path = util::sysPath(path);
    const int listenFd = listenUnix(bridge.path, what);
    if (listenFd < 0) {
        return false;
    }
    bridge.listenFd = listenFd;
    BridgeRunner& runner = bridge.runner;
    // Holds the runner by reference, so the bridge must stay in place until it is stopped.
    auto run = [listenFd, &runner, answer = std::move(answer)] {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {runner.stopPipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
                return;
            }
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    serve(fd, runner.stopPipe[0], answer);
                    ::close(fd);
                }
            }
        }
    };
    if (!startBridgeRunner(runner, std::move(run))) {
        ::close(bridge.listenFd);
        bridge.listenFd = -1;
        return false;
    }
    return true;
}

void stopCommandBridge(CommandBridge& bridge, const char* what) {
    if (bridge.listenFd < 0) {
        return;
    }
    // The runner goes first, as its loop still polls the descriptor closed next.
    stopBridgeRunner(bridge.runner, what);
    ::close(bridge.listenFd);
    ::unlink(bridge.path.c_str());
    bridge.listenFd = -1;
}

}  // namespace btkit
