#pragma once

#include <string>

namespace config {

// Replaces the file with the content: a temporary file in the same directory (mode 0600)
// is written, flushed to the device and renamed over it. False (the old file untouched)
// on any failure; errno-based reason in the error text.
bool writeFileAtomically(const std::string& path, const std::string& content, std::string& error);

// The two steps of writeFileAtomically: the synced temporary file (its path, empty on
// failure), then its rename over the file.
std::string writeTemporary(const std::string& path, const std::string& content, std::string& error);
bool commitTemporary(const std::string& temp, const std::string& path, std::string& error);

}  // namespace config
