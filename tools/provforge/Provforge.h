#pragma once

#include "tools/provforge/ProvforgeOptions.h"

namespace provforge {

// Exit statuses of a run.
enum Status {
    kOk = 0,
    kUnknownParameter = 1,
    kMissingParameters = 2,
    kParseFailed = 3,
    kNoRoot = 4,
    kConversionFailed = 5,
    kSaveFailed = 6,
};

// Converts the provider database into the predefined-provider file; returns the exit status.
int run(const Options& options);

}  // namespace provforge
