// The frame codec and reader: byte layout, frames split across reads and joined in one,
// and payload reads that never pass the end.
#include <gtest/gtest.h>

#include "icc/src/RpmsgFrame.h"

namespace {

using icc::RpmsgFrame;
using icc::RpmsgFrameReader;
using Bytes = std::vector<uint8_t>;

// Checks the frame layout against bytes written out by hand, and the reader against streams cut in
// different places. The tests encode their input with frame() and pass it through feedAll, which
// feeds all chunks to the reader it is given, so a frame begun in one chunk can end in the next.
// The last two tests cover payload fields that do not fit.
Bytes frame(uint16_t id, uint16_t seq, const Bytes& payload, uint16_t rSeq = 0, uint16_t rStatus = 0) {
    return icc::encodeFrame({id, seq, rSeq, rStatus, 0}, payload);
}

std::vector<RpmsgFrame> feedAll(RpmsgFrameReader& reader, const std::vector<Bytes>& chunks) {
    std::vector<RpmsgFrame> frames;
    for (const auto& c : chunks) {
        reader.feed(c.data(), c.size(), [&](RpmsgFrame&& f) { frames.push_back(std::move(f)); });
    }
    return frames;
}

TEST(RpmsgFrame, HeaderIsFiveLittleEndianFieldsThenPayload) {
    // The header takes ten bytes, each field low byte first, so 0x0102 starts the stream as 02 01.
    // frame() passes 0 as the data size; the 2 comes from the payload's length.
    Bytes bytes = frame(0x0102, 0x0304, {0xaa, 0xbb}, 0x0506, 0x0002);
    EXPECT_EQ(bytes, (Bytes{0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x02, 0x00, 0x02, 0x00, 0xaa, 0xbb}));
    auto h = icc::decodeHeader(bytes.data());
    EXPECT_EQ(h.id, 0x0102);
    EXPECT_EQ(h.seq, 0x0304);
    EXPECT_EQ(h.rSeq, 0x0506);
    EXPECT_EQ(h.rStatus, 2);
    EXPECT_EQ(h.dataSize, 2);
}

TEST(RpmsgFrame, ReaderJoinsSplitBytesAndCutsJoinedFrames) {
    // The frames take 10, 11 and 145 bytes, 166 in all, so the cuts fall inside headers, inside
    // payloads and on frame borders. At 0 and 166 one chunk is empty.
    Bytes a = frame(4, 1, {});
    Bytes b = frame(20, 2, {7});
    Bytes c = frame(27, 3, Bytes(135, 0x41));
    Bytes all;
    for (const Bytes* f : {&a, &b, &c}) {
        all.insert(all.end(), f->begin(), f->end());
    }
    // Every way of cutting the stream in two, and byte by byte.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        RpmsgFrameReader reader;
        auto frames =
            feedAll(reader, {Bytes(all.begin(), all.begin() + cut), Bytes(all.begin() + cut, all.end())});
        ASSERT_EQ(frames.size(), 3u) << "cut at " << cut;
        EXPECT_EQ(frames[0].header.id, 4);
        EXPECT_TRUE(frames[0].payload.empty());
        EXPECT_EQ(frames[1].payload, Bytes{7});
        EXPECT_EQ(frames[2].payload, Bytes(135, 0x41));
        EXPECT_FALSE(reader.midFrame());
    }
    RpmsgFrameReader reader;
    std::vector<Bytes> single;
    for (uint8_t byte : all) {
        single.push_back({byte});
    }
    EXPECT_EQ(feedAll(reader, single).size(), 3u);
}

TEST(RpmsgFrame, ResetDropsAnIncompleteFrameAndTheNextOneIsRead) {
    RpmsgFrameReader reader;
    Bytes truncated = frame(33, 1, {1, 2, 3, 4, 5, 6});
    // The whole frame has 16 bytes; 13 leave the header and three of the six payload bytes.
    truncated.resize(13);
    EXPECT_TRUE(feedAll(reader, {truncated}).empty());
    EXPECT_TRUE(reader.midFrame());
    EXPECT_EQ(reader.pending(), 13u);
    reader.reset();
    // Without the reset, the first three bytes of this frame would be taken as the missing
    // payload.
    auto frames = feedAll(reader, {frame(2, 2, {})});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.id, 2);
}

TEST(RpmsgFrame, PayloadReaderStopsAtTheEnd) {
    Bytes payload{1, 2, 3};
    icc::PayloadReader in(payload);
    EXPECT_EQ(in.u16(0), 0x0201);
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.u16(2), 0);  // one byte short
    EXPECT_FALSE(in.ok());
    Bytes textPayload{'a', 'b', 0, 'c'};
    icc::PayloadReader text(textPayload);
    EXPECT_EQ(text.text(0, 4), "ab");
    EXPECT_EQ(text.text(3, 1), "c");
    // Two bytes from offset 3 pass the end at 4, so the result is empty although one byte is
    // there.
    EXPECT_EQ(text.text(3, 2), "");
    EXPECT_FALSE(text.ok());
}

TEST(RpmsgFrame, PayloadWriterFillsFixedFieldsWithoutTerminator) {
    icc::PayloadWriter p(8);
    // The u32 would need bytes 7 to 10 of 8; none of it is written and byte 7 stays 0.
    p.text(0, 4, "abcdef").u16(4, 0x1234).u8(6, 9).u32(7, 0xffffffff);  // the last one does not fit
    EXPECT_EQ(p.data(), (Bytes{'a', 'b', 'c', 'd', 0x34, 0x12, 9, 0}));
}

}  // namespace
