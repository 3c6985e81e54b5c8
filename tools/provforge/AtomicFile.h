#pragma once

#include <string>

namespace provforge {

// Writes `content` to a temporary file in the target's directory, syncs it and renames it
// over `path`, so readers see either the old or the complete new file. False on any failure.
bool writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace provforge
