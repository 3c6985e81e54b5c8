#pragma once

#include <cstdint>
#include <ostream>

namespace util {

// Common result of the RPC methods; 4 bytes on the wire.
enum class Status : std::uint32_t {
    success = 0,
    failed = 1,
    pending = 2,
    disconnect = 3,
    noLink = 4,
    inUse = 5,
    busy = 6,
    noResources = 7,
    notFound = 8,
    deviceNotFound = 9,
    connectionFailed = 10,
    timeout = 11,
    noConnection = 12,
    invalidParam = 13,
    inProgress = 14,
    restricted = 15,
    noSupported = 16,
    cancelled = 17,
    qosFailed = 18,
    notReady = 19,
    failSecurity = 20,
    protocolError = 21,
    cacheCleared = 22,
    full = 23,
    notAcceptable = 24,
};

// State of a link; 1 byte on the wire.
enum class ConnectionState : std::uint8_t {
    disconnected = 0,
    connected = 1,
    connecting = 2,
    disconnecting = 3,
};

// Which side provides telephony; 1 byte on the wire.
enum class ConnectionMode : std::uint8_t {
    phone = 1,
    nad = 2,
    phoneAndNad = 3,
};

// Names for log lines; "unknown" for any other value.
const char* toString(Status status);
const char* toString(ConnectionState state);
const char* toString(ConnectionMode mode);

std::ostream& operator<<(std::ostream& out, Status status);
std::ostream& operator<<(std::ostream& out, ConnectionState state);
std::ostream& operator<<(std::ostream& out, ConnectionMode mode);

}  // namespace util
