/*
 * Computes SHA-1 over a whole string held in memory. The digest overload sets up a five-word
 * state, feeds it the complete 64-byte blocks in order, then one or two padded blocks built in a
 * local buffer, and writes the state out as bytes. The hexadecimal overload calls it and turns the
 * 20 bytes into text.
 */
#include "quorlane/utility/RpcHashUtils.h"

#include <cstring>

namespace quorlane {
namespace utility {

namespace {

// bits must lie between 1 and 31, as a shift by 32 is undefined; the callers pass 1, 5 and 30.
uint32_t rotl(uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

void processBlock(uint32_t state[5], const uint8_t* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        // The casts come before the shifts because a byte promoted to int could overflow when
        // shifted by 24.
        w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) | (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
               (static_cast<uint32_t>(block[4 * i + 2]) << 8) | block[4 * i + 3];
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f;
        uint32_t k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    // Adding to the old state instead of replacing it chains each block to those before it, so
    // blocks must come in message order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

void RpcHashUtils::computeSHA1Hash(std::string text, uint8_t* digest) {
    uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    size_t length = text.size();
    size_t full = length / 64 * 64;
    for (size_t i = 0; i < full; i += 64) {
        processBlock(state, bytes + i);
    }
    // Padding: 0x80, zeros, then the bit length as 64-bit big-endian; one or two blocks.
    uint8_t tail[128] = {};
    size_t rest = length - full;
    if (rest > 0) {
        std::memcpy(tail, bytes + full, rest);
    }
    tail[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes need 9 places: a rest of 55 fills one block exactly, 56
    // needs a second.
    size_t tailLength = rest < 56 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (int i = 0; i < 8; ++i) {
        // For "abc" the length is 24 bits, so tail[63] becomes 0x18 and the other seven bytes 0.
        tail[tailLength - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    for (size_t i = 0; i < tailLength; i += 64) {
        processBlock(state, tail + i);
    }
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<uint8_t>(state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(state[i]);
    }
}

std::string RpcHashUtils::computeSHA1Hash(std::string text) {
    static const char kHex[] = "0123456789abcdef";
    uint8_t digest[20];
    computeSHA1Hash(std::move(text), digest);
    std::string out;
    out.reserve(40);
    for (uint8_t byte : digest) {
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

}  // namespace utility
}  // namespace quorlane
