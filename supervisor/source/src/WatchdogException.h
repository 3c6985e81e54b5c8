#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarn {
namespace vigilux {

enum WatchdogExceptionError : int32_t {
    GeneralError = -1,
    LogicError = -2,
    LoadSettingsError = -3,
    SystemCallError = -4,
};

// The one exception type the supervisor's own code throws.
class WatchdogException : public std::runtime_error {
public:
    WatchdogException(const std::string& message, const std::string& functionName,
                      WatchdogExceptionError error);
    // A failed system call: code SystemCallError with the caller's errno.
    WatchdogException(const std::string& message, const std::string& functionName, int systemError);
    ~WatchdogException() override;

    const char* what() const noexcept override;

    static const char* errorToString(int32_t error);

    const std::string& functionName() const { return m_functionName; }
    WatchdogExceptionError error() const { return m_error; }
    int32_t systemError() const { return m_systemError; }

private:
    std::string m_functionName;
    WatchdogExceptionError m_error;
    int32_t m_systemError;
    static thread_local std::string m_errorMessage;
};

}  // namespace vigilux
}  // namespace tarn
