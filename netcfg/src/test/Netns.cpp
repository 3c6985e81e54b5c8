/*
 * Forks a child that enters new network and mount namespaces, builds the veth pairs and runs the
 * test body there, while the parent turns the child's exit status into a skip reason or a test
 * failure. The query helpers run the ip tool through /bin/sh in the process that calls them and
 * cut its text into short strings for comparison. They therefore describe the private interfaces
 * only when called from within the body; called from the parent, they show the host.
 */
#include "netcfg/src/test/Netns.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "testing/RunProgram.h"

#include "testing/Prerequisite.h"

namespace netns {

namespace {

// Tells the parent that the namespace could not be set up. It must differ from 0 and 1, which
// report the body's result, and from -1, which stands for a time-out.
constexpr int kSkipStatus = 77;

// Splits at any run of white space, so indentation and double spaces give no empty tokens and a
// keyword's value is the very next element.
std::vector<std::string> tokens(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string t;
    while (in >> t) {
        out.push_back(t);
    }
    return out;
}

// Child side: the namespaces and the veth pairs; an error text when they cannot be had.
std::string enterNamespace() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        return std::string("unshare(CLONE_NEWNET|CLONE_NEWNS) failed: ") + std::strerror(errno);
    }
    // The new mount namespace starts with the host's propagation settings. If "/" stayed shared,
    // the tmpfs on /run would spread back to the host, so the tree is made private first.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        return std::string("private /run not mounted: ") + std::strerror(errno);
    }
    const char* setup[] = {"ip link set lo up", "ip link add usb0 type veth peer name usb0p",
                           "ip link add wlan0 type veth peer name wlan0p", "ip link set usb0p up",
                           "ip link set wlan0p up"};
    for (const char* command : setup) {
        if (run(command) != 0) {
            return std::string("'") + command + "' failed";
        }
    }
    return "";
}

}  // namespace

bool runIsolated(const std::function<void()>& body, std::string& reason) {
    if (geteuid() != 0) {
        reason = "a private network namespace needs root";
        return false;
    }
    if (run("ip -V") != 0) {
        reason = "the ip tool (iproute2) is missing";
        return false;
    }
    testkit::DaemonProcess child;
    // The body runs in a copy of the process, so variables it changes keep their old values in the
    // parent. Only the exit status and the output come back.
    bool started = child.startFunction([&] {
        std::string error = enterNamespace();
        if (!error.empty()) {
            // The parent reads the skip reason from standardError(), so the text has to go to
            // stderr.
            std::fputs(error.c_str(), stderr);
            return kSkipStatus;
        }
        body();
        // GoogleTest's failure records stay in the child's memory, so they are reduced to a status
        // here. Failures the test had before the fork count as well.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (!started) {
        reason = child.output();
        return false;
    }
    int status = child.waitExit(std::chrono::seconds(60));
    if (status == kSkipStatus) {
        reason = child.standardError();
        return false;
    }
    std::fputs(child.output().c_str(), stdout);  // the child's test messages
    EXPECT_NE(status, -1) << "namespace child timed out";
    EXPECT_EQ(status, 0) << "the namespace child failed (its messages are above)";
    // True means that the body was started, not that it passed: a failed child has already been
    // counted by the EXPECT lines above.
    return true;
}

void runOrSkip(const std::function<void()>& body) {
    std::string reason;
    bool ran = runIsolated(body, reason);
    TARN_REQUIRE(ran, "no private network namespace: " << reason);
}

// The exit status is not passed on, so a failed command and one that prints nothing both give an
// empty vector.
std::vector<std::string> lines(const std::string& command) {
    std::istringstream in(testkit::runCommand("/bin/sh", {"-c", command}).out);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

int run(const std::string& command) {
    return testkit::runCommand("/bin/sh", {"-c", command}).status;
}

std::vector<std::string> addresses(const std::string& dev, const char* family) {
    std::vector<std::string> out;
    for (const auto& line : lines(std::string("ip -o ") + family + " addr show dev " + dev)) {
        auto t = tokens(line);
        std::string address;
        std::string label;
        for (size_t i = 0; i + 1 < t.size(); ++i) {
            if ((t[i] == "inet" || t[i] == "inet6") && address.empty()) {
                address = t[i + 1];
                if (i + 3 < t.size() && t[i + 2] == "peer") {
                    address += " peer " + t[i + 3];
                }
            }
            // The label ends the address part, with a backslash after it.
            if (t[i].size() > 1 && t[i].back() == '\\' && label.empty()) {
                // Cuts off the backslash, so "usb0:0\" becomes "usb0:0" and an alias can be told
                // from the main address.
                label = t[i].substr(0, t[i].size() - 1);
            }
        }
        // IPv6 lines carry no label; link-local addresses do not count.
        if (std::string(family) == "-6") {
            if (address.rfind("fe80:", 0) == 0) {
                continue;
            }
            label = dev;
        }
        out.push_back(label + " " + address);
    }
    return out;
}

std::vector<std::string> defaultRoutes() {
    std::vector<std::string> out;
    for (const auto& line : lines("ip -o -4 route show default")) {
        auto t = tokens(line);
        std::string via;
        std::string dev;
        for (size_t i = 0; i + 1 < t.size(); ++i) {
            if (t[i] == "via") {
                via = t[i + 1];
            } else if (t[i] == "dev") {
                dev = t[i + 1];
            }
        }
        out.push_back("via " + via + " dev " + dev);
    }
    return out;
}

bool isUp(const std::string& dev) {
    for (const auto& line : lines("ip -o link show dev " + dev)) {
        size_t open = line.find('<');
        size_t close = line.find('>', open);
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        // The commas at both ends let the first and last flag match like the others, and keep
        // ",UP," from matching inside LOWER_UP: "<BROADCAST,UP,LOWER_UP>" is up,
        // "<BROADCAST,MULTICAST>" is not.
        std::string flags = "," + line.substr(open + 1, close - open - 1) + ",";
        return flags.find(",UP,") != std::string::npos;
    }
    return false;
}

std::string neighbour(const std::string& dev, const std::string& ip) {
    for (const auto& line : lines("ip neigh show dev " + dev + " to " + ip)) {
        auto t = tokens(line);
        if (t.size() >= 4 && t[0] == ip && t[1] == "lladdr") {
            // The state is the last word, so flags printed between it and the MAC do no harm. An
            // entry without a resolved MAC has no "lladdr" and counts as none.
            return t[2] + " " + t.back();
        }
    }
    return "";
}

}  // namespace netns
