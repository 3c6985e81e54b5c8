/*
 * Checks the CRC-32 and Base64 functions against fixed vectors. The CRC cases also tie the three
 * entry points together: the general one has to agree with the standard one for an all-ones start,
 * and the continuing one has to give the same value wherever the input is split. The Base64 cases
 * cover each remainder length and the whole alphabet.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/Base64.h"
#include "util/Crc32.h"

namespace {

// Views the string's own storage without a copy, so the pointer is valid only while the string
// lives unchanged.
const std::uint8_t* bytes(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

TEST(Crc32, StandardAndDatabaseVectors) {
    struct Case {
        const char* text;
        std::uint32_t standard;  // calculate
        std::uint32_t fromZero;  // calculateExt with start 0; 0: not checked
    } cases[] = {
        {"", 0x00000000u, 0xFFFFFFFFu},
        {"abc", 0x352441C2u, 0x359A672Fu},
        {"123456789", 0xCBF43926u, 0},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u, 0},
    };
    for (const auto& c : cases) {
        std::size_t length = std::strlen(c.text);
        EXPECT_EQ(util::Crc32::calculate(c.text, length), c.standard) << c.text;
        EXPECT_EQ(util::Crc32::calculateExt(c.text, length, 0xFFFFFFFFu), c.standard) << c.text;
        // With start 0 the empty text leaves the register at 0, and the final inversion gives
        // 0xFFFFFFFF.
        if (c.fromZero != 0) {
            EXPECT_EQ(util::Crc32::calculateExt(c.text, length, 0), c.fromZero) << c.text;
        }
    }
}

TEST(Crc32, RhpContinuationOfSplitBufferEqualsWhole) {
    const std::string data = "123456789";
    // Both ends are included, so either part may be empty and must then leave the CRC as it was.
    // The first part starts from 0, the CRC of no data.
    for (std::size_t split = 0; split <= data.size(); ++split) {
        std::uint32_t first = util::Crc32::calculateRhpExt(bytes(data), split, 0);
        std::uint32_t both = util::Crc32::calculateRhpExt(bytes(data) + split, data.size() - split, first);
        EXPECT_EQ(both, 0xCBF43926u) << "split at " << split;
    }
}

TEST(Crc32, RhpOfEmptyBufferReturnsItsStart) {
    // The start has to come back as it is, without inversion, and a null pointer is accepted along
    // with length 0.
    EXPECT_EQ(util::Crc32::calculateRhpExt(bytes("x"), 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(util::Crc32::calculateRhpExt(nullptr, 0, 0xCBF43926u), 0xCBF43926u);
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"ab", "YWI="},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> data(c.plain, c.plain + std::strlen(c.plain));
        EXPECT_EQ(util::Base64::base64Encode(data), c.encoded) << c.plain;
    }
}

TEST(Base64, AllByteValuesUseTheBasicAlphabet) {
    // Each three bytes pack four successive 6-bit values: 0x00, 0x10, 0x83 split into 0, 1, 2, 3,
    // which is "ABCD". The 48 bytes thus run through all 64 indexes.
    std::vector<std::uint8_t> data = {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8B, 0x30, 0xD3, 0x8F,
                                      0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9B, 0x71, 0xD7, 0x9F,
                                      0x82, 0x18, 0xA3, 0x92, 0x59, 0xA7, 0xA2, 0x9A, 0xAB, 0xB2, 0xDB, 0xAF,
                                      0xC3, 0x1C, 0xB3, 0xD3, 0x5D, 0xB7, 0xE3, 0x9E, 0xBB, 0xF3, 0xDF, 0xBF};
    EXPECT_EQ(util::Base64::base64Encode(data),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

}  // namespace
