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
    const size_t begin = output.rfind('\n', at);
    return logTimeMillis(output.substr(begin == std::string::npos ? 0 : begin + 1));
}

}  // namespace testkit
