#pragma once

// The asio flavour of the framework: the event loop, the error code and the errors
// that the proxy and the service name. A Boost.Asio build swaps these aliases.

#include <asio.hpp>
#include <cerrno>
#include <system_error>

namespace tarn::armi {

using IoService = asio::io_service;
using ErrorCode = std::error_code;

// An error value as it travels: always in the system category.
inline ErrorCode wireError(int value) {
    return ErrorCode(value, std::system_category());
}

// Completion error of calls lost with their connection.
inline ErrorCode connectionAborted() {
    return wireError(ECONNABORTED);
}

// Reply error of a call of a method that is already in progress.
inline ErrorCode operationInProgress() {
    return wireError(EINPROGRESS);
}

}  // namespace tarn::armi
