#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quorlane {
namespace logging {

struct RpcLogLevel {
    enum type : int32_t { LOG_VERBOSE = 2, LOG_DEBUG = 3, LOG_INFO = 4, LOG_WARNING = 5, LOG_ERROR = 6 };
};

constexpr int kLogLevelCount = 5;
extern const int _kTLogLevelValues[kLogLevelCount];
extern const char* const _kTLogLevelNames[kLogLevelCount];
extern const std::map<int, const char*> _TLogLevel_VALUES_TO_NAMES;

// The printed level: the name without "LOG_" ("INFO"); the number for a level outside the table.
std::string logLevelText(int level);

}  // namespace logging
}  // namespace quorlane
