// A daemon stand-in started by vigilux in the end-to-end tests. Its name is argv[0]'s base name.
// Options: "exit" ends it 2 s (scaled) after event 3; "silent" hangs at event 3; "ignore-term"
// ignores SIGTERM; "term-parent" sends SIGTERM to its parent (vigilux) as soon as it runs; "flood" opens a
// second connection to vigilux that sends many calls and reads nothing until event 2 arrives on the
// notifier's link, and at SIGTERM reports whether event 2 had reached that connection's socket ("event 2 in
// socket at SIGTERM" or "... missing ..."). It runs until a signal ends it and appends "<name> <what>" lines
// to the system file /tmp/vigilux_fixture.log ("started with signals blocked" when it inherited a
// blocked signal, "started with SIGPIPE ignored" when it inherited that).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "proxies/VigiluxInterface.h"
#include "tarn/armi/MessageReader.h"
#include "tarn/armi/Serialization.h"
#include "util/SysPath.h"
#include "util/TimeScale.h"
#include "util/VigiluxNotifier.h"

namespace {

int s_log = -1;
char s_name[64];

void logLine(const char* what) {
    char line[128];
    size_t n = 0;
    for (const char* p = s_name; *p != '\0' && n < 60; ++p)
        line[n++] = *p;
    line[n++] = ' ';
    for (const char* p = what; *p != '\0' && n < 126; ++p)
        line[n++] = *p;
    line[n++] = '\n';
    ssize_t written = write(s_log, line, n);
    (void)written;
}

void onSignal(int signal) {
    if (signal == SIGUSR1) {
        logLine("SIGUSR1");
        return;
    }
    logLine("SIGTERM");
    _exit(0);
}

using Event = tarn::vigilux::VigiluxInterface::Event;

std::atomic<bool> s_shutdownApproaching{false};

// The notifier that also tells the flooding connection that event 2 came.
class FixtureNotifier : public VigiluxNotifier {
public:
    using VigiluxNotifier::VigiluxNotifier;
    void onServiceEvent(const Event& event) override {
        if (event == Event::SystemShutdownApproaching) {
            s_shutdownApproaching = true;
        }
        VigiluxNotifier::onServiceEvent(event);
    }
};

// Collects what a writer of armi messages writes.
class Collector : public tarn::armi::Transport {
public:
    bool isOpen() override { return true; }
    bool open() override { return true; }
    void close() override {}
    uint32_t read(uint8_t*, uint32_t) override { return 0; }
    void write(const uint8_t* src, uint32_t count) override {
        bytes.append(reinterpret_cast<const char*>(src), count);
    }
    std::string bytes;
};

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The flooding connection; runs on its own thread with SIGTERM blocked, which it takes with
// sigtimedwait between its reads, so that it knows what its socket held at that moment.
[[noreturn]] void flood() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, util::sysPath(tarn::vigilux::VigiluxInterface::socketPath).c_str(),
                 sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        logLine("flood connect failed");
        _exit(3);
    }
    Collector calls;
    const std::string method =
        std::string(tarn::vigilux::VigiluxInterface::interfaceName) + "::isProgramRegistered";
    for (int i = 0; i < 10000; ++i) {
        std::string message = tarn::armi::detail::serializeMethodCall<cereal::BinaryOutputArchive>(
            method, std::string(s_name), static_cast<int32_t>(getpid()));
        tarn::armi::MessageReader::writeMessageWithHeader(calls, message);
    }
    if (!writeAll(fd, calls.bytes)) {
        logLine("flood write failed");
        _exit(3);
    }
    logLine("flooded");
    Collector event;
    std::string message = tarn::armi::detail::serializeResult(
        std::string(tarn::vigilux::VigiluxInterface::interfaceName) + "::broadcastEvent",
        static_cast<int32_t>(Event::SystemShutdownApproaching), tarn::armi::ErrorCode());
    tarn::armi::MessageReader::writeMessageWithHeader(event, message);
    std::string received;
    char buffer[65536];
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    const timespec now{0, 0};
    for (;;) {
        if (sigtimedwait(&term, nullptr, &now) == SIGTERM) {
            logLine("SIGTERM");
            int available = 0;
            ioctl(fd, FIONREAD, &available);
            while (available > 0) {
                ssize_t n =
                    ::read(fd, buffer, std::min<size_t>(sizeof buffer, static_cast<size_t>(available)));
                if (n <= 0) {
                    break;
                }
                received.append(buffer, static_cast<size_t>(n));
                available -= static_cast<int>(n);
            }
            logLine(received.find(event.bytes) != std::string::npos ? "event 2 in socket at SIGTERM"
                                                                    : "event 2 missing at SIGTERM");
            _exit(0);
        }
        ssize_t n = s_shutdownApproaching ? recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) : 0;
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// The test's observer connects before the fixtures register, or it could miss the events that
// follow: while the hold file exists (at most 10 s), registration waits.
void waitForObserver() {
    const std::string hold = util::sysPath("/tmp/vigilux_fixture.hold");
    for (int i = 0; i < 2000 && access(hold.c_str(), F_OK) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::strrchr(argv[0], '/');
    std::strncpy(s_name, base != nullptr ? base + 1 : argv[0], sizeof s_name - 1);
    s_log = open(util::sysPath("/tmp/vigilux_fixture.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    sigset_t blocked;
    if (pthread_sigmask(SIG_SETMASK, nullptr, &blocked) == 0 && !sigisemptyset(&blocked)) {
        logLine("started with signals blocked");
    }
    struct sigaction brokenPipe {};
    if (sigaction(SIGPIPE, nullptr, &brokenPipe) == 0 && brokenPipe.sa_handler == SIG_IGN) {
        logLine("started with SIGPIPE ignored");
    }
    bool exitAfterActivation = false;
    bool ignoreTerm = false;
    bool silent = false;
    bool flooding = false;
    bool termParent = false;
    for (int i = 1; i < argc; ++i) {
        termParent |= std::strcmp(argv[i], "term-parent") == 0;
        exitAfterActivation |= std::strcmp(argv[i], "exit") == 0;
        ignoreTerm |= std::strcmp(argv[i], "ignore-term") == 0;
        silent |= std::strcmp(argv[i], "silent") == 0;
        flooding |= std::strcmp(argv[i], "flood") == 0;
    }
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    if (ignoreTerm) {
        signal(SIGTERM, SIG_IGN);
    } else {
        sigaction(SIGTERM, &action, nullptr);
    }
    if (termParent) {
        kill(getppid(), SIGTERM);
    }
    tarn::armi::IoService io;
    tarn::armi::net::steady_timer exitTimer(io);
    FixtureNotifier notifier(io, s_name, 1, [&]() {
        logLine("activated");
        while (silent) {
            pause();  // hangs: no more alive notifications
        }
        if (exitAfterActivation) {
            exitTimer.expires_after(util::scaled(std::chrono::seconds(2)));
            exitTimer.async_wait([](const tarn::armi::ErrorCode&) {
                logLine("exiting");
                _exit(7);
            });
        }
    });
    waitForObserver();
    if (!notifier.startNotifications(io, 20)) {
        logLine("registration failed");
        return 1;
    }
    logLine("registered");
    if (flooding) {
        // Only the flooding thread takes SIGTERM (threads inherit the mask).
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        std::thread(flood).detach();
    }
    try {
        io.run();
    } catch (const std::exception& exception) {
        logLine("link lost");
        return 2;
    }
    // The link closed on event 2: a daemon keeps working until it is terminated.
    for (;;) {
        pause();
    }
}
