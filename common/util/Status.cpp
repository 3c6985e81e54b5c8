/*
 * Turns the status and connection enums into log names through tables indexed by numeric value;
 * the stream operators print the same names.
 */
#include "util/Status.h"

#include <iterator>

namespace util {

namespace {

template <std::size_t N>
const char* nameAt(const char* const (&names)[N], std::size_t index) {
    // N is deduced from the table, so a value past its end, such as Status 25 against 25 names,
    // gives "unknown" instead of an out-of-range read.
    return index < N ? names[index] : "unknown";
}

}  // namespace

const char* toString(Status status) {
    // Position is meaning here: each name sits at its enumerator's value, so inserting or
    // reordering one shifts the names after it.
    static const char* const names[] = {
        "success",       "failed",       "pending",      "disconnect",     "noLink",           "inUse",
        "busy",          "noResources",  "notFound",     "deviceNotFound", "connectionFailed", "timeout",
        "noConnection",  "invalidParam", "inProgress",   "restricted",     "noSupported",      "cancelled",
        "qosFailed",     "notReady",     "failSecurity", "protocolError",  "cacheCleared",     "full",
        "notAcceptable",
    };
    return nameAt(names, static_cast<std::size_t>(status));
}

const char* toString(ConnectionState state) {
    static const char* const names[] = {"disconnected", "connected", "connecting", "disconnecting"};
    return nameAt(names, static_cast<std::size_t>(state));
}

const char* toString(ConnectionMode mode) {
    // The enumerators start at 1; entry 0 fills the gap and keeps phone at index 1.
    static const char* const names[] = {"unknown", "phone", "nad", "phoneAndNad"};
    return nameAt(names, static_cast<std::size_t>(mode));
}

std::ostream& operator<<(std::ostream& out, Status status) {
    return out << toString(status);
}
std::ostream& operator<<(std::ostream& out, ConnectionState state) {
    return out << toString(state);
}
std::ostream& operator<<(std::ostream& out, ConnectionMode mode) {
    return out << toString(mode);
}

}  // namespace util
