#pragma once

// Runs a test body in a forked child inside a private network and mount namespace, so
// real interface changes never reach the host. The child has its own /run (tmpfs) and
// two veth pairs: usb0/usb0p and wlan0/wlan0p, the peers up, usb0 and wlan0 down.

#include <functional>
#include <string>
#include <vector>

namespace netns {

// Runs body in the namespace. Returns false with reason when the namespace cannot be
// had here (not root, no unshare, no ip); GoogleTest failures of the child are printed
// by the child and counted as a failure of the calling test.
bool runIsolated(const std::function<void()>& body, std::string& reason);
// runIsolated, and the calling test marked skipped with the reason when it cannot run.
void runOrSkip(const std::function<void()>& body);

// Output lines of a shell command (stderr discarded).
std::vector<std::string> lines(const std::string& command);
// Exit status of a shell command, its output discarded.
int run(const std::string& command);

// "label address[ peer p]" of each IPv4 (family "-4") or IPv6 ("-6") address of dev.
std::vector<std::string> addresses(const std::string& dev, const char* family = "-4");
// "via gateway dev device" of each IPv4 default route.
std::vector<std::string> defaultRoutes();
// True when the interface has IFF_UP.
bool isUp(const std::string& dev);
// The neighbour entry of ip on dev: "lladdr state", empty when none.
std::string neighbour(const std::string& dev, const std::string& ip);

}  // namespace netns
