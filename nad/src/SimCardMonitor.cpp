#include "nad/src/SimCardMonitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "debug/OSW_debug.h"
#include "util/SysPath.h"

namespace {

const char* const kSimDetectLine = "/dev/tarn/modem/sim-detect";
constexpr int kPollTimeoutMs = 5000;

// The line, when it is one: a file or a device. A FIFO in its place would report a hang-up at every
// poll once a writer came and went, which would spin the monitor.
int openLine() {
    int fd = open(util::sysPath(kSimDetectLine).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)))) {
        OSW_debugOut(0, "SimCardMonitor::%s() %s is no line", "openLine", kSimDetectLine);
        close(fd);
        fd = -1;
    }
    return fd;
}

// One byte at offset 0, or 0 when none could be read.
char readLine(int fd) {
    char c = 0;
    return pread(fd, &c, 1, 0) == 1 ? c : 0;
}

// A line that is a plain file (as the simulated module keeps it) signals no urgent data:
// its writes are watched instead. -1 when the file cannot be watched.
int watchWrites() {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 &&
        inotify_add_watch(fd, util::sysPath(kSimDetectLine).c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

void drain(int fd) {
    char buffer[512];
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
}

}  // namespace

SimCardMonitor::SimCardMonitor(tarn::armi::IoService& io) : m_io(io), m_debounce(io) {
    m_stopEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_stopEvent < 0) {
        throw std::runtime_error("errro creating eventfd for SimCardMonitor!");
    }
}

SimCardMonitor::~SimCardMonitor() {
    stop();
    close(m_stopEvent);
    m_debounce.cancel();
}

void SimCardMonitor::registerNotification(Notification notification) {
    OSW_debugOut(0, "SimCardMonitor::%s() ", "registerNotification");
    m_notification = std::move(notification);
}

void SimCardMonitor::start() {
    OSW_debugOut(0, "SimCardMonitor::%s() ", "start");
    if (m_running) {
        return;
    }
    uint64_t pending = 0;
    while (read(m_stopEvent, &pending, sizeof(pending)) > 0) {
    }
    m_running = true;
    m_worker = std::thread([this] {
        OSW_debugThreadBegin();
        simMonitoringFunc();
    });
}

void SimCardMonitor::stop() {
    OSW_debugOut(0, "SimCardMonitor::%s() stopping", "stop");
    if (m_running.exchange(false)) {
        uint64_t one = 1;
        if (write(m_stopEvent, &one, sizeof(one)) != sizeof(one)) {
            OSW_debugOut(0, "SimCardMonitor::%s() stop event not written", "stop");
        }
    }
    if (m_worker.joinable()) {
        m_worker.join();
    }
    OSW_debugOut(0, "SimCardMonitor::%s() finished", "stop");
}

bool SimCardMonitor::isSimPresent(bool& present) const {
    int fd = openLine();
    if (fd < 0) {
        return false;
    }
    char c = readLine(fd);
    close(fd);
    if (c != '0' && c != '1') {
        return false;
    }
    present = c == '1';
    return true;
}

void SimCardMonitor::simMonitoringFunc() {
    int line = openLine();
    int writes = watchWrites();
    // The state at start counts as the first change.
    bool urgent = line >= 0;
    while (m_running) {
        if (urgent) {
            urgent = false;
            char c = readLine(line);
            if (c == '0' || c == '1') {
                m_io.post([this, c] { onRawState(c); });
            } else {
                OSW_debugOut(0, "SimCardMonitor::%s() wrong SIM card state: %c", "simMonitoringFunc", c);
            }
        }
        pollfd fds[3] = {
            {m_stopEvent, POLLIN | POLLERR, 0}, {line, POLLPRI | POLLERR, 0}, {writes, POLLIN, 0}};
        int n = poll(fds, 3, kPollTimeoutMs);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            OSW_debugOut(0, "SimCardMonitor::%s() poll failed: %d", "simMonitoringFunc", errno);
            break;
        }
        if (fds[0].revents != 0) {
            OSW_debugOut(0, "SimCardMonitor::%s() terminating...", "simMonitoringFunc");
            break;
        }
        if ((fds[1].revents & POLLPRI) != 0) {
            urgent = true;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            drain(writes);
            urgent = line >= 0;
        }
    }
    if (writes >= 0) {
        close(writes);
    }
    if (line >= 0) {
        close(line);
    }
}

void SimCardMonitor::onRawState(char state) {
    OSW_debugOut(0, "SimCardMonitor::%s() SIM card state: %c - raw data", "onRawState", state);
    m_debounce.cancel();
    if (state == m_lastState) {
        return;
    }
    m_debounce.expires_after(std::chrono::seconds(1));
    m_debounce.async_wait([this, state](const tarn::armi::ErrorCode& ec) {
        if (ec || state == m_lastState) {
            return;
        }
        m_lastState = state;
        OSW_debugOut(0, "SimCardMonitor::%s() SIM card state: %c - debounced", "onDebounce", state);
        if (m_notification) {
            m_notification(state == '1');
        }
    });
    OSW_debugOut(0, "SimCardMonitor::%s() auto-connect - timer restarted", "onRawState");
}
