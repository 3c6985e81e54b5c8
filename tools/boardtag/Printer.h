#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/boardtag/HardwareInfoRecord.h"

namespace boardtag {

// Prints the lines of the options in order; returns 0, or 1 at the first unknown option.
int printOptions(const HardwareInfoRecord& record, const std::vector<std::string>& options, FILE* out);

void printMacAddr(const HardwareInfoRecord& record, size_t offset, FILE* out);
void dumpBtData(const HardwareInfoRecord& record, const char* label, size_t countOffset, size_t room,
                FILE* out);

}  // namespace boardtag
