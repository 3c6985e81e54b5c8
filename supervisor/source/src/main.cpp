// vigilux: the parent of all daemons of the unit.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "proxies/VigiluxInterface.h"
#include "supervisor/source/src/SegvGuard.h"
#include "supervisor/source/src/StepPause.h"
#include "supervisor/source/src/VigiluxLog.h"
#include "supervisor/source/src/Watchdog.h"
#include "supervisor/source/src/WatchdogException.h"
#include "supervisor/source/src/WatchdogSettings.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/SysPath.h"
#include "util/TimeScale.h"
#include "util/tarn_file.h"

using namespace tarn;
using namespace tarn::vigilux;

namespace {

const std::chrono::milliseconds CyclePeriod(500);

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::string valueOf(const char* argument) {
    const char* equals = std::strchr(argument, '=');
    return equals == nullptr ? std::string() : std::string(equals + 1);
}

// The signals that stop vigilux. Held back from the first instruction of main until the loop's
// handler takes them, and again once the loop has ended: a signal at any moment of the start or
// the stop leads to the normal stop, never to the default action, which would leave every program
// started running without its supervisor.
const int StopSignals[] = {SIGHUP, SIGINT, SIGTERM};

void maskStopSignals(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (int number : StopSignals) {
        sigaddset(&set, number);
    }
    pthread_sigmask(how, &set, nullptr);
}

// Lets the stop signals through while it lives (the loop's handler takes them).
class StopSignalsTaken {
public:
    StopSignalsTaken() { maskStopSignals(SIG_UNBLOCK); }
    ~StopSignalsTaken() { maskStopSignals(SIG_BLOCK); }
    StopSignalsTaken(const StopSignalsTaken&) = delete;
    StopSignalsTaken& operator=(const StopSignalsTaken&) = delete;
};

const char* signalName(int number) {
    switch (number) {
        case SIGHUP:
            return "SIGHUP";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "NOT_SUPPORTED";
    }
}

// Returns false when daemon mode was asked for and failed.
bool readCommandLine(int argc, char** argv, std::string& pidFile) {
    for (int i = 1; i < argc; ++i) {
        if (startsWith(argv[i], "--daemon") || startsWith(argv[i], "-D")) {
            if (daemon(1, 1) != 0) {
                return false;
            }
            break;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (startsWith(arg, "--pid=") || startsWith(arg, "-p=")) {
            pidFile = valueOf(arg);
        } else if (startsWith(arg, "--config=") || startsWith(arg, "-c=")) {
            WatchdogSettings::CmdLineArgConfigFile = valueOf(arg);
            vigiluxLogDebug(1, "config file: %s", WatchdogSettings::CmdLineArgConfigFile.c_str());
        } else if (startsWith(arg, "--config_single=") || startsWith(arg, "-s=")) {
            WatchdogSettings::CmdLineArgConfigFileSingle = valueOf(arg);
            vigiluxLogDebug(1, "config single file: %s",
                            WatchdogSettings::CmdLineArgConfigFileSingle.c_str());
        } else if (startsWith(arg, "--update") || startsWith(arg, "-u")) {
            WatchdogSettings::UpdateMode = true;
            vigiluxLogDebug(1, "start vigilux in update mode");
        }
    }
    return true;
}

class CycleTimer {
public:
    CycleTimer(armi::IoService& io, Watchdog& watchdog)
        : m_timer(io), m_watchdog(watchdog), m_period(util::scaled(CyclePeriod)) {}

    void arm() {
        m_timer.expires_after(m_period);
        m_timer.async_wait([this](const armi::ErrorCode& ec) { onExpiry(ec); });
    }
    // Also a cycle whose expiry is already queued does not run, and none follows.
    void cancel() {
        m_cancelled = true;
        m_timer.cancel();
    }
    // Runs the step at once, or, when a cycle is under way (it serves the loop while a command
    // runs), once that cycle has ended: a cycle never runs inside another.
    void runBetweenCycles(std::function<void()> step) {
        if (!m_inCycle) {
            step();
            return;
        }
        m_afterCycle = std::move(step);
    }

private:
    void onExpiry(const armi::ErrorCode& ec) {
        if (ec) {
            if (ec != asio::error::operation_aborted) {
                vigiluxLogError("timer error: %s", ec.message().c_str());
            }
            return;
        }
        if (m_cancelled) {
            return;
        }
        m_inCycle = true;
        runTimed("watchdogService.doModulesControl", 500, [this]() { m_watchdog.doModulesControl(); });
        m_inCycle = false;
        if (m_afterCycle) {
            std::function<void()> step = std::move(m_afterCycle);
            m_afterCycle = nullptr;
            step();
        }
        if (!m_cancelled) {
            arm();
        }
    }

    armi::net::steady_timer m_timer;
    Watchdog& m_watchdog;
    std::chrono::milliseconds m_period;
    bool m_cancelled = false;
    bool m_inCycle = false;
    std::function<void()> m_afterCycle;
};

int runLoop(armi::IoService& io, Watchdog& watchdog, CycleTimer& cycle, armi::net::signal_set& signals) {
    vigiluxLogDebug(1, "Watchdog service initialized and started");
    cycle.arm();
    signals.async_wait([&](const armi::ErrorCode& ec, int number) {
        if (ec) {
            vigiluxLogError("signal handler error: %s", ec.message().c_str());
            return;
        }
        vigiluxLogDebug(1, "Got signal %d [%s]", number, signalName(number));
        cycle.runBetweenCycles([&]() {
            pauseAtStep("shutdown");
            cycle.cancel();
            watchdog.doCleanShutdown();
            watchdog.doModulesControl();
            vigiluxLogDebug(1, "Stop watchdog service now");
            watchdog.stop();
        });
    });
    int status = 0;
    try {
        vigiluxLogDebug(1, "enter service loop");
        pauseAtStep("loop");
        io.run();
        vigiluxLogDebug(1, "exit service loop");
        status = watchdog.isResetScheduled() ? 4 : 0;
    } catch (const WatchdogException& exception) {
        vigiluxLogError("WatchdogException caught: %s, thrown from: %s, terminating.", exception.what(),
                        exception.functionName().c_str());
        status = 3;
    } catch (const std::exception& exception) {
        vigiluxLogError("std::exception caught: %s, terminating.", exception.what());
        status = 3;
    } catch (...) {
        vigiluxLogError("Unknown exception caught, terminating.");
        status = 3;
    }
    return status;
}

int runVigilux(const std::string& pidFile) {
    armi::IoService io;
    // Taken from here on: a signal during the start waits for the loop, which then stops
    // everything started by then.
    armi::net::signal_set signals(io, SIGINT, SIGTERM, SIGSEGV);
    signals.add(SIGHUP);
    installSegvGuard();
    StopSignalsTaken taken;
    pauseAtStep("handler");
    std::string socketPath = VigiluxInterface::socketPath;
    unlink(util::sysPath(socketPath).c_str());
    armi::AsioLocalSocketAcceptor acceptor(io, socketPath);
    Watchdog watchdog(acceptor, io);
    if (watchdog.initialize(true) < 0) {
        vigiluxLogError("failed to initialize vigilux service and programs");
        return 2;
    }
    std::string pidPath = pidFile.empty() ? std::string() : util::sysPath(pidFile);
    if (!pidPath.empty()) {
        vigiluxLogDebug(1, "writing PID to file: %s", pidFile.c_str());
        // Replaced whole, never opened in place: a FIFO there would hold the start before the loop.
        const std::string pid = std::to_string(static_cast<unsigned>(getpid())) + "\n";
        (void)tarn_file_write_atomic(pidPath.c_str(), pid.data(), pid.size(), 0644);
    }
    CycleTimer cycle(io, watchdog);
    int status = runLoop(io, watchdog, cycle, signals);
    // Everything has ended: a signal now changes nothing.
    maskStopSignals(SIG_BLOCK);
    pauseAtStep("exit");
    if (!pidPath.empty()) {
        unlink(pidPath.c_str());
    }
    vigiluxLogDebug(1, "exiting vigilux main with result=%d", status);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    maskStopSignals(SIG_BLOCK);
    pauseAtStep("main");
    vigiluxInitLogs("vigilux", argc, argv);
    vigiluxLogDebug(1, "started");
    std::string pidFile;
    if (argc > 1 && !readCommandLine(argc, argv, pidFile)) {
        vigiluxLogError("Can not switch to daemon mode, exiting.");
        return 1;
    }
    pauseAtStep("logs");
    try {
        return runVigilux(pidFile);
    } catch (const WatchdogException& exception) {
        vigiluxLogError("vigilux start-up failed: %s, thrown from: %s", exception.what(),
                        exception.functionName().c_str());
    } catch (const std::exception& exception) {
        vigiluxLogError("vigilux start-up failed: %s", exception.what());
    }
    return 2;
}
