// A fuzz target's dictionary in libFuzzer's format, and the inputs the stand-alone driver makes of
// it: one entry a line, name="bytes" or "bytes", with \\, \" and \xNN escapes; '#' starts a comment.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace testkit {

// The entries in file order; a line that holds none, or an empty one, is skipped. Empty when the
// file cannot be read.
std::vector<std::string> readFuzzDictionary(const std::string& path);

// Entries drawn at random, one after another, up to a length drawn at random up to maxLength (the
// last entry cut there). Empty without entries.
std::string fuzzInputOf(const std::vector<std::string>& entries, std::size_t maxLength, std::mt19937& rng);

}  // namespace testkit
