// The log lines of the RDP dispatcher's source files: the class and function name first.
#pragma once

#include "debug/OSW_debug.h"

#define LOG(fmt, ...) OSW_debugOut(0, "RdpDispatcherVexo55::%s() " fmt, __func__, ##__VA_ARGS__)
// For a line written on behalf of another function (a completion logs as its request).
#define LOG_IN(func, fmt, ...) OSW_debugOut(0, "RdpDispatcherVexo55::%s() " fmt, func, ##__VA_ARGS__)
