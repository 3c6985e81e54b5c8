#pragma once

#include <string>
#include <system_error>

namespace config {

// What a replacement did. Not stored: the old file is untouched, error says why. Stored with an
// error: the file holds the content, but its directory could not be synced, so a power loss may
// still bring the old file back (the next write syncs it again).
struct FileWrite {
    bool stored = false;
    std::error_code error;
};

// Replaces the file with the content: a temporary file in the same directory (mode 0600)
// is written, flushed to the device and renamed over it, then the directory is synced. The
// reason of an error, with the path, goes to error.
FileWrite writeFileAtomically(const std::string& path, const std::string& content, std::string& error);

// The first step of writeFileAtomically: the synced temporary file (its path, empty on failure).
std::string writeTemporary(const std::string& path, const std::string& content, std::string& error);

}  // namespace config
