// The HFP AT text between a hands-free unit and the stand-in's audio gateway: one line the unit
// sent, decoded into the kit's terms, and the gateway's results rendered as the unit reads them.
// No I/O: bytes in, values or an explicit "not decoded" out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bluesdk/hfg.h"

namespace btkit {
namespace hfpat {

// What one line of the unit is.
struct UnitLine {
    enum Kind {
        Empty,     // nothing but blanks
        Brsf,      // AT+BRSF=<features>: value
        CindTest,  // AT+CIND=?
        CindRead,  // AT+CIND?
        Cmer,      // AT+CMER=3,0,0,<on>: value (the indicator reporting switch)
        ChldTest,  // AT+CHLD=?
        Cmee,      // AT+CMEE=<n>: value, also reported as event 28
        Event,     // an audio-gateway event with its values below
        Raw        // not decoded: event 29 with the line
    };
    Kind kind = Empty;
    uint8_t event = 0;   // HfgEvent of Event and Cmee
    uint32_t value = 0;  // features, bool, DTMF character, gain, response-and-hold action, codec bits
    uint8_t holdAction = 0;
    uint8_t holdIndex = 0;
    std::string text;           // number or location (Event), the line itself (Raw)
    std::vector<uint16_t> ids;  // AT+BIND=...
    uint16_t indicator = 0;     // AT+BIEV
};

// At most this many characters of a line are looked at; a longer line is Raw, cut there.
constexpr std::size_t kMaxLine = HFG_MAX_AT_TEXT;

UnitLine decodeUnitLine(const std::string& line);

// "\r\n<text>\r\n" as the unit reads it.
std::string framed(const std::string& text);

// The text a result command renders to; its parameter as the kit got it (a value or a pointer
// to the record the table in hfg.h names). extendedErrors: +CME ERROR: n in place of ERROR.
// Unknown commands render nothing.
std::string renderResult(uint16_t command, uintptr_t parms, bool extendedErrors);

std::string renderIndicator(uint8_t indicator, uint8_t value);

}  // namespace hfpat
}  // namespace btkit
