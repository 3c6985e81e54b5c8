/*
 * Translates between the text of a hands-free link and the kit's events and results. An incoming
 * line is trimmed, then looked up among the fixed commands, then tried against the prefixes that
 * carry arguments; whatever fits neither is passed on as raw text, so a malformed command is not
 * an error here. In the other direction a result code and its parameter become one line of text,
 * which framed wraps for sending. The functions keep no state between calls, so whether extended
 * errors are on is the caller's to remember.
 */
#include "simulator/btkit/HfpAtCodec.h"

#include <cctype>
#include <cstring>

namespace btkit {
namespace hfpat {
namespace {

constexpr std::size_t kMaxNumber = 32;

// Keeps the length, so a prefix found in the upper-case copy has the same offset in the original
// line. The cast to unsigned char is needed because toupper is undefined for negative values.
std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    std::size_t start = 0;
    while (start < s.size() && s[start] == ' ') {
        ++start;
    }
    return s.substr(start);
}

// A whole decimal number of at most `max`.
bool number(const std::string& s, uint32_t max, uint32_t& out) {
    // Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit sum, so the
    // comparison with max cannot be fooled by overflow. On failure out is left untouched.
    if (s.empty() || s.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) {
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Comma-separated decimal numbers of at most `max` each; at most `limit` of them.
bool numberList(const std::string& s, uint32_t max, std::size_t limit, std::vector<uint32_t>& out) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = s.find(',', pos);
        uint32_t v;
        // An empty item fails in number, so "1,,2" and "1," are both refused. The limit is tested
        // before storing: with a limit of 4, the fifth number fails. Numbers read before a failure
        // stay in out.
        if (!number(s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), max, v) ||
            out.size() == limit) {
            return false;
        }
        out.push_back(v);
        if (comma == std::string::npos) {
            return true;
        }
        pos = comma + 1;
    }
}

// Letters pass only for a memory location. An empty text is refused, so "ATD;" ends up as raw
// text.
bool dialText(const std::string& s, bool memory) {
    if (s.empty() || s.size() > kMaxNumber) {
        return false;
    }
    for (char c : s) {
        const bool digit = (c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+';
        if (!digit && !(memory && std::isalpha(static_cast<unsigned char>(c)))) {
            return false;
        }
    }
    return true;
}

// Compared as a whole with the upper-case line, so text must be in upper case. The event is 0
// where the kind alone tells the caller what to do.
struct Exact {
    const char* text;
    UnitLine::Kind kind;
    uint8_t event;
};

// Searched before the prefixes. Otherwise "AT+CHLD=?" would be taken for a hold command with the
// bad argument "?" and end up as raw text.
constexpr Exact kExact[] = {
    {"ATA", UnitLine::Event, HFG_EVENT_ANSWER_CALL},
    {"AT+BLDN", UnitLine::Event, HFG_EVENT_REDIAL},
    {"AT+CHLD=?", UnitLine::ChldTest, 0},
    {"AT+BTRH?", UnitLine::Event, HFG_EVENT_QUERY_RESPONSE_HOLD},
    {"AT+CHUP", UnitLine::Event, HFG_EVENT_HANGUP},
    {"AT+CLCC", UnitLine::Event, HFG_EVENT_LIST_CURRENT_CALLS},
    {"AT+BINP=1", UnitLine::Event, HFG_EVENT_GET_LAST_VOICE_TAG},
    {"AT+NREC=0", UnitLine::Event, HFG_EVENT_DISABLE_NREC},
    {"AT+COPS?", UnitLine::Event, HFG_EVENT_QUERY_NETWORK_OPERATOR},
    {"AT+CNUM", UnitLine::Event, HFG_EVENT_QUERY_SUBSCRIBER_NUMBER},
    {"AT+COPS=3,0", UnitLine::Event, HFG_EVENT_SET_NETWORK_OPERATOR_FORMAT},
    {"AT+CIND=?", UnitLine::CindTest, 0},
    {"AT+CIND?", UnitLine::CindRead, 0},
    {"AT+BIND=?", UnitLine::Event, HFG_EVENT_HF_INDICATORS_TEST},
    {"AT+BIND?", UnitLine::Event, HFG_EVENT_HF_INDICATORS_READ},
    {"AT+BCC", UnitLine::Event, HFG_EVENT_CODEC_CONNECT_IND},
};

// Commands of the form AT+XXX=<one number up to max>.
struct Valued {
    const char* prefix;
    UnitLine::Kind kind;
    uint8_t event;
    // Inclusive: "AT+VGS=15" is decoded, "AT+VGS=16" becomes raw text.
    uint32_t max;
};

// No prefix here begins with another, so the order of the rows does not matter.
constexpr Valued kValued[] = {
    {"AT+BTRH=", UnitLine::Event, HFG_EVENT_RESPONSE_HOLD, 2},
    {"AT+CLIP=", UnitLine::Event, HFG_EVENT_ENABLE_CALLER_ID, 1},
    {"AT+CCWA=", UnitLine::Event, HFG_EVENT_ENABLE_CALL_WAITING, 1},
    {"AT+BVRA=", UnitLine::Event, HFG_EVENT_ENABLE_VOICE_RECOGNITION, 1},
    {"AT+CMEE=", UnitLine::Cmee, HFG_EVENT_ENABLE_EXTENDED_ERRORS, 1},
    {"AT+VGM=", UnitLine::Event, HFG_EVENT_REPORT_MIC_VOLUME, 15},
    {"AT+VGS=", UnitLine::Event, HFG_EVENT_REPORT_SPK_VOLUME, 15},
    {"AT+BRSF=", UnitLine::Brsf, 0, 0xFFFFFFFFu},
    {"AT+BCS=", UnitLine::Event, HFG_EVENT_CODEC_SELECTED, 255},
};

// Prefixes are matched in the upper-case copy u, but arguments are cut from line and keep their
// case. The first matching prefix decides the outcome. On false, out may be partly filled and must
// not be used.
bool decodeComposite(const std::string& u, const std::string& line, UnitLine& out) {
    auto rest = [&](const char* prefix) { return line.substr(std::strlen(prefix)); };
    auto starts = [&](const char* prefix) { return u.compare(0, std::strlen(prefix), prefix) == 0; };
    out.kind = UnitLine::Event;
    // Has to come before "ATD", which would match these lines as well. The closing semicolon is
    // optional here but required for a number.
    if (starts("ATD>")) {
        std::string loc = rest("ATD>");
        if (!loc.empty() && loc.back() == ';') {
            loc.pop_back();
        }
        out.event = HFG_EVENT_MEMORY_DIAL;
        out.text = loc;
        return dialText(loc, true);
    }
    if (starts("ATD")) {
        std::string num = rest("ATD");
        if (num.empty() || num.back() != ';') {
            return false;  // a data call
        }
        num.pop_back();
        out.event = HFG_EVENT_DIAL_NUMBER;
        out.text = num;
        return dialText(num, false);
    }
    if (starts("AT+CHLD=")) {
        const std::string arg = rest("AT+CHLD=");
        uint32_t action;
        uint32_t index = 0;
        // The first digit is the action, up to two more are the call index. "AT+CHLD=12" gives
        // action 1 and index 2, "AT+CHLD=2" gives index 0 for no particular call, and "AT+CHLD=10"
        // is refused because a written index may not be 0.
        if (arg.empty() || !number(arg.substr(0, 1), 4, action) ||
            (arg.size() > 1 && (arg.size() > 3 || !number(arg.substr(1), 99, index) || index == 0))) {
            return false;
        }
        out.event = HFG_EVENT_CALL_HOLD;
        out.holdAction = static_cast<uint8_t>(action);
        out.holdIndex = static_cast<uint8_t>(index);
        return true;
    }
    if (starts("AT+VTS=")) {
        const std::string arg = upper(rest("AT+VTS="));
        if (arg.size() != 1 || std::strchr("0123456789*#ABCD", arg[0]) == nullptr) {
            return false;
        }
        out.event = HFG_EVENT_GENERATE_DTMF;
        // Passed on as a character code, so both "a" and "A" give 65.
        out.value = static_cast<uint8_t>(arg[0]);
        return true;
    }
    if (starts("AT+CMER=")) {
        std::vector<uint32_t> v;
        // All four numbers are required, the first being 3 and the last 0 or 1. "3,0,0,1" yields
        // the value 1.
        if (!numberList(rest("AT+CMER="), 3, 4, v) || v.size() != 4 || v[0] != 3 || v[3] > 1) {
            return false;
        }
        out.kind = UnitLine::Cmer;
        out.value = v[3];
        return true;
    }
    if (starts("AT+BAC=")) {
        std::vector<uint32_t> v;
        if (!numberList(rest("AT+BAC="), 255, 8, v)) {
            return false;
        }
        out.event = HFG_EVENT_HF_CODECS;
        // Codec n sets bit n - 1, so "1,2" sets bits 0 and 1. Numbers outside 1 to 8 are accepted
        // but leave no bit.
        for (uint32_t codec : v) {
            if (codec >= 1 && codec <= 8) {
                out.value |= 1u << (codec - 1);
            }
        }
        return true;
    }
    if (starts("AT+BIND=")) {
        std::vector<uint32_t> v;
        if (!numberList(rest("AT+BIND="), 0xFFFF, HFG_MAX_HF_INDICATORS, v)) {
            return false;
        }
        out.event = HFG_EVENT_HF_INDICATORS;
        out.ids.assign(v.begin(), v.end());
        return true;
    }
    if (starts("AT+BIEV=")) {
        std::vector<uint32_t> v;
        // One bound serves the whole list and the value may use all 32 bits, so the 16-bit range
        // of the indicator is checked separately, before the cast below.
        if (!numberList(rest("AT+BIEV="), 0xFFFFFFFFu, 2, v) || v.size() != 2 || v[0] > 0xFFFF) {
            return false;
        }
        out.event = HFG_EVENT_HF_INDICATOR_VALUE;
        out.indicator = static_cast<uint16_t>(v[0]);
        out.value = v[1];
        return true;
    }
    for (const auto& c : kValued) {
        if (starts(c.prefix)) {
            uint32_t v;
            if (!number(rest(c.prefix), c.max, v)) {
                return false;
            }
            out.kind = c.kind;
            out.event = c.event;
            out.value = v;
            return true;
        }
    }
    return false;
}

std::string quoted(const char* text) {
    return std::string("\"") + (text ? text : "") + "\"";
}

}  // namespace

// Gives a result for any input: a blank line returns an untouched UnitLine, and characters beyond
// kMaxLine are cut off before decoding.
UnitLine decodeUnitLine(const std::string& input) {
    const std::string line = trimmed(input.substr(0, kMaxLine));
    UnitLine out;
    if (line.empty()) {
        return out;
    }
    const std::string u = upper(line);
    for (const auto& e : kExact) {
        if (u == e.text) {
            out.kind = e.kind;
            out.event = e.event;
            return out;
        }
    }
    if (decodeComposite(u, line, out)) {
        return out;
    }
    // Starts afresh because decodeComposite may have set kind, event or text before refusing.
    // "ATD123" without a semicolon comes back whole, as raw text.
    UnitLine raw;
    raw.kind = UnitLine::Raw;
    raw.event = HFG_EVENT_AT_COMMAND_DATA;
    raw.text = line;
    return raw;
}

std::string framed(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

std::string renderIndicator(uint8_t indicator, uint8_t value) {
    // to_string takes the bytes as integers; appended directly, they would become control
    // characters.
    return "+CIEV: " + std::to_string(indicator) + "," + std::to_string(value);
}

// The command decides whether parms is a number or the address of a text or structure, so a
// mismatched pair would read from a meaningless address. An empty string means there is nothing to
// send: the command is unknown, or its raw text or structure is null.
std::string renderResult(uint16_t command, uintptr_t parms, bool extendedErrors) {
    const auto n = [&](const char* prefix) { return prefix + std::to_string(parms); };
    switch (command) {
        case AT_OK:
            return "OK";
        case AT_ERROR:
            // Code 0 stays a plain "ERROR" even with extended errors on.
            return extendedErrors && parms != 0 ? n("+CME ERROR: ") : "ERROR";
        case AT_RING:
            return "RING";
        case AT_NO_CARRIER:
            return "NO CARRIER";
        case AT_BUSY:
            return "BUSY";
        case AT_NO_ANSWER:
            return "NO ANSWER";
        case AT_DELAYED:
            return "DELAYED";
        case AT_BLACKLISTED:
            return "BLACKLISTED";
        case AT_RAW: {
            const char* text = reinterpret_cast<const char*>(parms);
            // Reads at most HFG_MAX_AT_TEXT characters, so a text without a terminator is cut
            // there.
            return text ? std::string(text, strnlen(text, HFG_MAX_AT_TEXT)) : std::string();
        }
        case AT_MICROPHONE_GAIN:
            return n("+VGM: ");
        case AT_SPEAKER_GAIN:
            return n("+VGS: ");
        case AT_IN_BAND_RING_TONE:
            return n("+BSIR: ");
        case AT_RESPONSE_AND_HOLD:
            return n("+BTRH: ");
        case AT_VOICE_TAG:
            // Unlike the structures below, a null pointer still gives a line here, with an empty
            // pair of quotes.
            return "+BINP: " + quoted(reinterpret_cast<const char*>(parms));
        case AT_CALL_WAIT_NOTIFY: {
            const auto* w = reinterpret_cast<const HfgCallWaitParms*>(parms);
            return w ? "+CCWA: " + quoted(w->number) + "," + std::to_string(w->type) + "," +
                           std::to_string(w->classmap)
                     : std::string();
        }
        case AT_CALL_ID: {
            const auto* c = reinterpret_cast<const HfgCallerIdParms*>(parms);
            return c ? "+CLIP: " + quoted(c->number) + "," + std::to_string(c->type) : std::string();
        }
        case AT_SUBSCRIBER_NUM: {
            const auto* s = reinterpret_cast<const HfgSubscriberNum*>(parms);
            // The empty fields keep their commas, as in +CNUM: ,"123",129,,4, because the reader
            // tells the fields apart by position.
            return s ? "+CNUM: ," + quoted(s->number) + "," + std::to_string(s->type) + ",," +
                           std::to_string(s->service)
                     : std::string();
        }
        case AT_LIST_CURRENT_CALLS: {
            const auto* c = reinterpret_cast<const HfgCallListParms*>(parms);
            if (c == nullptr) {
                return std::string();
            }
            std::string text = "+CLCC: " + std::to_string(c->index) + "," + std::to_string(c->dir) + "," +
                               std::to_string(c->state) + "," + std::to_string(c->mode) + "," +
                               std::to_string(c->multiParty);
            // Number and type appear together or not at all; without a number the line ends after
            // the fifth field.
            if (c->number != nullptr && c->number[0] != '\0') {
                text += "," + quoted(c->number) + "," + std::to_string(c->type);
            }
            return text;
        }
        case AT_NETWORK_OPERATOR: {
            const auto* o = reinterpret_cast<const HfgNetworkOperator*>(parms);
            return o ? "+COPS: " + std::to_string(o->mode) + "," + std::to_string(o->format) + "," +
                           quoted(o->oper)
                     : std::string();
        }
        default:
            return std::string();
    }
}

}  // namespace hfpat
}  // namespace btkit
