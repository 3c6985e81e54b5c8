#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace armitest {

// Builds expected wire bytes field by field (little-endian).
class Bytes {
public:
    Bytes& u8(uint8_t v) { return le(v, 1); }
    Bytes& u16(uint16_t v) { return le(v, 2); }
    Bytes& u32(uint32_t v) { return le(v, 4); }
    Bytes& u64(uint64_t v) { return le(v, 8); }
    Bytes& str(const std::string& s) {
        u64(s.size());
        m_bytes += s;
        return *this;
    }
    Bytes& raw(const std::string& s) {
        m_bytes += s;
        return *this;
    }
    // Prefixes the 4-byte length of what was built so far.
    Bytes framed() const {
        Bytes f;
        f.u32(static_cast<uint32_t>(m_bytes.size()));
        f.m_bytes += m_bytes;
        return f;
    }
    const std::string& str() const { return m_bytes; }
    operator const std::string&() const { return m_bytes; }

private:
    Bytes& le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            m_bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        }
        return *this;
    }
    std::string m_bytes;
};

// Hex text of bytes, for readable comparisons.
inline std::string hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof(buf), "%02x ", c);
        out += buf;
    }
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

}  // namespace armitest
