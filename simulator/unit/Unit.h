// The whole unit on the PC for tests and benchmarks: scripts/unit run from the build tree under
// the test's TARN_ROOT, with time scaled (the script runs the unit in a process namespace of its
// own where the host allows one: vigilux's lookups by name then see only this run). When the run
// has ended, no process of it may be left: one that is counts as a failed end (see waitExit).
//
//   unitsim::Unit unit;
//   ASSERT_TRUE(unit.start()) << unit.output();       // every daemon registered and activated
//   ... drive the peers through unitsim::Unit::modemControl() and the like ...
//   EXPECT_EQ(unit.stop(), 0) << unit.output();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testing/DaemonProcess.h"
#include "testing/LogTime.h"

namespace unitsim {

// The daemons vigilux starts, in the order of its run sequence.
const std::vector<std::string>& daemons();

class Unit {
public:
    using Duration = testkit::DaemonProcess::Duration;
    static constexpr Duration kPatience{std::chrono::seconds(60)};

    struct Options {
        // TARN_TIME_SCALE of every process of the run (long timers only: alive notifications,
        // kill time-outs, the reset delay; the registration limits are kPatience in real time, at
        // every scale). Below 1 the kill sequence's time-outs shrink under kelvane's module
        // power-off (1.5 s, real time), and kelvane is killed at a clean stop.
        double timeScale = 1;
        // Further environment of the unit's processes (e.g. TARN_SIM_HU for the head unit).
        testkit::Env env;
        // Further arguments of vigilux.
        std::vector<std::string> vigiluxArgs;
    };

    Unit();
    explicit Unit(Options options);
    // Kills every process of the run that is still alive.
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // Starts the unit and waits until vigilux has taken every registration and every daemon has
    // run its activation. False when that does not happen within the deadline (see output()).
    bool start(Duration deadline = kPatience);

    // The process id of vigilux and of a daemon it started (-1 when not known or gone).
    pid_t vigiluxPid();
    pid_t daemonPid(const std::string& name);
    // Resident size in KiB of each daemon still running.
    std::map<std::string, long> residentKiB();
    // Milliseconds from vigilux's "started" to the last daemon's activation (log timestamps) of
    // the last start or restart; -1 before start() succeeded.
    long startUpMillis() const { return m_startUpMillis; }

    // After the unit's reset request: waits until the vehicle processor has reset the unit and
    // the unit has started again, every daemon registered and activated (as start()). From then
    // on waitForLog() looks at this run of the unit only.
    bool waitForRestart(Duration deadline = kPatience);

    // Waits for a line of the unit's console output (vigilux and every daemon) since its last
    // start to match the POSIX extended regular expression (^ and $ match at line ends); the
    // match and its groups are copied to groups when given. False when the run ends first.
    bool waitForLog(const std::string& pattern, Duration deadline = kPatience,
                    std::vector<std::string>* groups = nullptr);
    std::string output() const { return m_process.output() + m_survivors; }

    // vigilux's clean shutdown (SIGTERM, as after the vehicle's shutdown request); then waits for
    // the run to end. vigilux's exit status, -1 when it did not end within the deadline.
    int stop(Duration deadline = kPatience);
    // A signal to scripts/unit as the terminal gives it (SIGINT for Ctrl-C, SIGHUP when it is
    // closed), then waits for the run to end; the script's exit status or -1 (as stop()).
    int signalRun(int signal, Duration deadline = kPatience);
    // The signal to scripts/unit alone; nothing is waited for.
    void signalScript(int signal);
    // Waits for the run to end by itself; vigilux's exit status or -1 (as stop()). A process of
    // the run that outlives it is killed, named in output() and makes the result -2.
    int waitExit(Duration deadline = kPatience);
    // Every process of the run still running (they carry the run's mark in their environment).
    std::vector<std::string> processesOfTheRun() const;
    // SIGKILL to every process of the run.
    void kill();

    // Prefixed paths of the simulated peers' sockets and logs.
    static std::string path(const std::string& systemPath);
    static std::string modemControl();   // modemsim's control channel
    static std::string vehicleSocket();  // vehiclesim's bridge
    static std::string headUnitHfp();    // the head unit's hands-free bridge (TARN_SIM_HU)
    static std::string handsetHfp();     // the handset's hands-free bridge (TARN_SIM_BTH)
    static std::string phone();          // the phone's bridge (TARN_SIM_PHONE)
    static std::string platformLog();    // requests of the daemons to the platform
    // The output of a simulated peer that scripts/unit started (modemsim, vehiclesim, csrsim, brcmsim).
    static std::string simLog(const std::string& sim);

private:
    // Waits until vigilux of the current run has every registration and every daemon has run
    // its activation; sets the start-up time.
    bool waitForActivation(Duration deadline);
    // waitForLog from an offset of the output; where the match ends in `end` when given.
    bool waitForLogFrom(size_t from, const std::string& pattern, Duration deadline,
                        std::vector<std::string>* groups, size_t* end = nullptr);

    Options m_options;
    testkit::DaemonProcess m_process;
    long m_startUpMillis = -1;
    std::string m_mark;
    std::string m_survivors;
    size_t m_runFrom = 0;  // where the current run of the unit begins in the output
};

using testkit::logTimeMillis;

}  // namespace unitsim
