// Frames cut out of the WCC byte stream, however the stream is split into reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telsg/src/wcc/WccFrame.h"

namespace wcc {
namespace {

using Frames = std::vector<std::pair<int, std::string>>;

// Turns frames into plain pairs, so that EXPECT_EQ compares type and payload with the standard
// operators.
Frames collect(const std::vector<Frame>& frames) {
    Frames out;
    for (const Frame& f : frames)
        out.emplace_back(f.type, f.payload);
    return out;
}

// Feeds the stream in pieces of the given sizes (the rest in one piece).
Frames feed(const std::string& stream, const std::vector<std::size_t>& cuts) {
    FrameReader reader;
    Frames out;
    std::size_t pos = 0;
    for (std::size_t cut : cuts) {
        auto got = collect(reader.push(stream.data() + pos, cut));
        out.insert(out.end(), got.begin(), got.end());
        pos += cut;
    }
    auto got = collect(reader.push(stream.data() + pos, stream.size() - pos));
    out.insert(out.end(), got.begin(), got.end());
    return out;
}

// The length byte counts the type and the payload: 2 is type 1 plus one byte.
const std::string kConnect("PASS\x02\x01\x01", 7);
const std::string kDisconnect("PASS\x02\x01\x02", 7);
const std::string kDns = encodeFrame(DnsServers, std::string("PASS\x08\x08\x08\x08", 8));

struct StreamCase {
    const char* name;
    std::string stream;
    Frames frames;
};

// Explicit string lengths keep the zero bytes, at which a C string would end. The table uses the
// constants above and must stay below them, since initialisation follows the order of definition.
const StreamCase kCases[] = {
    {"one request", kConnect, {{1, "\x01"}}},
    {"two frames joined", kConnect + kDisconnect, {{1, "\x01"}, {1, "\x02"}}},
    {"letters before the marker", "xy" + kDisconnect, {{1, "\x02"}}},
    {"payload holding the marker",
     kDns + kConnect,
     {{5, std::string("PASS\x08\x08\x08\x08", 8)}, {1, "\x01"}}},
    {"zero length is no frame", std::string("PASS\x00", 5) + kConnect, {{1, "\x01"}}},
    {"other lengths and types pass through",
     std::string("PASS\x03\x01\x01\x00", 8) + std::string("PASS\x02\x02\x01", 7),
     {{1, std::string("\x01\x00", 2)}, {2, "\x01"}}},
    {"incomplete frame at the end", kConnect + "PASS\x05\x01", {{1, "\x01"}}},
    {"marker broken by a byte", "PAx" + std::string("SS\x02\x01\x01"), {}},
};

TEST(WccFrameReader, FindsEveryFrameWhereverTheStreamIsSplit) {
    for (const StreamCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed(c.stream, {}), c.frames);
        // Cuts at 0 and at the full size make one of the two pushes empty.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            EXPECT_EQ(feed(c.stream, {cut}), c.frames) << "cut at " << cut;
        }
        EXPECT_EQ(feed(c.stream, std::vector<std::size_t>(c.stream.size(), 1)), c.frames) << "byte by byte";
    }
}

TEST(WccFrameReader, BufferStaysBoundedAndClears) {
    FrameReader reader;
    std::string junk(64 * 1024, 'P');
    EXPECT_TRUE(reader.push(junk.data(), junk.size()).empty());
    // At most three bytes can be the start of an unfinished four-byte marker.
    EXPECT_LE(reader.buffered(), 3u);
    std::string partial = "PASS\xff\x04";
    reader.push(partial.data(), partial.size());
    // Length 0xff announces 255 bytes and only the type has come, so all six bytes wait. Nothing
    // left of the junk may be counted with them.
    EXPECT_EQ(reader.buffered(), partial.size());
    reader.clear();  // the link stopped: the next link starts clean
    EXPECT_EQ(collect(reader.push(kConnect.data(), kConnect.size())), (Frames{{1, "\x01"}}));
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(WccFrame, EncodesMarkerLengthTypeAndPayload) {
    EXPECT_EQ(encodeFrame(ConnectionStatus, "\x02"), std::string("PASS\x02\x04\x02", 7));
    EXPECT_EQ(encodeFrame(DnsServers, std::string("\x0a\x00\x00\x01\x0a\x00\x00\x02", 8)),
              std::string("PASS\x09\x05\x0a\x00\x00\x01\x0a\x00\x00\x02", 14));
    // With the type, 255 payload bytes make 256, which no longer fits in the length byte.
    EXPECT_THROW(encodeFrame(1, std::string(255, 'x')), std::length_error);
}

}  // namespace
}  // namespace wcc
