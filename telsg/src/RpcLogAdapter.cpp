/*
 * Maps the RPC library's log levels to debug levels, then passes text or bytes on; the timestamp
 * is dropped.
 */
#include "telsg/src/RpcLogAdapter.h"

#include "debug/OSW_debug.h"

using quorlane::logging::RpcLogLevel;

namespace {

int debugLevel(RpcLogLevel::type level) {
    switch (level) {
        case RpcLogLevel::LOG_VERBOSE:
            return 3;
        case RpcLogLevel::LOG_DEBUG:
            return 2;
        case RpcLogLevel::LOG_INFO:
            return 1;
        default:
            // Errors land here too, which matters only for logBinary: logString sends them to
            // OSW_ERROR first.
            return 0;
    }
}

}  // namespace

// Tag and message go in as arguments, so a percent sign in them is not read as a format.
void RpcLogAdapter::logString(const std::string&, const RpcLogLevel::type& level, const std::string& tag,
                              const std::string& message) {
    if (level == RpcLogLevel::LOG_ERROR) {
        OSW_ERROR("%s::%s", tag.c_str(), message.c_str());
    } else {
        OSW_debugOut(debugLevel(level), "%s::%s", tag.c_str(), message.c_str());
    }
}

void RpcLogAdapter::logBinary(const std::string&, const RpcLogLevel::type& level, const std::string& tag,
                              const std::vector<uint8_t>& data) {
    int debug = debugLevel(level);
    OSW_debugOut(debug, "%s binary: ", tag.c_str());
    OSW_debugMemDump(debug, data.data(), data.size());
}
