// Base of the protocol respondents: texts formatted into buffers of a fixed size and written to
// the link whole or not at all.
#pragma once

#include <cstddef>
#include <string>

#include "hu/src/spp/SppIo.h"

class SppRespondent {
public:
    explicit SppRespondent(SppIo& link) : m_link(link) {}

    // Device names inside a protocol line: double quotes become single quotes and control
    // characters (CR and LF among them) blanks, so that no line can be forged.
    static std::string protocolSafeText(const std::string& text);

protected:
    // 0 when written; 1 when the link's free transmit space lacks room (nothing is written) or the
    // write failed. A secret text is not logged by the link.
    uint8_t sendOnce(const std::string& text, bool secret = false);
    // printf-style into a buffer of `size` bytes: a longer text is cut to size - 1 characters.
    static std::string format(std::size_t size, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    SppIo& m_link;
};
