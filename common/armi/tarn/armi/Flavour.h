#pragma once

// The asio flavour of the framework: the event loop, the error code and the errors
// that the proxy and the service name. Standalone asio with std::error_code by default;
// with TARN_ARMI_BOOST defined (the tarn_armi_boost target) Boost.Asio with
// boost::system::error_code. The wire is the same in both.

#include <cerrno>

#ifdef TARN_ARMI_BOOST
#include <boost/asio.hpp>
#include <boost/system/error_code.hpp>
#else
#include <asio.hpp>
#include <system_error>
#endif

namespace tarn::armi {

#ifdef TARN_ARMI_BOOST
namespace net = ::boost::asio;
using ErrorCode = ::boost::system::error_code;
inline const ::boost::system::error_category& systemCategory() {
    return ::boost::system::system_category();
}
#else
namespace net = ::asio;
using ErrorCode = ::std::error_code;
inline const ::std::error_category& systemCategory() {
    return ::std::system_category();
}
#endif

using IoService = net::io_service;

// An error value as it travels: always in the system category.
inline ErrorCode wireError(int value) {
    return ErrorCode(value, systemCategory());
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
