/*
 * Appends numbers, bools, doubles and enumeration values to a text that the caller owns, and looks
 * up enumerator names, with either a number or an exception for an unknown value.
 */
#include "telsg/runtime/TextForm.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace telsg {

const char* const kSecretMask = "********";
const char* const kNotAvailable = "n/a";

void appendNumber(std::string& out, long long value) {
    out += std::to_string(value);
}

void appendBool(std::string& out, bool value) {
    out += value ? "1" : "0";
}

void appendDouble(std::string& out, double value) {
    if (std::isnan(value)) {
        // A NaN compares false with everything, so its sign can only be had from signbit.
        out += std::signbit(value) ? "-nan" : "nan";
    } else if (std::isinf(value)) {
        out += std::signbit(value) ? "-inf" : "inf";
    } else {
        // Seventeen digits bring back the same double; the longest result, such as
        // -1.7976931348623157e+308, takes 24 characters and the terminator.
        char text[40];
        std::snprintf(text, sizeof text, "%.*g", 17, value);
        out += text;
    }
}

void appendEnum(std::string& out, const std::map<int, const char*>* names, int value) {
    if (names != nullptr) {
        auto it = names->find(value);
        if (it != names->end()) {
            out += it->second;
            return;
        }
    }
    appendNumber(out, value);
}

const char* enumNameOrThrow(const std::map<int, const char*>& names, int value, const char* mapName) {
    auto it = names.find(value);
    if (it == names.end()) {
        throw std::logic_error(std::string("value not found in ") + mapName);
    }
    return it->second;
}

}  // namespace telsg
