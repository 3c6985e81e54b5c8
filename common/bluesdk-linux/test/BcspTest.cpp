/*
 * Tests the BCSP code from both ends: exact bytes on the wire, escaping, recovery from bad input,
 * size limits, parser errors and the sequence check. Two helpers wrap the C interface in byte
 * vectors. encode returns the finished frame, and decode runs a stream through one receiver and
 * collects the frames it reports. Most tests send a packet through one or both and compare the
 * result with literal bytes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bluesdk-linux/bcsp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer holds the largest bring-up message fully escaped. A refused packet comes back as an
// empty vector, and the header's own length field is ignored in favour of the payload size.
Bytes encode(BcspHeader h, const Bytes& payload) {
    Bytes out(BCSP_MAX_FRAME);
    out.resize(bcsp_encode(&h, payload.data(), payload.size(), out.data(), out.size()));
    return out;
}

// Frames out of a byte stream, as the receive thread sees them.
std::vector<Bytes> decode(const Bytes& stream, int* dropped = nullptr) {
    BcspReceiver rx;
    bcsp_rx_init(&rx);
    std::vector<Bytes> frames;
    for (uint8_t b : stream) {
        BcspRxResult r = bcsp_rx_byte(&rx, b);
        if (r == BCSP_RX_FRAME) {
            // Copied out at once, because the receiver reuses its buffer for the next frame.
            frames.emplace_back(rx.buffer, rx.buffer + rx.length);
        } else if (r == BCSP_RX_DROPPED && dropped) {
            ++*dropped;
        }
    }
    return frames;
}

// In "sync", 0x40 is the CRC flag, 0x41 is length 4 with channel 1, and 0x7E is the complement of
// their sum 0x81. In "ack", acknowledging 1 adds 0x08 to the flag, giving 0x48.
TEST(Bcsp, GoldenFrames) {
    struct Case {
        const char* name;
        BcspHeader header;
        Bytes payload;
        Bytes frame;
    };
    const Case cases[] = {
        {"sync",
         {0, 0, true, false, BCSP_CHANNEL_LINK, 0},
         {0xDA, 0xDC, 0xED, 0xED},
         {0xC0, 0x40, 0x41, 0x00, 0x7E, 0xDA, 0xDC, 0xED, 0xED, 0xA9, 0x7A, 0xC0}},
        // First reliable packet: header byte 0xC0 itself goes out escaped.
        {"readLocalVersion",
         {0, 0, true, true, BCSP_CHANNEL_HCI, 0},
         {0x01, 0x10, 0x00},
         {0xC0, 0xDB, 0xDC, 0x35, 0x00, 0x0A, 0x01, 0x10, 0x00, 0x04, 0x4F, 0xC0}},
        {"ack",
         {0, 1, true, false, BCSP_CHANNEL_ACK, 0},
         {},
         {0xC0, 0x48, 0x00, 0x00, 0xB7, 0x5E, 0x8C, 0xC0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.header, c.payload), c.frame) << c.name;
        auto frames = decode(c.frame);
        // Must stop the test here on failure, since frames[0] is read next.
        ASSERT_EQ(frames.size(), 1u) << c.name;
        BcspPacket p;
        ASSERT_EQ(bcsp_parse(frames[0].data(), frames[0].size(), &p), BCSP_OK) << c.name;
        EXPECT_EQ(p.header.channel, c.header.channel);
        EXPECT_EQ(p.header.reliable, c.header.reliable);
        EXPECT_EQ(p.header.ack, c.header.ack);
        EXPECT_EQ(Bytes(p.payload, p.payload + p.header.length), c.payload) << c.name;
    }
}

TEST(Bcsp, SlipEscapesBothSpecialBytesAndUndoesThem) {
    const Bytes payload{0xC0, 0xDB, 0x00, 0xDB, 0xDC, 0xC0};
    Bytes frame = encode({1, 2, false, true, BCSP_CHANNEL_BCCMD, 0}, payload);
    // Skips the delimiter and four header bytes. This works because the header is 0x91 0x62 0x00
    // 0x0C, none of which needs escaping, and there is no CRC before the final delimiter.
    const Bytes body(frame.begin() + 5, frame.end() - 1);
    EXPECT_EQ(body, (Bytes{0xDB, 0xDC, 0xDB, 0xDD, 0x00, 0xDB, 0xDD, 0xDC, 0xDB, 0xDC}));
    auto frames = decode(frame);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Bytes(frames[0].begin() + 4, frames[0].end()), payload);
}

// The expected two drops are the escape followed by 0x05 and the run of 1025 bytes. Each is
// counted at its closing end byte, and the frames after them, 0x07 and 0x09, must still arrive.
TEST(Bcsp, ReceiverDropsOutsideBytesBadEscapesAndOverlongFrames) {
    int dropped = 0;
    Bytes stream{0x11, 0x22};                                     // outside a frame
    stream.insert(stream.end(), {0xC0, 0x01, 0xDB, 0x05, 0xC0});  // bad escape
    stream.insert(stream.end(), {0xC0, 0xC0, 0x07, 0xC0});        // empty frame resyncs
    stream.push_back(0xC0);
    stream.insert(stream.end(), BCSP_RX_BUFFER + 1, 0x55);  // one byte over the buffer
    stream.push_back(0xC0);
    stream.insert(stream.end(), {0xC0, 0x09, 0xC0});
    auto frames = decode(stream, &dropped);
    EXPECT_EQ(frames, (std::vector<Bytes>{{0x07}, {0x09}}));
    EXPECT_EQ(dropped, 2);
}

TEST(Bcsp, LargestMessageFitsBothWays) {
    // A PS-key write of 256 values: 528 payload bytes, 534 with header and CRC.
    EXPECT_EQ(BCSP_MAX_PACKET, 534u);
    // The 528 payload bytes become 1056 on the wire, yet must decode to the original length. 528
    // is 0x210, so the low four length bits are 0 and the next eight are 0x21.
    Bytes payload(BCSP_MAX_PAYLOAD, 0xC0);  // every byte escaped
    Bytes frame = encode({3, 4, true, true, BCSP_CHANNEL_BCCMD, 0}, payload);
    ASSERT_FALSE(frame.empty());
    auto frames = decode(frame);
    ASSERT_EQ(frames.size(), 1u);
    BcspPacket p;
    ASSERT_EQ(bcsp_parse(frames[0].data(), frames[0].size(), &p), BCSP_OK);
    EXPECT_EQ(p.header.length, BCSP_MAX_PAYLOAD);  // over 255: the full 12 bits count

    // A buffer that is too small must give 0, not a shortened frame.
    BcspHeader h{0, 0, true, true, 2, 0};
    Bytes small(100);
    EXPECT_EQ(bcsp_encode(&h, payload.data(), payload.size(), small.data(), small.size()), 0u);
}

TEST(Bcsp, ParseChecksEveryFieldBeforeUse) {
    const Bytes good{0x40, 0x41, 0x00, 0x7E, 0xDA, 0xDC, 0xED, 0xED, 0xA9, 0x7A};
    struct Case {
        const char* name;
        Bytes frame;
        BcspError error;
    };
    // Each copy has one flaw, so each reaches a different check. The flipped checksum bit fails
    // before the CRC is looked at, while the changed payload leaves the header valid and only the
    // CRC catches it.
    Bytes badChecksum = good;
    badChecksum[3] ^= 1;
    Bytes badCrc = good;
    badCrc[9] ^= 1;
    Bytes badPayload = good;
    badPayload[5] ^= 0x10;
    Bytes longer = good;
    longer.push_back(0);
    // Length 0x104 in 12 bits with an 8-bit-looking low part of 4: only 4 bytes follow.
    Bytes highLength{0x00, 0x41, 0x10, 0xAE, 1, 2, 3, 4};
    const Case cases[] = {
        {"good", good, BCSP_OK},
        {"short", {0x40, 0x41, 0x00}, BCSP_E_SHORT},
        {"checksum", badChecksum, BCSP_E_CHECKSUM},
        {"crc", badCrc, BCSP_E_CRC},
        {"payloadChanged", badPayload, BCSP_E_CRC},
        {"trailingByte", longer, BCSP_E_LENGTH},
        {"noCrcRoom", Bytes(good.begin(), good.end() - 2), BCSP_E_LENGTH},
        {"twelveBitLength", highLength, BCSP_E_LENGTH},
    };
    // The good frame is 10 bytes: 4 header, 4 payload, 2 CRC. One byte more or two fewer is a
    // length error. The twelve-bit case has a valid checksum but claims 260 payload bytes in an
    // 8-byte frame.
    for (const auto& c : cases) {
        BcspPacket p{};
        EXPECT_EQ(bcsp_parse(c.frame.data(), c.frame.size(), &p), c.error) << c.name;
    }
}

TEST(Bcsp, ReliableSequenceTakesEachPacketOnce) {
    uint8_t expected = 0;
    EXPECT_TRUE(bcsp_accept_reliable(&expected, 0));
    EXPECT_EQ(expected, 1);
    EXPECT_FALSE(bcsp_accept_reliable(&expected, 0));  // duplicate: acked with 1 again, dropped
    EXPECT_EQ(expected, 1);
    EXPECT_FALSE(bcsp_accept_reliable(&expected, 2));  // out of order
    // The two refusals left the expected number at 1, so the run starts there; accepting 1 to 7
    // brings it round to 0.
    for (uint8_t s = 1; s < 8; ++s) {
        EXPECT_TRUE(bcsp_accept_reliable(&expected, s));
    }
    EXPECT_EQ(expected, 0);  // wraps modulo 8
}

}  // namespace
