// 27.010 frames: FCS and frame building against golden bytes, frame extraction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nad/gsmlib/mux/gsm_mux_frame.h"

namespace {

// Ints rather than chars let values above 0x7F, such as 0xF9, stand in the braces without a
// narrowing error.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s += static_cast<char>(b);
    }
    return s;
}

// The buffer holds N1 information bytes and the six around them (flag, address, control, length,
// FCS, flag), with two to spare. The string is made from the returned count, so zero bytes inside
// a frame survive.
std::string build(uint8_t dlci, uint8_t control, const std::string& info = "") {
    uint8_t out[MUX_N1 + 8];
    uint32_t n = mux_BuildFrame(out, dlci, control, reinterpret_cast<const uint8_t*>(info.data()),
                                static_cast<uint32_t>(info.size()));
    return std::string(reinterpret_cast<char*>(out), n);
}

TEST(MuxFrame, GoldenFrames) {
    EXPECT_EQ(build(0, MUX_SABM), bytes({0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}));
    EXPECT_EQ(build(0, MUX_UA), bytes({0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));
    // Close-down on DLCI 0 in a UIH frame: FCS over the header only.
    EXPECT_EQ(build(0, MUX_UIH, bytes({0xC3, 0x01})),
              bytes({0xF9, 0x03, 0xEF, 0x05, 0xC3, 0x01, 0xF2, 0xF9}));
    // Version test message: 0x23 0x21 0x04 "TEMUXVERSION" '2' 0 0.
    std::string version = bytes({0x23, 0x21, 0x04}) + "TEMUXVERSION2" + bytes({0, 0});
    ASSERT_EQ(version.size(), 18u);
    std::string frame = build(0, MUX_UIH, version);
    // Length octet: 18 information bytes shifted left by one, with the low bit set to mark a
    // single octet, give 18 * 2 + 1 = 37 = 0x25.
    EXPECT_EQ(frame.substr(0, 4), bytes({0xF9, 0x03, 0xEF, 0x25}));
    EXPECT_EQ(frame.substr(4, 18), version);
    EXPECT_EQ(frame.substr(22), bytes({0xCA, 0xF9}));
    // The DLCI sits above two set low bits in the address: 3 * 4 + 3 = 0x0F.
    EXPECT_EQ(build(3, MUX_SABM), bytes({0xF9, 0x0F, 0x3F, 0x01, 0x9B, 0xF9}));
    uint8_t none[1] = {0};
    EXPECT_EQ(make_fcs(none, 0), 0);
    // Information beyond N1 is cut off, so 120 bytes give a frame that carries 98.
    EXPECT_EQ(build(1, MUX_UIH, std::string(120, 'x')).size(), 98u + 6u);
}

TEST(MuxFrame, FcsCheckLeavesTheStandardRemainder) {
    uint8_t head[3] = {0x03, 0x3F, 0x01};
    // 0x1C is the FCS of the DLCI 0 SABM frame above; 0x1D differs from it in one bit.
    EXPECT_TRUE(check_fcs(head, 3, 0x1C));
    EXPECT_FALSE(check_fcs(head, 3, 0x1D));
}

struct Got {
    std::vector<std::string> infos;
    std::vector<int> dlcis;
};

// The input must fit the free room of buf, since the count written is not looked at. Each info is
// copied before its frame is destroyed. The buffer outlives the call, so an unfinished frame waits
// there for the next one.
Got extract(gsm0710_buffer_t* buf, const std::string& in) {
    Got got;
    gsm0710_buffer_write(buf, reinterpret_cast<const uint8_t*>(in.data()), static_cast<uint32_t>(in.size()));
    while (gsm0710_frame_t* f = gsm0710_buffer_get_frame(buf)) {
        got.infos.emplace_back(reinterpret_cast<char*>(f->data), f->length);
        got.dlcis.push_back(f->channel);
        destroy_frame(f);
    }
    return got;
}

class MuxBufferTest : public ::testing::Test {
protected:
    void SetUp() override { buf = gsm0710_buffer_init(); }
    void TearDown() override { gsm0710_buffer_destroy(buf); }
    gsm0710_buffer_t* buf = nullptr;
};

TEST_F(MuxBufferTest, BadFcsIsDroppedAndTheNextFrameDelivered) {
    std::string bad = build(1, MUX_UIH, "AT\r");
    // The FCS is the last byte but one, here index 7 of 9. Flags and length stay intact, so only
    // the checksum can reject the frame.
    bad[bad.size() - 2] ^= 0x40;
    Got got = extract(buf, bad + build(1, MUX_UIH, "OK\r\n"));
    ASSERT_EQ(got.infos.size(), 1u);
    EXPECT_EQ(got.infos[0], "OK\r\n");
    EXPECT_EQ(buf->dropped_count, 1u);
    EXPECT_EQ(buf->received_count, 1u);
}

TEST_F(MuxBufferTest, CasesOfTheInputStream) {
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> infos;
    };
    std::string a = build(2, MUX_UIH, "abc");
    std::string b = build(5, MUX_UIH, "de");
    std::string noClose = a.substr(0, a.size() - 1) + "x";
    // 0xC9 is 100 * 2 + 1. The 110 bytes reach past the claimed information, FCS and flag, so the
    // frame is refused for its length and not merely incomplete.
    std::string tooLong = bytes({0xF9, 0x07, 0xEF, 0xC9}) + std::string(110, 'y');  // length 100 > N1
    std::string hugeTwoOctet = bytes({0xF9, 0x07, 0xEF, 0xFE, 0xFF});               // 16383: never fits
    // In the shared flag case, substr(1) drops the opening flag of b, so the closing flag of a has
    // to serve both frames.
    std::vector<Case> cases = {
        {"garbage before the flag", "\x01zz" + a, {"abc"}},
        {"back to back, shared flag", a + b.substr(1), {"abc", "de"}},
        {"repeated opening flags", bytes({0xF9, 0xF9}) + a, {"abc"}},
        {"missing closing flag", noClose + b, {"de"}},
        {"length above N1 resynchronises", tooLong + b, {"de"}},
        {"length beyond the buffer resynchronises", hugeTwoOctet + b, {"de"}},
        {"supervisory frame without length", bytes({0xF9, 0x07, 0x01}) + "", {}},
    };
    for (const auto& c : cases) {
        // A new buffer for each case keeps leftover bytes, such as the unfinished last one, out of
        // the next case.
        gsm0710_buffer_t* fresh = gsm0710_buffer_init();
        Got got = extract(fresh, c.in);
        EXPECT_EQ(got.infos, c.infos) << c.name;
        gsm0710_buffer_destroy(fresh);
    }
}

