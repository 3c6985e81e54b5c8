/*
 * Opens the Unix sockets of simulated peers and runs the thread that serves them. An endpoint
 * takes part only when its environment variable holds an address. The stop pipe is made before the
 * thread starts and closed after it has been joined, so the thread can use it for its whole life.
 */
#include "simulator/btkit/BridgeSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bt/BtAddress.h"
#include "debug/OSW_debug.h"
#include "util/SysPath.h"

namespace btkit {

int listenUnix(const std::string& path, const char* what) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path as long as the array is refused too, since the terminating NUL needs the last byte.
    if (path.size() >= sizeof sa.sun_path) {
        OSW_ERROR("%s path too long: %s", what, path.c_str());
        return -1;
    }
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Evaluation stops at the first call that fails, so errno still belongs to that call when it
    // is logged.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
        OSW_ERROR("%s on %s: %s", what, path.c_str(), std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

bool openBridgeEndpoint(BridgeEndpoint& endpoint, const char* what, const char* peer, bool& opened) {
    const char* address = std::getenv(endpoint.variable);
    if (address == nullptr) {
        // An unset variable is no error: the endpoint stays closed and `opened` keeps its value.
        return true;
    }
    bt::BtAddress parsed;
    if (!parsed.setFromString(address)) {
        return false;
    }
    endpoint.address = parsed.toBdAddr();
    endpoint.listenFd = listenUnix(util::sysPath(endpoint.path), what);
    if (endpoint.listenFd < 0) {
        return false;
    }
    OSW_debugOut(1, "simulated %s %s on %s", peer, address, util::sysPath(endpoint.path).c_str());
    opened = true;
    return true;
}

void closeBridgeEndpoint(BridgeEndpoint& endpoint) {
    // An endpoint that was not opened, or is closed already, is left alone together with its path.
    if (endpoint.listenFd >= 0) {
        ::close(endpoint.listenFd);
        ::unlink(util::sysPath(endpoint.path).c_str());
        endpoint.listenFd = -1;
    }
}

bool startBridgeRunner(BridgeRunner& runner, std::function<void()> run) {
    if (::pipe2(runner.stopPipe, O_CLOEXEC) != 0) {
        return false;
    }
    // Set before the thread exists, so `run` finds it true from its first instruction.
    runner.running = true;
    runner.thread = std::thread(std::move(run));
    return true;
}

void stopBridgeRunner(BridgeRunner& runner, const char* what) {
    const char stop = 1;
    if (::write(runner.stopPipe[1], &stop, 1) < 0) {
        OSW_ERROR("%s stop: %s", what, std::strerror(errno));
    }
    if (runner.thread.joinable()) {
        runner.thread.join();
    }
    ::close(runner.stopPipe[0]);
    ::close(runner.stopPipe[1]);
    runner.stopPipe[0] = runner.stopPipe[1] = -1;
    runner.running = false;
}

}  // namespace btkit
