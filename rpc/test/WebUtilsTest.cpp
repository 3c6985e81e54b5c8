// SHA-1 (FIPS 180 examples), Base64 (RFC 4648 vectors), the RFC 6455 accept value and the HTTP
// header parser.
#include <gtest/gtest.h>

#include "quorlane/utility/RpcHashUtils.h"
#include "quorlane/utility/RpcHttpHeader.h"
#include "quorlane/utility/RpcWebUtils.h"

using quorlane::utility::RpcHashUtils;
using quorlane::utility::RpcHttpRequest;
using quorlane::utility::RpcHttpResponse;
using quorlane::utility::RpcWebUtils;

namespace {

// Pointer and length are passed apart, so a zero byte inside the text is encoded like any other
// instead of ending it.
std::string base64(const std::string& text) {
    return RpcWebUtils::base64_encode(reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<unsigned int>(text.size()));
}

// The string is built from the whole byte range, so decoded zero bytes count in comparisons.
std::string decoded(const std::string& text) {
    std::vector<uint8_t> bytes = RpcWebUtils::base64_decode(text);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(Sha1Test, FipsVectors) {
    struct Case {
        std::string text;
        const char* digest;
    };
    // SHA-1 appends one 0x80 byte and an 8-byte length, then fills up to 64-byte blocks. 55 bytes
    // give 55 + 1 + 8 = 64, exactly one block; 56 no longer fit and need a second; 64 fill a
    // block, so the padding gets one of its own.
    const Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // Lengths around the padding boundary (55, 56, 64 bytes).
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    };
    // A failure prints the length rather than the text, which would be a million characters long
    // in one case.
    for (const auto& c : cases) {
        EXPECT_EQ(RpcHashUtils::computeSHA1Hash(c.text), c.digest) << c.text.size() << " bytes";
    }
    // This overload writes the 20 digest bytes themselves, not 40 hex digits. The first and last
    // must match the ends of the "abc" digest above, a9 and 9d.
    uint8_t raw[20];
    RpcHashUtils::computeSHA1Hash("abc", raw);
    EXPECT_EQ(raw[0], 0xa9);
    EXPECT_EQ(raw[19], 0x9d);
}

TEST(Base64Test, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64(c.first), c.second);
        EXPECT_EQ(decoded(c.second), c.first);
    }
    // Covers each byte value, including zero and those above 0x7F. As 256 = 85 * 3 + 1, the
    // encoded text also ends in a padded group.
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    EXPECT_EQ(decoded(base64(all)), all);
    // No validation: a byte outside the alphabet counts as 0; unpadded text decodes as if padded.
    EXPECT_EQ(decoded("Zm9v!!!!"), std::string("foo\0\0\0", 6));
    // Three characters carry 18 bits: 16 make up the two bytes and the last two are dropped.
    EXPECT_EQ(decoded("Zm8"), "fo");
}

// The accept value is the Base64 form of the raw digest of key plus fixed GUID; encoding the hex
// digest instead would give a different, longer text.
TEST(WebSocketAcceptTest, Rfc6455Example) {
    uint8_t digest[20];
    RpcHashUtils::computeSHA1Hash(
        std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", digest);
    EXPECT_EQ(RpcWebUtils::base64_encode(digest, 20), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HttpHeaderTest, RequestAndResponse) {
    // Names are looked up in lower case because the parser folds them, which is also why X-Twice
    // and x-twice share one entry and the later value wins. A name with nothing after its colon
    // still gets an entry: at() would throw if it were absent.
    RpcHttpRequest request(
        "GET /quorlane HTTP/1.1\r\nHost: Example \r\nX-Long: a\r\n\tb  c\r\nX-Twice: 1\r\nx-twice: 2\r\n"
        "Empty:\r\n\r\n");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/quorlane");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.headers.at("host"), "Example ") << "value keeps case and trailing blanks";
    EXPECT_EQ(request.headers.at("x-long"), "a b  c") << "continuation joined by one space";
    EXPECT_EQ(request.headers.at("x-twice"), "2");
    EXPECT_EQ(request.headers.at("empty"), "");

    // The status code stays text, and the reason runs to the end of the line, blanks included.
    RpcHttpResponse response("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_EQ(response.version, "HTTP/1.1");
    EXPECT_EQ(response.statusCode, "101");
    EXPECT_EQ(response.reason, "Switching Protocols");
    EXPECT_EQ(response.headers.at("upgrade"), "websocket");
}

TEST(HttpHeaderTest, MalformedTextLeavesFieldsEmpty) {
    struct Case {
        const char* text;
        const char* method;
        const char* path;
        size_t headers;
    };
    // A bad header line ends the parsing but keeps what came before it: NoColon hides the Host
    // line after it, giving 0 headers, while the blank continuation leaves A stored and B unread,
    // giving 1.
    const Case cases[] = {
        {"", "", "", 0},
        {"GET / HTTP/1.1", "", "", 0},                // no line end
        {"GET / HTTP/1.1\r\n", "", "", 0},            // line end in the last two characters
        {"GET\r\nHost: x\r\n\r\n", "", "", 0},        // no space
        {"GET /x\r\nHost: x\r\n\r\n", "GET", "", 0},  // no second space: method only
        {"GET / HTTP/1.1\r\nNoColon\r\nHost: x\r\n\r\n", "GET", "/", 0},
        {"GET / HTTP/1.1\r\n continued\r\nHost: x\r\n\r\n", "GET", "/", 0},  // continuation first
        {"GET / HTTP/1.1\r\nA: 1\r\n \t \r\nB: 2\r\n\r\n", "GET", "/", 1},   // blank continuation
    };
    for (const auto& c : cases) {
        RpcHttpRequest request(c.text);
        EXPECT_EQ(request.method, c.method) << c.text;
        EXPECT_EQ(request.path, c.path) << c.text;
        EXPECT_EQ(request.headers.size(), c.headers) << c.text;
    }
}