TEST_F(MuxBufferTest, FrameSplitAcrossWritesIsDeliveredWhenComplete) {
    std::string a = build(1, MUX_UIH, "hello");
    // The 11 bytes are cut after the control octet, then after "hel", which leaves "lo", the FCS
    // and the closing flag.
    EXPECT_TRUE(extract(buf, a.substr(0, 3)).infos.empty());
    EXPECT_TRUE(extract(buf, a.substr(3, 4)).infos.empty());
    Got got = extract(buf, a.substr(7));
    ASSERT_EQ(got.infos.size(), 1u);
    EXPECT_EQ(got.infos[0], "hello");
    EXPECT_EQ(got.dlcis[0], 1);
}

TEST_F(MuxBufferTest, FullBufferKeepsOneSlotFree) {
    std::string big(MUX_INBUF_SIZE + 10, 'z');
    uint32_t n = gsm0710_buffer_write(buf, reinterpret_cast<const uint8_t*>(big.data()),
                                      static_cast<uint32_t>(big.size()));
    // The write is cut short rather than refused; a completely filled ring could not be told from
    // an empty one by its positions.
    EXPECT_EQ(n, MUX_INBUF_SIZE - 1u);
    EXPECT_EQ(gsm0710_buffer_length(buf), MUX_INBUF_SIZE - 1u);
    EXPECT_EQ(gsm0710_buffer_get_frame(buf), nullptr);  // garbage discarded
    EXPECT_EQ(gsm0710_buffer_length(buf), 0u);
}

}  // namespace
