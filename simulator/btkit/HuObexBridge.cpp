/*
 * Runs text commands on the simulated head unit's PBAP and MAP clients and builds the text of the
 * answer. huObexBridgeCommand reads the profile word and hands the rest of the stream to pbap or
 * map, which start an operation and poll the client until it ends, so a command blocks its caller
 * meanwhile. startHuObexBridge gives that function to the command bridge as its handler. A shared
 * stop flag lets a wait in progress give up when the bridge stops.
 */
#include "simulator/btkit/HuObexBridge.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "bluesdk/map.h"
#include "bluesdk/pbap.h"
#include "debug/OSW_debug.h"
#include "simulator/btkit/CommandBridge.h"
#include "simulator/btkit/HuClientPeer.h"

namespace btkit {
namespace {

constexpr auto kOperationLimit = std::chrono::seconds(60);

CommandBridge& bridge() {
    static CommandBridge instance;
    return instance;
}

// Set while the bridge stops: a running wait gives up.
std::atomic<bool> s_stopping{false};

// Polls every 20 ms. The condition is tested before the stop flag and the deadline, so one that
// already holds succeeds even while the bridge stops, and one met during the last sleep still
// counts.
bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kOperationLimit;
    while (!done()) {
        if (s_stopping || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Starts one operation and waits for its end: the bytes received, or the reason it failed.
std::string run(const std::function<bool()>& start, const std::function<bool()>& busy,
                const std::function<HuOutcome()>& outcome) {
    if (!start()) {
        return "error busy or not connected\n";
    }
    if (!waitUntil([&] { return !busy(); })) {
        return "error time-out\n";
    }
    const HuOutcome out = outcome();
    if (out.aborted) {
        return "error aborted " + std::to_string(out.code) + "\n";
    }
    // The bytes are copied with their length, so NULs and line breaks survive. No line break is
    // added after them: five bytes "hello" give "data 5", a new line, then "hellook", and the
    // reader needs the count to find where the data ends.
    const std::string data(out.received.begin(), out.received.end());
    return "data " + std::to_string(data.size()) + "\n" + data + "ok\n";
}

// Read as unsigned because extraction into a uint8_t would take a single character: "7" would
// become 55. Numbers above 255 are refused rather than wrapped.
bool readInstance(std::istream& in, uint8_t& instance) {
    unsigned value = 0;
    if (!(in >> value) || value > 255) {
        return false;
    }
    instance = static_cast<uint8_t>(value);
    return true;
}

// A property filter as the head unit sends it: at most 16 hexadecimal digits, nothing else.
bool readFilter(const std::string& text, uint64_t& filter) {
    // No filter given: the caller's value stays as it is, 0 in a fresh HuPbapPull.
    if (text.empty()) {
        return true;
    }
    // Sixteen digits fill the 64 bits exactly, so after this check std::stoull can neither throw
    // nor accept a sign or a "0x" prefix.
    if (text.size() > 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    filter = std::stoull(text, nullptr, 16);
    return true;
}

std::string pbap(std::istream& in) {
    std::string verb;
    std::string name;
    std::string filter;
    in >> verb >> name >> filter;
    if (verb == "connect") {
        huPbapConnect();
        return waitUntil(huPbapConnected) ? "ok\n" : "error time-out\n";
    }
    if (verb == "disconnect") {
        huPbapDisconnect();
        return waitUntil([] { return !huPbapConnected(); }) ? "ok\n" : "error time-out\n";
    }
    if ((verb == "pull" || verb == "list") && !name.empty()) {
        HuPbapPull params;
        params.name = name;
        if (!readFilter(filter, params.filter)) {
            return "error\n";
        }
        const uint8_t oper = verb == "pull" ? PBAPOP_PULL_PHONEBOOK : PBAPOP_PULL_VCARD_LISTING;
        return run([&] { return huPbapPull(oper, params); }, huPbapBusy, huPbapOutcome);
    }
    return "error\n";
}

std::string map(std::istream& in) {
    std::string verb;
    in >> verb;
    // Answered before an id is read, since this verb takes none.
    if (verb == "instances") {
        std::string ids;
        for (uint8_t id : huMapInstances()) {
            ids += std::to_string(id) + "\n";
        }
        return ids + "ok\n";
    }
    uint8_t instance = 0;
    if (!readInstance(in, instance)) {
        return "error\n";
    }
    auto busy = [instance] { return huMapBusy(instance); };
    auto outcome = [instance] { return huMapOutcome(instance); };
    if (verb == "connect") {
        if (!huMapConnect(instance)) {
            return "error no such instance\n";
        }
        // The transport alone is not enough: the OBEX connect runs once it is up, and an operation
        // started before that ends would be refused as busy.
        return waitUntil([&] { return huMapConnected(instance) && !busy(); }) ? "ok\n" : "error time-out\n";
    }
    if (verb == "disconnect") {
        huMapDisconnect(instance);
        return waitUntil([&] { return !huMapConnected(instance); }) ? "ok\n" : "error time-out\n";
    }
    std::string name;
    in >> name;
    if (name.empty()) {
        return "error\n";
    }
    if (verb == "list") {
        HuMapListing params;
        params.folder = name;
        return run([&] { return huMapMessagesListing(instance, params); }, busy, outcome);
    }
    if (verb == "get") {
        return run([&] { return huMapGetMessage(instance, name); }, busy, outcome);
    }
    return "error\n";
}

}  // namespace

std::string huObexBridgeCommand(const std::string& line) {
    std::istringstream in(line);
    std::string profile;
    in >> profile;
    if (profile == "pbap") {
        return pbap(in);
    }
    if (profile == "map") {
        return map(in);
    }
    return "error\n";
}

bool startHuObexBridge() {
    const char* address = std::getenv("TARN_SIM_HU");
    // Without the variable, or with the socket already open, there is nothing to do, and that
    // counts as success.
    if (address == nullptr || bridge().listenFd >= 0) {
        return true;
    }
    if (!startCommandBridge(bridge(), kHuObexBridgePath, "head unit's OBEX bridge", huObexBridgeCommand)) {
        return false;
    }
    OSW_debugOut(1, "simulated head unit's PBAP and MAP clients %s on %s", address, bridge().path.c_str());
    return true;
}

void stopHuObexBridge() {
    // Raised before the stop so that a command inside waitUntil returns at its next poll instead
    // of holding on for up to 60 seconds. It is lowered afterwards, or after a restart each wait
    // would fail at its first unmet check.
    s_stopping = true;
    stopCommandBridge(bridge(), "head unit's OBEX bridge");
    s_stopping = false;
}

}  // namespace btkit
