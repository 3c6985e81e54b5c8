#pragma once

#include <string>
#include <system_error>

namespace config {

// Replaces the file with the content: a temporary file in the same directory (mode 0600)
// is written, flushed to the device and renamed over it. On any failure the error (the old
// file untouched unless only the final directory sync failed), with the reason in the text.
std::error_code writeFileAtomically(const std::string& path, const std::string& content, std::string& error);

// The two steps of writeFileAtomically: the synced temporary file (its path, empty on
// failure), then its rename over the file.
std::string writeTemporary(const std::string& path, const std::string& content, std::string& error);
bool commitTemporary(const std::string& temp, const std::string& path, std::string& error);

}  // namespace config
