// unit_bench: the whole unit on the PC. Start-up from vigilux's start to the last activation; a
// call through the modem from the head unit's ATD to the module, and the answer back to the
// head unit; each daemon's resident size at idle and after many calls. Raw floors beside them.
//   unit_bench [--starts=N] [--latency=N] [--calls=N]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulator/unit/HeadUnit.h"
#include "simulator/unit/LineSocket.h"
#include "simulator/unit/Unit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    int starts = 3;
    int latency = 20;
    int calls = 1000;
};

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
    double median = 0;
    double min = 0;
    double max = 0;
};

Figures figures(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

void print(const char* what, const std::vector<double>& values, const char* unit) {
    Figures f = figures(values);
    std::printf("%-44s median %9.3f %s  (min %.3f, max %.3f, n=%zu)\n", what, f.median, unit, f.min, f.max,
                values.size());
}

// One line there and back over a bare Unix socket pair: the floor of every hop below.
std::vector<double> socketFloor(int rounds) {
    int pair[2];
    std::vector<double> micros;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return micros;
    }
    std::thread echo([fd = pair[1], rounds] {
        char c[2];
        for (int i = 0; i < rounds; ++i) {
            if (read(fd, c, sizeof c) != 2 || write(fd, c, sizeof c) != 2) {
                return;
            }
        }
    });
    for (int i = 0; i < rounds; ++i) {
        char c[2] = {'x', '\n'};
        auto start = Clock::now();
        if (write(pair[0], c, sizeof c) != 2 || read(pair[0], c, sizeof c) != 2) {
            break;
        }
        micros.push_back(millisSince(start) * 1000);
    }
    echo.join();
    close(pair[0]);
    close(pair[1]);
    return micros;
}

void measureStartUp(int starts) {
    std::vector<double> millis;
    for (int i = 0; i < starts; ++i) {
        unitsim::Unit unit;
        if (!unit.start()) {
            std::printf("start-up: the unit did not come up\n%s\n", unit.output().c_str());
            return;
        }
        millis.push_back(static_cast<double>(unit.startUpMillis()));
        unit.stop();
    }
    print("start-up, vigilux start to last activation", millis, "ms");
    std::printf("%-44s goal < 3000 ms, registration limit 10000 ms\n", "");
}

