/*
 * Builds the message of a supervisor exception when it is read, not when it is thrown. The
 * constructors store the function name, the error code and, for a failed system call, the errno;
 * what() joins them into one string per thread. A pointer from what() therefore holds only until
 * the next what() on that thread, even on another exception object.
 */
#include "supervisor/source/src/WatchdogException.h"

#include <cstring>

namespace tarn {
namespace vigilux {

thread_local std::string WatchdogException::m_errorMessage;

WatchdogException::WatchdogException(const std::string& message, const std::string& functionName,
                                     WatchdogExceptionError error)
    : std::runtime_error(message), m_functionName(functionName), m_error(error), m_systemError(0) {}

// An enumerator selects the overload above, a plain int such as errno this one.
WatchdogException::WatchdogException(const std::string& message, const std::string& functionName,
                                     int systemError)
    : std::runtime_error(message),
      m_functionName(functionName),
      m_error(SystemCallError),
      m_systemError(systemError) {}

WatchdogException::~WatchdogException() = default;

const char* WatchdogException::what() const noexcept {
    try {
        m_errorMessage = std::string("[") + errorToString(m_error) + "] in function [" + m_functionName +
                         "], " + std::runtime_error::what();
        if (m_error == SystemCallError) {
            char buffer[256];
            // This strerror_r returns the text, which need not lie in buffer.
            const char* text = strerror_r(m_systemError, buffer, sizeof buffer);
            m_errorMessage += std::string(", ") + text + ", err=" + std::to_string(m_systemError);
        }
        return m_errorMessage.c_str();
    } catch (...) {
        // Building the string can throw, so the bare message serves as fallback.
        return std::runtime_error::what();
    }
}

const char* WatchdogException::errorToString(int32_t error) {
    switch (error) {
        case GeneralError:
            return "GeneralError";
        case LogicError:
            return "LogicError";
        case LoadSettingsError:
            return "LoadSettingsError";
        case SystemCallError:
            return "SystemCallError";
        default:
            return "UnknownError";
    }
}

}  // namespace vigilux
}  // namespace tarn
