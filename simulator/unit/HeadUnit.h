// The head unit of a running unit as a test plays it: its hands-free link, its RDP link and its
// phonebook and message clients, each through the bridge of marlend's kit.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "simulator/unit/LineSocket.h"
#include "simulator/unit/Unit.h"

namespace unitsim {

class HeadUnit {
public:
    // The phone of the run (TARN_SIM_PHONE as scripts/unit sets it) and the modem's own SIM as
    // the head unit names them.
    static constexpr const char* kPhone = "00:11:22:33:44:55";
    static constexpr const char* kModem = "02:5a:c3:00:00:00";

    // Opens the hands-free link; true once its service level connection is up.
    bool connectHandsFree();
    // One AT command; the lines up to its final result (OK, ERROR, +CME ERROR) without the
    // unsolicited ones (indicators, RING), which waitFor() sees.
    std::optional<std::vector<std::string>> at(const std::string& command);
    // Waits for an unsolicited line on the hands-free link; the lines read on the way go to `seen`.
    bool waitFor(const std::string& line, std::vector<std::string>* seen = nullptr);

    // Identifies itself over RDP (AT+I=); true when the unit answered it with OK.
    bool identify();
    // Writes the text over RDP as it stands (several command lines in one write) and reads until
    // `finals` final results (OK, ERROR, +RERR) came; the lines, or nothing when they did not.
    std::optional<std::vector<std::string>> rdp(const std::string& text, int finals);
    // Identifies itself over RDP and asks for the device (AT+RCON=); the +RCON line that reports
    // the outcome, or what came instead.
    std::string connectDevice(const std::string& address);
    // On the identified RDP link: asks for another device; the first +RCON outcome.
    std::string requestDevice(const std::string& address);
    // Waits for a line on the RDP link that begins with `head`; the line, or nothing when none came.
    std::optional<std::string> waitForRdp(const std::string& head);
    // The next +RCON outcome on the RDP link ("+RCON:\"none\"" when the device went), or what came
    // instead.
    std::string nextConnectionReport();

    // One command of the PBAP and MAP client bridge that answers "ok" alone (connect, disconnect).
    // What it answered instead in `error`.
    bool obexDone(const std::string& command, std::string* error = nullptr);
    // One command of the PBAP and MAP client bridge; the data it received, or nothing (the
    // bridge's answer in `error`).
    std::optional<std::string> obex(const std::string& command, std::string* error = nullptr);

    // The hands-free link itself (for timing its lines).
    LineSocket& handsFree() { return m_hfp; }

private:
    LineSocket m_hfp;
    LineSocket m_rdp;
    std::deque<std::string> m_unsolicited;
};

// The unit's long timers at half their time.
Unit::Options scaledTime();

// Starts the unit, brings up the head unit's hands-free link and connects the device as its
// telephone; empty when that worked, else what failed.
std::string startWithTelephone(Unit& unit, HeadUnit& hu, const std::string& device);
// Brings up the head unit's hands-free link, waits for the modem's SIM and identifies the head unit
// over RDP; empty when that worked, else what failed.
std::string attachHeadUnit(Unit& unit, HeadUnit& hu);
// The same for a unit that has started (or started again).
std::string connectTelephone(Unit& unit, HeadUnit& hu, const std::string& device);

}  // namespace unitsim
