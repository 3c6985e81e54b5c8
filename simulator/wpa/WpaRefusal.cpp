/*
 * Judges a control command by its text alone: wpaRefuses() tries the forms it knows in turn,
 * valueOf() cuts out the value when the form fits, and valueLength() or macPrefix() checks it. A
 * command that fits no form, or lacks its id or field, is not refused.
 */
#include "simulator/wpa/WpaRefusal.h"

#include <algorithm>
#include <cctype>

namespace wpasim {

namespace {

bool hexDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The value after "<verb> <id> " (SET_NETWORK also names the field), or false.
bool valueOf(const std::string& command, const std::string& verb, const std::string& field,
             std::string& value) {
    if (command.compare(0, verb.size() + 1, verb + " ") != 0) {
        return false;
    }
    size_t id = verb.size() + 1;
    size_t space = command.find(' ', id);
    if (space == std::string::npos || space == id) {
        return false;
    }
    size_t start = space + 1;
    if (!field.empty()) {
        if (command.compare(start, field.size() + 1, field + " ") != 0) {
            return false;
        }
        start += field.size() + 1;
    }
    // For SET_NETWORK 0 ssid "abc" the id starts at 12, the space after it is at 13 and the value
    // begins at 19.
    value = command.substr(start);
    return true;
}

// A quoted text ends at its last quote; an unquoted one is hex. The length in bytes, or
// -1 when the value reads as neither.
long valueLength(const std::string& value, bool& quoted) {
    quoted = !value.empty() && value[0] == '"';
    if (quoted) {
        // "abc" has its last quote at index 4, which gives 3 bytes; a lone opening quote gives -1.
        size_t last = value.rfind('"');
        return last == 0 ? -1 : static_cast<long>(last - 1);
    }
    return value.size() % 2 == 0 && hexDigits(value) ? static_cast<long>(value.size() / 2) : -1;
}

bool macPrefix(const std::string& text) {
    if (text.size() < 17) {
        return false;
    }
    // Indexes 2, 5, 8, 11 and 14 must hold ':'; text after the 17th character is not looked at.
    for (size_t i = 0; i < 17; ++i) {
        bool ok = i % 3 == 2 ? text[i] == ':' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool wpaRefuses(const std::string& command) {
    std::string value;
    bool quoted = false;
    if (valueOf(command, "SET_NETWORK", "ssid", value)) {
        long length = valueLength(value, quoted);
        return length < 0 || length > 32;
    }
    if (valueOf(command, "SET_NETWORK", "psk", value)) {
        long length = valueLength(value, quoted);
        // An unterminated quote has length -1 and so falls under 8. The unquoted key is measured
        // in digits, as valueLength() gives 32 for 64 of them.
        return quoted ? length < 8 || length > 63 : value.size() != 64 || !hexDigits(value);
    }
    if (valueOf(command, "BSSID", "", value)) {
        return !macPrefix(value);
    }
    return false;
}

}  // namespace wpasim
