#include "simulator/unit/Unit.h"

#include <regex.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "simulator/btkit/HfgBridge.h"
#include "simulator/btkit/PhoneBridge.h"
#include "simulator/unit/ProcTable.h"
#include "simulator/unit/UnitFiles.h"
#include "testing/RunProgram.h"
#include "testing/TestRoot.h"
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

// A mark in the environment of every process of one run, unique on this machine.
std::string runMark() {
    static int runs = 0;
    return "TARN_UNIT_RUN=" + std::to_string(getpid()) + "." + std::to_string(++runs);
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

Unit::Unit() : Unit(Options()) {}

Unit::Unit(Options options) : m_options(std::move(options)) {}

Unit::~Unit() {
    kill();
}

bool Unit::start(Duration deadline) {
    kill();
    m_startUpMillis = -1;
    m_survivors.clear();
    m_mark = runMark();
    std::vector<std::string> args{TARN_SOURCE_DIR "/scripts/unit", TARN_BINARY_DIR};
    args.insert(args.end(), m_options.vigiluxArgs.begin(), m_options.vigiluxArgs.end());
    // No log daemon: runs in parallel would share its port. Every registration limit is at least
    // the harness's patience for a start, in real time: on a loaded machine seven sanitizer-built
    // daemons take longer to register than the board's limit allows, and a limit that runs out
    // first resets the unit in the middle of a test.
    const size_t equals = m_mark.find('=');
    testkit::Env env{
        {"TARN_TIME_SCALE", timeScaleText(m_options.timeScale)},
        {"TARN_UNIT_NO_DLT", "1"},
        {"TARN_UNIT_PATIENCE_MS",
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count())},
        {m_mark.substr(0, equals), m_mark.substr(equals + 1)}};
    env.insert(env.end(), m_options.env.begin(), m_options.env.end());
    if (!m_process.start("/bin/sh", args, env)) {
        return false;
    }
    m_runFrom = 0;
    return waitForActivation(deadline);
}

bool Unit::waitForRestart(Duration deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    size_t resetEnd = 0;
    if (!waitForLogFrom(m_runFrom, "^unit: the vehicle processor resets the unit", deadline, nullptr,
                        &resetEnd)) {
        return false;
    }
    m_runFrom = resetEnd;
    return waitForActivation(
        std::max(Duration(0), std::chrono::duration_cast<Duration>(end - std::chrono::steady_clock::now())));
}

bool Unit::waitForActivation(Duration deadline) {
    m_startUpMillis = -1;
    auto end = std::chrono::steady_clock::now() + deadline;
    auto left = [end] {
        return std::max(Duration(0),
                        std::chrono::duration_cast<Duration>(end - std::chrono::steady_clock::now()));
    };
    std::vector<std::string> groups;
    if (!waitForLog("^(\\[[^]]*\\]) vigilux>[[:space:]]+started", left(), &groups)) {
        return false;
    }
    long started = logTimeMillis(groups[1]);
    if (!waitForLog("==== ALL MODULES REGISTERD ====", left())) {
        return false;
    }
    long last = started;
    for (const auto& name : daemons()) {
        if (!waitForLog(activationPattern(name), left(), &groups)) {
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
    return waitForLogFrom(m_runFrom, pattern, deadline, groups);
}

bool Unit::waitForLogFrom(size_t from, const std::string& pattern, Duration deadline,
                          std::vector<std::string>* groups, size_t* end) {
    regex_t compiled;
    if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NEWLINE) != 0) {
        return false;
    }
    std::vector<regmatch_t> match(compiled.re_nsub + 1);
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool found = false;
    for (;;) {
        // Whether the run still goes on is asked before its output is read: what it wrote
        // before it ended is then looked at once more.
        const bool running = m_process.running();
        const std::string out = m_process.output();
        // A run that begins in the middle of a line does not begin a line.
        const int flags = from > 0 && from <= out.size() && out[from - 1] != '\n' ? REG_NOTBOL : 0;
        if (from <= out.size() &&
            regexec(&compiled, out.c_str() + from, match.size(), match.data(), flags) == 0) {
            found = true;
            if (groups != nullptr) {
                groups->clear();
                for (const auto& group : match) {
                    groups->push_back(group.rm_so < 0
                                          ? std::string()
                                          : out.substr(from + static_cast<size_t>(group.rm_so),
                                                       static_cast<size_t>(group.rm_eo - group.rm_so)));
                }
            }
            if (end != nullptr) {
                *end = from + static_cast<size_t>(match[0].rm_eo);
            }
            break;
        }
        if (!running || std::chrono::steady_clock::now() >= until) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    regfree(&compiled);
    return found;
}

int Unit::stop(Duration deadline) {
    pid_t vigilux = vigiluxPid();
    if (vigilux > 0) {
        ::kill(vigilux, SIGTERM);
    }
    return waitExit(deadline);
}

int Unit::signalRun(int signal, Duration deadline) {
    signalScript(signal);
    return waitExit(deadline);
}

void Unit::signalScript(int signal) {
    if (m_process.running()) {
        ::kill(m_process.pid(), signal);
    }
}

int Unit::waitExit(Duration deadline) {
    // The script ends its simulated peers itself; a run still alive at the deadline is killed
    // while its processes can still be found below the script.
    if (!testkit::waitUntil([this] { return !m_process.running(); }, deadline)) {
        kill();
        return -1;
    }
    int status = m_process.waitExit();
    // Nothing the script started outlives it (a moment for what is ending as it ended).
    if (!testkit::waitUntil([this] { return processesOfTheRun().empty(); }, std::chrono::seconds(5))) {
        m_survivors = "\nunit: still running after the run ended:";
        for (const auto& name : processesOfTheRun()) {
            m_survivors += " " + name;
        }
        m_survivors += "\n";
        kill();
        return -2;
    }
    return status;
}

std::vector<std::string> Unit::processesOfTheRun() const {
    std::vector<std::string> names;
    if (m_mark.empty()) {
        return names;
    }
    for (const auto& proc : withEnvironmentEntry(m_mark)) {
        if (proc.pid != getpid()) {
            names.push_back(proc.name + "(" + std::to_string(proc.pid) + ")");
        }
    }
    return names;
}

void Unit::kill() {
    if (m_process.running()) {
        // Collected first: once a parent is gone its children are no longer found below the script.
        for (const auto& proc : descendants(m_process.pid())) {
            ::kill(proc.pid, SIGKILL);
        }
        m_process.kill();
    }
    // And whatever of the run no longer hangs below it.
    if (!m_mark.empty()) {
        for (const auto& proc : withEnvironmentEntry(m_mark)) {
            if (proc.pid != getpid()) {
                ::kill(proc.pid, SIGKILL);
            }
        }
    }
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
