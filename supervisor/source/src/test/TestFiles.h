#pragma once

#include <string>

namespace vigiluxtest {

// Writes text to the prefixed form of a system path (parents created); returns the prefixed path.
std::string writeSystemFile(const std::string& systemPath, const std::string& text);
// Writes text to a path as given (relative paths stay relative).
void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);

}  // namespace vigiluxtest
