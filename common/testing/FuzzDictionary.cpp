#include "FuzzDictionary.h"

#include <fstream>

#include "util/tarn_hex.h"

namespace testkit {

namespace {

// The bytes between the quotes of text (from its first quote to its last); false for a line
// without an entry or with a broken escape.
bool entryOf(const std::string& line, std::string& out) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
        return false;
    }
    const auto open = line.find('"');
    const auto close = line.rfind('"');
    if (open == std::string::npos || close <= open) {
        return false;
    }
    out.clear();
    for (std::size_t i = open + 1; i < close; ++i) {
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        if (i + 1 >= close) {
            return false;
        }
        const char c = line[++i];
        if (c == '\\' || c == '"') {
            out += c;
        } else if (c == 'x' && i + 2 < close && tarn_hex_digit(line[i + 1]) >= 0 &&
                   tarn_hex_digit(line[i + 2]) >= 0) {
            out += static_cast<char>(tarn_hex_digit(line[i + 1]) * 16 + tarn_hex_digit(line[i + 2]));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> readFuzzDictionary(const std::string& path) {
    std::vector<std::string> entries;
    std::ifstream in(path);
    std::string entry;
    for (std::string line; std::getline(in, line);) {
        // An empty entry adds nothing to an input.
        if (entryOf(line, entry) && !entry.empty()) {
            entries.push_back(entry);
        }
    }
    return entries;
}

std::string fuzzInputOf(const std::vector<std::string>& entries, std::size_t maxLength, std::mt19937& rng) {
    std::string input;
    if (entries.empty()) {
        return input;
    }
    const std::size_t length = rng() % (maxLength + 1);
    while (input.size() < length) {
        input += entries[rng() % entries.size()];
    }
    input.resize(length);
    return input;
}

}  // namespace testkit
