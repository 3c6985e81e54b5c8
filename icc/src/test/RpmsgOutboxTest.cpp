// The queue of frames waiting for the vehicle link: what it merges, what it refuses, and when a
// frame gets its number.
#include <gtest/gtest.h>

#include "icc/src/RpmsgOutbox.h"

namespace {

using icc::RpmsgOutbox;
using Kind = icc::RpmsgOutbox::Kind;

// Takes every waiting frame as the device would, whole.
std::vector<icc::RpmsgHeader> drain(RpmsgOutbox& box, uint16_t& seq,
                                    std::vector<std::vector<uint8_t>>* payloads = nullptr) {
    std::vector<icc::RpmsgHeader> headers;
    while (!box.empty()) {
        size_t offset = 0;
        const auto& bytes = box.front(seq, offset);
        headers.push_back(icc::decodeHeader(bytes.data()));
        if (payloads != nullptr) {
            payloads->emplace_back(bytes.begin() + icc::kRpmsgHeaderSize, bytes.end());
        }
        box.advance(bytes.size() - offset);
    }
    return headers;
}

TEST(RpmsgOutbox, StateMessagesMergeAnswersAreBoundedVitalOnesAlwaysTaken) {
    RpmsgOutbox box;
    uint16_t seq = 40;
    ASSERT_TRUE(box.push({12, 0, 0, 0, 0}, {1}, Kind::State));
    ASSERT_TRUE(box.push({6, 0, 3, 2, 0}, {}, Kind::Reply));
    ASSERT_TRUE(box.push({12, 0, 0, 0, 0}, {2}, Kind::State));  // replaces the first, in its place
    ASSERT_TRUE(box.push({3, 0, 0, 0, 0}, {}, Kind::Vital));
    ASSERT_TRUE(box.push({3, 0, 0, 0, 0}, {}, Kind::Vital));
    for (size_t i = 1; i < RpmsgOutbox::kReplyLimit; ++i) {
        ASSERT_TRUE(box.push({6, 0, static_cast<uint16_t>(3 + i), 2, 0}, {}, Kind::Reply)) << i;
    }
    EXPECT_FALSE(box.push({6, 0, 999, 2, 0}, {}, Kind::Reply));
    EXPECT_TRUE(box.push({14, 0, 0, 0, 0}, {7}, Kind::State));
    EXPECT_TRUE(box.push({4, 0, 77, 0, 0}, {}, Kind::Vital));
    EXPECT_EQ(box.size(), 2 + RpmsgOutbox::kReplyLimit + 2);

    std::vector<std::vector<uint8_t>> payloads;
    auto headers = drain(box, seq, &payloads);
    ASSERT_EQ(headers.size(), 2 + RpmsgOutbox::kReplyLimit + 2);
    EXPECT_EQ(headers[0].id, 12);
    EXPECT_EQ(payloads[0], std::vector<uint8_t>{2});
    EXPECT_EQ(headers[1].id, 6);
    EXPECT_EQ(headers[2].id, 3);
    EXPECT_EQ(headers.back().id, 4);
    EXPECT_EQ(headers.back().rSeq, 77);
    for (size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(headers[i].seq, 40 + i);  // numbered as they leave, without gaps
    }
    // Answers are taken again once the device took the earlier ones.
    EXPECT_TRUE(box.push({6, 0, 999, 2, 0}, {}, Kind::Reply));
}

TEST(RpmsgOutbox, FrameThatBeganToLeaveIsNeitherReplacedNorRenumbered) {
    RpmsgOutbox box;
    uint16_t seq = 65535;
    ASSERT_TRUE(box.push({10, 0, 0, 0, 0}, {1, 1, 1}, Kind::State));
    size_t offset = 0;
    const auto& wire = box.front(seq, offset);
    ASSERT_EQ(wire.size(), 13u);
    box.advance(4);
    ASSERT_TRUE(box.push({10, 0, 0, 0, 0}, {2, 2, 2}, Kind::State));  // waits behind it
    EXPECT_EQ(box.size(), 2u);
    EXPECT_EQ(box.front(seq, offset).size() - offset, 9u);
    box.restartFront();  // the device it went to is gone
    const auto& again = box.front(seq, offset);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(icc::decodeHeader(again.data()).seq, 65535);
    std::vector<std::vector<uint8_t>> payloads;
    auto headers = drain(box, seq, &payloads);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[1].seq, 0);  // the counter wraps
    EXPECT_EQ(payloads, (std::vector<std::vector<uint8_t>>{{1, 1, 1}, {2, 2, 2}}));
}

}  // namespace
