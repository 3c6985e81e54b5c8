// Atomic replacement of a small state file: temporary file in the same directory, fsync, rename.
#pragma once

#include <string>
#include <vector>

namespace bt {

// Writes bytes to path with mode 0600; false (and the old file untouched) on any failure.
bool writeFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace bt
