/*
 * Holds the log level tables and turns a level number into its printed text. The lookup map is
 * built from the two arrays once, during static initialization.
 */
#include "quorlane/logging/RpcLogLevel.h"

namespace quorlane {
namespace logging {

// Entry i here belongs to entry i of the names, so a new level goes into the same place in both.
const int _kTLogLevelValues[kLogLevelCount] = {RpcLogLevel::LOG_VERBOSE, RpcLogLevel::LOG_DEBUG,
                                               RpcLogLevel::LOG_INFO, RpcLogLevel::LOG_WARNING,
                                               RpcLogLevel::LOG_ERROR};
const char* const _kTLogLevelNames[kLogLevelCount] = {"LOG_VERBOSE", "LOG_DEBUG", "LOG_INFO", "LOG_WARNING",
                                                      "LOG_ERROR"};

namespace {

std::map<int, const char*> buildNames() {
    std::map<int, const char*> names;
    for (int i = 0; i < kLogLevelCount; ++i) {
        names.emplace(_kTLogLevelValues[i], _kTLogLevelNames[i]);
    }
    return names;
}

}  // namespace

const std::map<int, const char*> _TLogLevel_VALUES_TO_NAMES = buildNames();

std::string logLevelText(int level) {
    auto it = _TLogLevel_VALUES_TO_NAMES.find(level);
    if (it == _TLogLevel_VALUES_TO_NAMES.end()) {
        return std::to_string(level);
    }
    // Cuts off the four characters "LOG_": "LOG_WARNING" gives "WARNING". A level such as 9 was
    // already returned above as "9".
    return std::string(it->second).substr(4);
}

}  // namespace logging
}  // namespace quorlane
