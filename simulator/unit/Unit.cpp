#include "simulator/unit/Unit.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "simulator/btkit/HfgBridge.h"
#include "simulator/btkit/PhoneBridge.h"
#include "simulator/unit/ProcTable.h"
#include "simulator/unit/UnitFiles.h"
#include "testing/WaitUntil.h"
#include "util/SysPath.h"

namespace unitsim {

namespace {

// A daemon's activation is done when it logs this; optivault has none and is done when it has
// registered.
std::string activationPattern(const std::string& name) {
    if (name == "optivault") {
        return "^(\\[[^]]*\\]) vigilux>[[:space:]]+Module registered \\[optivault\\]";
    }
    return "^(\\[[^]]*\\]) " + name + ">[[:space:]]+[^ ]+ modules activated";
}

// The command that runs a program in process and mount namespaces of its own with a /proc of
// its own, as far as this host allows it (root, else an unprivileged user namespace); else in a
// session of its own, which vigilux's lookups also keep to.
std::vector<std::string> privateProcessView() {
    static const std::vector<std::string> prefix = [] {
        const std::vector<std::vector<std::string>> candidates{
            {"unshare", "--pid", "--fork", "--mount-proc"},
            {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"},
            {"setsid"}};
        for (const auto& candidate : candidates) {
            std::string command;
            for (const auto& word : candidate) {
                command += word + " ";
            }
            if (std::system((command + "true >/dev/null 2>&1").c_str()) == 0) {
                return candidate;
            }
        }
        return std::vector<std::string>{};
    }();
    return prefix;
}

std::string timeScaleText(double scale) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", scale);
    return text;
}

}  // namespace

const std::vector<std::string>& daemons() {
    static const std::vector<std::string> names{"optivault", "wickmor", "lumidor", "kelvane",
                                                "dovrel",    "marlend", "brisklet"};
    return names;
}

long logTimeMillis(const std::string& line) {
    unsigned h = 0;
    unsigned m = 0;
    unsigned s = 0;
    unsigned ms = 0;
    if (std::sscanf(line.c_str(), "[ %u:%u:%u:%u]", &h, &m, &s, &ms) != 4) {
        return -1;
    }
    return ((static_cast<long>(h) * 60 + m) * 60 + s) * 1000 + ms;
}

Unit::Unit() : Unit(Options()) {}

Unit::Unit(Options options) : m_options(std::move(options)) {}

Unit::~Unit() {
    kill();
}

bool Unit::start(Duration deadline) {
    kill();
    m_startUpMillis = -1;
    // vigilux looks programs up by name among all processes it sees (backtraces, the kill
    // sequence): in a process namespace of its own it sees only this run's.
    std::vector<std::string> args = privateProcessView();
    args.insert(args.end(), {"/bin/sh", TARN_SOURCE_DIR "/scripts/unit", TARN_BINARY_DIR});
    args.insert(args.end(), m_options.vigiluxArgs.begin(), m_options.vigiluxArgs.end());
    // No log daemon: runs in parallel would share its port.
    testkit::Env env{{"TARN_TIME_SCALE", timeScaleText(m_options.timeScale)}, {"TARN_UNIT_NO_DLT", "1"}};
    env.insert(env.end(), m_options.env.begin(), m_options.env.end());
    const std::string program = args.front();
    args.erase(args.begin());
    if (!m_process.start(program, args, env)) {
        return false;
    }
    auto end = std::chrono::steady_clock::now() + deadline;
    auto left = [end] {
        return std::max(Duration(0),
                        std::chrono::duration_cast<Duration>(end - std::chrono::steady_clock::now()));
    };
    std::vector<std::string> groups;
    if (!m_process.waitForMatch("^(\\[[^]]*\\]) vigilux>[[:space:]]+started", left(), &groups)) {
        return false;
    }
    long started = logTimeMillis(groups[1]);
    if (!m_process.waitForOutput("==== ALL MODULES REGISTERD ====", left())) {
        return false;
    }
    long last = started;
    for (const auto& name : daemons()) {
        if (!m_process.waitForMatch(activationPattern(name), left(), &groups)) {
            return false;
        }
        last = std::max(last, logTimeMillis(groups[1]));
    }
    // Across midnight the timestamps start again from 0.
    m_startUpMillis = last >= started ? last - started : last + 24L * 3600 * 1000 - started;
    return true;
}

pid_t Unit::vigiluxPid() {
    if (!m_process.running()) {
        return -1;
    }
    // The script may run the unit through a second copy of itself (in a namespace of its own).
    for (const auto& proc : descendants(m_process.pid())) {
        if (proc.name == "vigilux") {
            return proc.pid;
        }
    }
    return -1;
}

pid_t Unit::daemonPid(const std::string& name) {
    pid_t vigilux = vigiluxPid();
    for (const auto& proc : descendants(vigilux)) {
        if (proc.parent == vigilux && proc.name == name) {
            return proc.pid;
        }
    }
    return -1;
}

std::map<std::string, long> Unit::residentKiB() {
    std::map<std::string, long> sizes;
    for (const auto& name : daemons()) {
        pid_t pid = daemonPid(name);
        long size = pid > 0 ? unitsim::residentKiB(pid) : -1;
        if (size >= 0) {
            sizes[name] = size;
        }
    }
    return sizes;
}

bool Unit::waitForLog(const std::string& pattern, Duration deadline, std::vector<std::string>* groups) {
    return m_process.waitForMatch(pattern, deadline, groups);
}

int Unit::stop(Duration deadline) {
    pid_t vigilux = vigiluxPid();
    if (vigilux > 0) {
        ::kill(vigilux, SIGTERM);
    }
    return waitExit(deadline);
}

int Unit::waitExit(Duration deadline) {
    // The script ends its simulated peers itself; a run still alive at the deadline is killed
    // while its processes can still be found below the script.
    if (!testkit::waitUntil([this] { return !m_process.running(); }, deadline)) {
        kill();
        return -1;
    }
    return m_process.waitExit();
}

void Unit::kill() {
    if (!m_process.running()) {
        return;
    }
    // Collected first: once a parent is gone its children are no longer found below the script.
    for (const auto& proc : descendants(m_process.pid())) {
        ::kill(proc.pid, SIGKILL);
    }
    m_process.kill();
}

std::string Unit::path(const std::string& systemPath) {
    return util::sysPath(systemPath);
}

std::string Unit::modemControl() {
    return path("/tmp/modemsim.ctl");
}

std::string Unit::vehicleSocket() {
    return path("/tmp/vehiclesim.sock");
}

std::string Unit::headUnitHfp() {
    return path(btkit::kHuHfpBridgePath);
}

std::string Unit::handsetHfp() {
    return path(btkit::kBthHfpBridgePath);
}

std::string Unit::phone() {
    return path(btkit::kPhoneBridgePath);
}

std::string Unit::platformLog() {
    return path("/tmp/tarn_platform.log");
}

std::string Unit::simLog(const std::string& sim) {
    return readFile(path("/var/log/" + sim + ".log"));
}

}  // namespace unitsim
