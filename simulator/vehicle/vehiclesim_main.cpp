// vehiclesim: the simulated vehicle-side processor on the rpmsg device, driven by scripts
// over a Unix socket. Every frame received is printed ("rx id=.. seq=.. ..."). Commands, one
// per line, each answered with one line (or, for "received", several and "end"):
//   send <id> [payload as hex]   sends a message; answers "ok seq=<n>", or an error when the
//                                unit did not take it
//   shutdown                     sends the shutdown request (id 4)
//   received                     lists the frames received so far (the latest ones)
//   clear                        forgets them
//   resets                       answers "resets <n>": the unit's resets so far, followed by
//                                "resetting" until the unit starts again
// Options: --device=<system path> (default /dev/rpmsg0), --socket=<system path>
// (default /tmp/vehiclesim.sock), --unit=<pid>: the process that runs the unit. A reset request
// of the unit (message 3) has it reset: that process gets SIGUSR1 (its reset line) and answers
// with SIGUSR1 once the unit starts again (read from a signalfd, blocked in every thread). Ends on
// SIGTERM or SIGINT.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "debug/OSW_debug.h"
#include "simulator/vehicle/VehicleSim.h"
#include "util/SysPath.h"

namespace {

volatile sig_atomic_t s_stop = 0;

void onSignal(int) {
    s_stop = 1;
}

// The unit's power-on (SIGUSR1) as a descriptor for the reader thread; the signal is blocked in
// this thread and so in every thread started after it. -1 when there is none.
int powerOnSignals() {
    sigset_t powerOn;
    sigemptyset(&powerOn);
    sigaddset(&powerOn, SIGUSR1);
    if (pthread_sigmask(SIG_BLOCK, &powerOn, nullptr) != 0) {
        return -1;
    }
    return signalfd(-1, &powerOn, SFD_NONBLOCK | SFD_CLOEXEC);
}

// Pulls the unit's reset line: the unit restarts as on the board.
void resetUnit(pid_t unit, unsigned count, const icc::RpmsgFrame& request) {
    if (unit <= 0) {
        std::printf("vehiclesim: reset request (seq=%u): no unit to reset (no --unit)\n", request.header.seq);
    } else if (kill(unit, SIGUSR1) != 0) {
        std::printf("vehiclesim: reset request (seq=%u): cannot reset the unit (pid %d): %s\n",
                    request.header.seq, static_cast<int>(unit), std::strerror(errno));
    } else {
        std::printf("vehiclesim: reset request (seq=%u) from the unit: resetting it (reset %u)\n",
                    request.header.seq, count);
    }
    std::fflush(stdout);
}

bool parseHex(const std::string& text, vehiclesim::Payload& out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) {
            return false;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string sent(std::optional<uint16_t> seq) {
    return seq ? "ok seq=" + std::to_string(*seq) + "\n" : std::string("error: the unit does not read\n");
}

std::string execute(vehiclesim::VehicleSim& sim, const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "send") {
        unsigned long id = 0;
        std::string hex;
        if (!(in >> id) || id > 0xffff) {
            return "error: send <id> [hex]\n";
        }
        in >> hex;
        vehiclesim::Payload payload;
        if (!parseHex(hex, payload) || payload.size() > 0xffff) {
            return "error: payload is not hex\n";
        }
        return sent(sim.send(static_cast<uint16_t>(id), payload));
    }
    if (command == "shutdown") {
        return sent(sim.requestShutdown());
    }
    if (command == "received") {
        std::string text;
        for (const auto& frame : sim.received()) {
            text += vehiclesim::VehicleSim::describe(frame) + "\n";
        }
        return text + "end\n";
    }
    if (command == "clear") {
        sim.clearReceived();
        return "ok\n";
    }
    if (command == "resets") {
        return "resets " + std::to_string(sim.resets()) + (sim.resetting() ? " resetting\n" : "\n");
    }
    return "error: unknown command\n";
}

void serveClient(vehiclesim::VehicleSim& sim, int client) {
    std::string pending;
    char buffer[512];
    while (!s_stop) {
        ssize_t n = read(client, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || pending.size() > 200000) {
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string reply = execute(sim, pending.substr(0, end));
            pending.erase(0, end + 1);
            if (write(client, reply.data(), reply.size()) < 0) {
                return;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string device = "/dev/rpmsg0";
    std::string socketPath = "/tmp/vehiclesim.sock";
    pid_t unit = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--device=", 0) == 0) {
            device = arg.substr(9);
        } else if (arg.rfind("--socket=", 0) == 0) {
            socketPath = arg.substr(9);
        } else if (arg.rfind("--unit=", 0) == 0) {
            unit = static_cast<pid_t>(std::strtol(arg.c_str() + 7, nullptr, 10));
        } else {
            std::fprintf(stderr, "vehiclesim: unknown option %s\n", arg.c_str());
            return 1;
        }
    }
    struct sigaction action {};
    action.sa_handler = onSignal;  // no SA_RESTART: a blocked accept or read returns
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    OSW_ignoreBrokenPipes();
    const int powerOn = powerOnSignals();
    if (powerOn < 0) {
        std::fprintf(stderr, "vehiclesim: no signalfd for the unit's power-on: %s\n", std::strerror(errno));
        return 1;
    }

    vehiclesim::VehicleSim sim;
    if (!sim.start(device, powerOn)) {
        std::fprintf(stderr, "vehiclesim: cannot open a pseudo-terminal at %s\n", device.c_str());
        return 1;
    }
    sim.setObserver([](const icc::RpmsgFrame& frame) {
        std::printf("rx %s\n", vehiclesim::VehicleSim::describe(frame).c_str());
        std::fflush(stdout);
    });
    sim.setResetLine(
        [unit, &sim](const icc::RpmsgFrame& request) { resetUnit(unit, sim.resets(), request); });
    std::string path = util::sysPath(socketPath);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener < 0 || path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "vehiclesim: no socket at %s\n", path.c_str());
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 4) != 0) {
        std::fprintf(stderr, "vehiclesim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        close(listener);
        return 1;
    }
    std::printf("vehiclesim: device %s, commands on %s\n", device.c_str(), socketPath.c_str());
    std::fflush(stdout);
    while (!s_stop) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            std::fprintf(stderr, "vehiclesim: accept failed: %s\n", std::strerror(errno));
            break;
        }
        serveClient(sim, client);
        close(client);
    }
    close(listener);
    unlink(path.c_str());
    sim.stop();
    close(powerOn);
    return 0;
}