// The module's call of that number ("<index>,<dir>,<state>,<number>"), from the control channel.
std::optional<std::string> callIndex(unitsim::LineSocket& modem, const std::string& number) {
    auto listing = modem.request("calls");
    if (!listing) {
        return std::nullopt;
    }
    std::string text = *listing + " ";
    size_t at = text.find("," + number + " ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    size_t begin = text.rfind(' ', text.rfind(',', text.rfind(',', at - 1) - 1)) + 1;
    return text.substr(begin, text.find(',', begin) - begin);
}

bool waitForHeadUnit(unitsim::LineSocket& hu, const std::string& line, std::string& seen) {
    auto lines = hu.readUntil(
        [&](const std::string& l) { return l == line || l == "ERROR" || l.rfind("+CME ERROR", 0) == 0; });
    seen = lines && !lines->empty() ? lines->back() : "nothing";
    return lines && lines->back() == line;
}

struct CallTimes {
    double dialMs = 0;    // head unit's ATD to the module listing the call
    double answerMs = 0;  // the far end answering to the head unit's call indicator
};

// One call from the head unit through the modem: dialled, answered by the far end, ended.
std::optional<CallTimes> callThroughTheModem(unitsim::LineSocket& hu, unitsim::LineSocket& modem,
                                             const std::string& number, std::string& failure) {
    CallTimes times;
    auto start = Clock::now();
    if (!hu.send("ATD" + number + ";", "\r")) {
        failure = "head unit link lost";
        return std::nullopt;
    }
    std::optional<std::string> index;
    while (!(index = callIndex(modem, number))) {
        if (millisSince(start) > 10000) {
            std::string seen;
            waitForHeadUnit(hu, "OK", seen);
            failure = "the module got no ATD (head unit saw: " + seen + ")";
            return std::nullopt;
        }
    }
    times.dialMs = millisSince(start);
    std::string seen;
    if (!waitForHeadUnit(hu, "OK", seen)) {
        failure = "ATD answered " + seen;
        return std::nullopt;
    }
    auto answered = Clock::now();
    modem.request("answer " + *index);
    if (!waitForHeadUnit(hu, "+CIEV: 2,1", seen)) {
        failure = "no active call on the head unit (" + seen + ")";
        return std::nullopt;
    }
    times.answerMs = millisSince(answered);
    modem.request("hangup " + *index);
    if (!waitForHeadUnit(hu, "+CIEV: 2,0", seen)) {
        failure = "the call did not end on the head unit (" + seen + ")";
        return std::nullopt;
    }
    return times;
}

// An incoming call rung and ended by the network (when the head unit cannot dial).
void ringAndEnd(unitsim::LineSocket& modem, const std::string& number) {
    auto index = modem.request("ring " + number);
    std::this_thread::sleep_for(50ms);
    if (index && index->rfind("OK ", 0) == 0) {
        modem.request("hangup " + index->substr(3));
    }
    std::this_thread::sleep_for(50ms);
}

void measureCalls(const Options& options) {
    unitsim::Unit::Options unitOptions;
    // A sanitizer build holds freed memory back (quarantine): kept small, sizes show growth.
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
    unitOptions.env = {{"TARN_SIM_HU", "00:0B:0C:0D:0E:01"}, {"ASAN_OPTIONS", asan}};
    unitsim::Unit unit(unitOptions);
    // The head unit takes the modem as its telephone, as it does before its first call.
    unitsim::HeadUnit headUnit;
    const std::string telephone = unitsim::startWithTelephone(unit, headUnit, unitsim::HeadUnit::kModem);
    if (!telephone.empty()) {
        std::printf("calls: %s\n%s\n", telephone.c_str(), unit.output().c_str());
        return;
    }
    unitsim::LineSocket modem;
    unitsim::LineSocket& hu = headUnit.handsFree();
    if (!modem.connect(unitsim::Unit::modemControl())) {
        std::printf("calls: the module is not reachable\n");
        return;
    }
    std::vector<double> controlMicros;
    for (int i = 0; i < 200; ++i) {
        auto start = Clock::now();
        modem.request("calls");
        controlMicros.push_back(millisSince(start) * 1000);
    }
    print("floor: modemsim control round trip", controlMicros, "us");
    std::this_thread::sleep_for(2s);  // idle: the start-up's work is done
    auto idle = unit.residentKiB();

    std::vector<double> dial;
    std::vector<double> answer;
    std::string failure;
    for (int i = 0; i < options.latency && failure.empty(); ++i) {
        if (auto times = callThroughTheModem(hu, modem, "0301234567", failure)) {
            dial.push_back(times->dialMs);
            answer.push_back(times->answerMs);
        }
    }
    const bool dialling = failure.empty();
    if (dialling) {
        print("call: head unit ATD to the module's ATD", dial, "ms");
        print("call: far end answers to head unit +CIEV", answer, "ms");
    } else {
        std::printf("call through the modem: not measured: %s\n", failure.c_str());
    }

    // The first tenth of the calls warms the daemons up (buffers, caches, the call lists).
    const int warmUp = options.calls / 10;
    std::map<std::string, long> warm = idle;
    auto start = Clock::now();
    for (int i = 0; i < options.calls; ++i) {
        if (i == warmUp) {
            warm = unit.residentKiB();
        }
        if (dialling) {
            if (!callThroughTheModem(hu, modem, "0301234567", failure)) {
                std::printf("call %d failed: %s\n", i, failure.c_str());
                break;
            }
        } else {
            ringAndEnd(modem, "+4930222");
        }
    }
    std::printf("%d %s in %.1f s\n", options.calls,
                dialling ? "calls dialled by the head unit" : "incoming calls", millisSince(start) / 1000);
    std::this_thread::sleep_for(2s);
    auto after = unit.residentKiB();
    std::printf("%-10s %10s %10s %10s %16s\n", "daemon", "idle KiB", "warm KiB", "after KiB",
                "growth after warm");
    auto size = [](std::map<std::string, long>& sizes, const std::string& name) {
        return sizes.count(name) != 0 ? sizes[name] : -1;
    };
    for (const auto& name : unitsim::daemons()) {
        long before = size(warm, name);
        long now = size(after, name);
        std::printf("%-10s %10ld %10ld %10ld %16ld\n", name.c_str(), size(idle, name), before, now,
                    before >= 0 && now >= 0 ? now - before : 0);
    }
    std::printf("unit stopped with status %d\n", unit.stop());
    // In a sanitizer build each daemon reports what it leaked when it ends.
    const std::string out = unit.output();
    for (size_t at = out.find("SUMMARY: "); at != std::string::npos; at = out.find("SUMMARY: ", at + 1)) {
        std::printf("%s\n", out.substr(at, out.find('\n', at) - at).c_str());
    }
}

int number(const char* arg, const char* option, int fallback) {
    size_t n = std::strlen(option);
    return std::strncmp(arg, option, n) == 0 ? std::atoi(arg + n) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    Options options;
    for (int i = 1; i < argc; ++i) {
        options.starts = number(argv[i], "--starts=", options.starts);
        options.latency = number(argv[i], "--latency=", options.latency);
        options.calls = number(argv[i], "--calls=", options.calls);
    }
    // A private TARN_ROOT, removed at the end, unless the caller gave one.
    std::string root;
    if (std::getenv("TARN_ROOT") == nullptr) {
        char pattern[] = "/tmp/tr.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        root = pattern;
        setenv("TARN_ROOT", root.c_str(), 1);
    }
    setenv("TARN_DEBUG_KEEP_STDERR", "1", 1);

    print("floor: bare Unix socket round trip", socketFloor(2000), "us");
    measureStartUp(options.starts);
    measureCalls(options);
    if (!root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return 0;
}
