/*
 * Retry loop and close logging for the ServiceProxyConnector template, kept outside it because
 * neither depends on the proxy type.
 */
#include "hu/src/ServiceProxyConnector.h"

#include <chrono>
#include <thread>

#include "util/TimeScale.h"

namespace connector {

bool openWithRetries(const std::string& name, const std::function<bool()>& attempt) {
    constexpr int kAttempts = 3;
    for (int i = 1; i <= kAttempts; ++i) {
        if (attempt()) {
            return true;
        }
        // No wait follows the last attempt: three failures cost two waits and then log the error.
        if (i < kAttempts) {
            OSW_debugOut(0, "%s() could not connect to service[%s], waiting", "open", name.c_str());
            util::sleepFor(util::scaled(std::chrono::seconds(1)));
        }
    }
    OSW_ERROR("failed to connect to service[%s]", name.c_str());
    return false;
}

void logClose(const std::string& name) {
    OSW_debugOut(0, "%s() disconnect with service[%s]", "close", name.c_str());
}

}  // namespace connector
