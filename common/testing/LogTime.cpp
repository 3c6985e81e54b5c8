#include "testing/LogTime.h"

#include <cstdio>

namespace testkit {

long logTimeMillis(const std::string& line) {
    unsigned h = 0;
    unsigned m = 0;
    unsigned s = 0;
    unsigned ms = 0;
    if (std::sscanf(line.c_str(), "[ %u:%u:%u:%u]", &h, &m, &s, &ms) != 4) {
        return -1;
    }
    return ((static_cast<long>(h) * 60 + m) * 60 + s) * 1000 + ms;
}

long logTimeOf(const std::string& output, const std::string& text) {
    const size_t at = output.find(text);
    if (at == std::string::npos) {
        return -1;
    }
    // The stamp nearest before the text on its line: another writer of the same stream (a library
    // writing to standard error) may have begun the line without ending it.
    const size_t newline = output.rfind('\n', at);
    const size_t begin = newline == std::string::npos ? 0 : newline + 1;
    for (size_t open = output.rfind('[', at); open != std::string::npos && open >= begin;
         open = open == 0 ? std::string::npos : output.rfind('[', open - 1)) {
        const long time = logTimeMillis(output.substr(open, at - open));
        if (time != -1) {
            return time;
        }
    }
    return -1;
}

}  // namespace testkit
