/*
 * Plays the head unit's side of a test over two lasting line links, hands-free and RDP, and over a
 * short-lived socket for each phonebook or message command. Commands block until a final result or
 * a deadline. Unsolicited hands-free lines read on the way to an answer are queued, and a later
 * wait looks through that queue before it reads the socket. The free functions below put the steps
 * in the order a test needs: start the unit, hands-free link, modem readiness, RDP identification,
 * device request, and stop at the first that fails, returning its description.
 */
#include "simulator/unit/HeadUnit.h"

#include <chrono>
#include <cstdlib>

#include "simulator/btkit/HfgBridge.h"
#include "simulator/btkit/HuObexBridge.h"
#include "simulator/btkit/SppBridge.h"
#include "simulator/unit/Unit.h"

namespace unitsim {
namespace {

// Replaces LineSocket's default of 20 seconds where an answer may have to wait for a connection.
// Given to readUntil it limits the whole run of lines, not each line.
constexpr std::chrono::seconds kConnection{90};

// The +CME ERROR result carries a code after its head, so it is matched by prefix; the other two
// must be the whole line.
bool isFinal(const std::string& line) {
    return line == "OK" || line == "ERROR" || line.rfind("+CME ERROR", 0) == 0;
}

// Lines the gateway sends of its own accord, also between a command and its answer.
bool isUnsolicited(const std::string& line) {
    // rfind with position 0 can match only at the start of the line, so a head that turns up
    // inside an answer does not count.
    for (const char* head : {"+CIEV:", "RING", "+CLIP:", "+CCWA:", "+BSIR:", "+VGS:", "+VGM:", "+BCS:"}) {
        if (line.rfind(head, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The +RCON line that ends a connection attempt: "failed", "none" or a connected device (types 0
// to 3); types 4 and 5 only report that the connection is being prepared.
bool isConnectionOutcome(const std::string& line) {
    if (line.rfind("+RCON:", 0) != 0) {
        return false;
    }
    // The type is what follows the last comma. A line ending in ",4" is passed over and one ending
    // in ",1" ends the attempt; +RCON:"failed" has no comma and so counts as an outcome.
    const auto comma = line.rfind(',');
    return comma == std::string::npos || (line.substr(comma + 1) != "4" && line.substr(comma + 1) != "5");
}

}  // namespace

// Both waits must run in this order: waitFor consumes the lines up to +CHLD, and the OK must be
// the very next non-empty line. Once it is read, the first at() cannot take it for its own result.
bool HeadUnit::connectHandsFree() {
    if (!m_hfp.connect(Unit::path(btkit::kHuHfpBridgePath))) {
        return false;
    }
    // The last step of the service level connection: the hold features.
    return waitFor("+CHLD: (0,1,1x,2,2x,3,4)") && m_hfp.readLine() == std::optional<std::string>("OK");
}

// Sends the command with CR alone, then splits what was read into the answer, whose last element
// is the final result, and the lines kept for waitFor().
std::optional<std::vector<std::string>> HeadUnit::at(const std::string& command) {
    if (!m_hfp.send(command, "\r")) {
        return std::nullopt;
    }
    auto lines = m_hfp.readUntil(isFinal, kConnection);
    if (!lines) {
        return lines;
    }
    std::vector<std::string> answer;
    for (auto& line : *lines) {
        if (isUnsolicited(line)) {
            m_unsolicited.push_back(std::move(line));
        } else {
            answer.push_back(std::move(line));
        }
    }
    return answer;
}

// Takes queued lines off the front up to and including the match and leaves later ones for the
// next call. With +CIEV:1,1 and RING queued, waiting for RING consumes both and returns without
// touching the socket.
bool HeadUnit::waitFor(const std::string& line, std::vector<std::string>* seen) {
    // First what came in while a command waited for its answer.
    while (!m_unsolicited.empty()) {
        const std::string earlier = m_unsolicited.front();
        m_unsolicited.pop_front();
        if (seen != nullptr) {
            seen->push_back(earlier);
        }
        if (earlier == line) {
            return true;
        }
    }
    auto lines = m_hfp.readUntil([&](const std::string& l) { return l == line; }, kConnection);
    if (seen != nullptr && lines) {
        seen->insert(seen->end(), lines->begin(), lines->end());
    }
    return lines.has_value();
}

bool HeadUnit::identify() {
    if (!m_rdp.connect(Unit::path(btkit::kHuRdpBridgePath)) ||
        !m_rdp.send("AT+I=\"Vexo55 Infotainment Head Unit QX\",\"HU\",\"v2.0\"", "\r")) {
        return false;
    }
    auto identified = m_rdp.readUntil(isFinal);
    // A result list from readUntil holds at least the line that ended it, so back() is valid here.
    return identified && identified->back() == "OK";
}

// The text goes out without an added line end, so the caller puts a CR after each command. Two
// commands in one write need finals = 2; with 1, the second result would stay unread and answer
// the next call.
std::optional<std::vector<std::string>> HeadUnit::rdp(const std::string& text, int finals) {
    if (!m_rdp.send(text, "")) {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    for (int i = 0; i < finals; ++i) {
        auto part = m_rdp.readUntil(
            [](const std::string& l) { return isFinal(l) || l.rfind("+RERR:", 0) == 0; }, kConnection);
        if (!part) {
            return std::nullopt;
        }
        lines.insert(lines.end(), part->begin(), part->end());
    }
    return lines;
}

std::string HeadUnit::connectDevice(const std::string& address) {
    if (!identify()) {
        return "identification failed";
    }
    return requestDevice(address);
}

// Needs the link that identify() opened; connectDevice() does both.
std::string HeadUnit::requestDevice(const std::string& address) {
    if (!m_rdp.send("AT+RCON=" + address, "\r")) {
        return "RDP link lost";
    }
    return nextConnectionReport();
}

std::optional<std::string> HeadUnit::waitForRdp(const std::string& head) {
    const auto lines =
        m_rdp.readUntil([&](const std::string& l) { return l.rfind(head, 0) == 0; }, kConnection);
    if (!lines) {
        return std::nullopt;
    }
    return lines->back();
}

// The predicate copies each line into the outcome because readUntil hands back nothing at the
// deadline. On success the copy is the line that ended the wait; otherwise it shows the last one
// seen.
std::string HeadUnit::nextConnectionReport() {
    std::string outcome;
    const auto lines = m_rdp.readUntil(
        [&](const std::string& l) {
            outcome = l;
            return isConnectionOutcome(l) || l == "ERROR" || l.rfind("+RERR", 0) == 0;
        },
        kConnection);
    return lines ? outcome : "no answer (last: " + outcome + ")";
}

bool HeadUnit::obexDone(const std::string& command, std::string* error) {
    // The socket lives for this one command. Its destructor closes it, which leaves the bridge
    // free for the next client.
    LineSocket bridge;
    std::optional<std::string> answer;
    if (bridge.connect(Unit::path(btkit::kHuObexBridgePath)) && bridge.send(command)) {
        answer = bridge.readLine(kConnection);
    }
    if (answer == std::optional<std::string>("ok")) {
        return true;
    }
    if (error != nullptr) {
        *error = answer.value_or("no answer");
    }
    return false;
}

// A successful answer has three parts: a head such as "data 120", then exactly 120 bytes, then a
// line "ok". The payload is read by count because it may contain line ends of its own.
std::optional<std::string> HeadUnit::obex(const std::string& command, std::string* error) {
    LineSocket bridge;
    std::optional<std::string> head;
    if (bridge.connect(Unit::path(btkit::kHuObexBridgePath)) && bridge.send(command)) {
        head = bridge.readLine(kConnection);
    }
    if (head && head->rfind("data ", 0) == 0) {
        // The offset 5 skips "data " and leaves the decimal length.
        auto data = bridge.readBytes(std::strtoul(head->c_str() + 5, nullptr, 10), kConnection);
        if (data && bridge.readLine() == std::optional<std::string>("ok")) {
            return data;
        }
    }
    if (error != nullptr) {
        *error = head.value_or("no answer");
    }
    return std::nullopt;
}

Unit::Options scaledTime() {
    Unit::Options options;
    options.timeScale = 0.5;
    return options;
}

std::string startWithTelephone(Unit& unit, HeadUnit& hu, const std::string& device) {
    if (!unit.start()) {
        return "the unit did not start";
    }
    return connectTelephone(unit, hu, device);
}

std::string attachHeadUnit(Unit& unit, HeadUnit& hu) {
    if (!hu.connectHandsFree()) {
        return "no hands-free link";
    }
    // The head unit picks its telephone once the modem is up: a new own SIM reported while a
    // connection is being made breaks that connection off, and the phone's connection through
    // remote SIM access waits for the modem's readiness.
    if (!unit.waitForLog("marlend>\t RdpDispatcherVexo55::onSimIdReady\\(\\) local SIM id\\[") ||
        !unit.waitForLog(
            "marlend>\t RdpDispatcherVexo55::onNadServiceEvent\\(\\) event: id\\[RsapReady\\]")) {
        return "the modem did not report its SIM";
    }
    return hu.identify() ? "" : "identification failed";
}

std::string connectTelephone(Unit& unit, HeadUnit& hu, const std::string& device) {
    const std::string attached = attachHeadUnit(unit, hu);
    if (!attached.empty()) {
        return attached;
    }
    // The RDP link is already identified by attachHeadUnit(), so this asks for the device
    // directly; connectDevice() would identify a second time.
    const std::string outcome = hu.requestDevice(device);
    // A connected device is reported as +RCON:" followed by its address. The prefix test also
    // turns away ERROR, +RERR and the "no answer" and "link lost" texts.
    if (outcome.rfind("+RCON:\"", 0) != 0 || outcome == "+RCON:\"failed\"" || outcome == "+RCON:\"none\"") {
        return "AT+RCON=" + device + ": " + outcome;
    }
    // Has the gateway report later errors as +CME ERROR with a code, a form isFinal() accepts. The
    // comparison holds only if OK is the whole answer, unsolicited lines aside.
    return hu.at("AT+CMEE=1") == std::optional<std::vector<std::string>>({"OK"}) ? "" : "AT+CMEE=1 failed";
}

}  // namespace unitsim
