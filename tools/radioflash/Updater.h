#pragma once

#include "tools/radioflash/Settings.h"

namespace radioflash {

// Exit statuses beyond the command-line errors (1) and a file that cannot be opened (256 - errno).
constexpr int kStatusOk = 0;
constexpr int kStatusUsage = 1;
constexpr int kStatusNoModule = 2;      // the module does not answer
constexpr int kStatusUpdateFailed = 3;  // transfer failed, "ERROR" or no verdict

// Reads the module's verdict after the transfer: true only on "REBOOT".
bool check_result(int fd);

// The whole program after the options have been read; returns the exit status.
int runUpdater(const Settings& settings);

}  // namespace radioflash
