/*
 * Prepares texts and writes them to the link, reporting 0 or 1.
 */
#include "hu/src/SppRespondent.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

std::string SppRespondent::protocolSafeText(const std::string& text) {
    std::string safe = text;
    for (char& c : safe) {
        // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
        // and be blanked as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"') {
            c = '\'';
        } else if (byte < 0x20 || byte == 0x7F) {
            c = ' ';
        }
    }
    return safe;
}

uint8_t SppRespondent::sendOnce(const std::string& text, bool secret) {
    auto length = static_cast<uint32_t>(text.size());
    if (m_link.getFreeSpace4WriteData() < length) {
        return 1;
    }
    // The length is passed by address and compared afterwards, so a short write counts as failure
    // even with status 0.
    const uint8_t status = m_link.writeData(reinterpret_cast<const uint8_t*>(text.data()), &length, !secret);
    return status == 0 && length == text.size() ? 0 : 1;
}

std::string SppRespondent::format(std::size_t size, const char* fmt, ...) {
    std::vector<char> buffer(size);
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buffer.data(), size, fmt, args);
    va_end(args);
    if (n < 0) {
        return std::string();
    }
    return std::string(buffer.data());
}
