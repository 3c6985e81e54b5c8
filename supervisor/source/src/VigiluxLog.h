#pragma once

#include <functional>
#include <string>

#include "debug/OSW_debug.h"

namespace tarn {
namespace vigilux {

// The supervisor's log hooks. Levels: 0 failures and decisions, 1 state changes, 2 chatter.
int vigiluxInitLogs(const char* name, int argc, const char* const* argv);
void vigiluxLogDebug(int level, const char* format, ...) OSW_PRINTF(2, 3);
void vigiluxLogError(const char* format, ...) OSW_PRINTF(1, 2);
// Statistics lines of the system diagnostics: discarded.
void vigiluxLogStats(int level, const char* format, ...) OSW_PRINTF(2, 3);

// Test hook: every formatted debug (level >= 0) and error (level -2) line also goes to the sink.
using VigiluxLogSink = std::function<void(int level, const std::string& line)>;
void setVigiluxLogSink(VigiluxLogSink sink);

}  // namespace vigilux
}  // namespace tarn
