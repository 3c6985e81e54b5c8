/*
 * Checks how H4Reader cuts a byte stream into events. The table test runs each stream whole and
 * byte by byte and expects the same events both times, with stray bytes, ACL and SCO packets and a
 * truncated event yielding none. A second test covers a partial packet dropped by clear().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/btkit/H4Reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> events;  // code, then parameters
};

TEST(H4Reader, StreamsByteByByteAndWhole) {
    // The third byte, 0x04, announces the four parameter bytes that follow it.
    const Bytes complete{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    const Case cases[] = {
        {"oneEvent", complete, {{0x0E, 0x01, 0x03, 0x0C, 0x00}}},
        {"noParameters", {0x04, 0x13, 0x00}, {{0x13}}},
        {"junkBefore", {0x00, 0xFF, 0x0E, 0x04, 0x0F, 0x01, 0x00}, {{0x0F, 0x00}}},
        {"aclSkipped", {0x02, 0x2A, 0x20, 0x02, 0x00, 0x04, 0x04, 0x04, 0x05, 0x00}, {{0x05}}},
        {"scoSkipped", {0x03, 0x2A, 0x00, 0x01, 0x04, 0x04, 0x05, 0x00}, {{0x05}}},
        {"twoEvents", {0x04, 0x0E, 0x01, 0xAA, 0x04, 0x0F, 0x01, 0xBB}, {{0x0E, 0xAA}, {0x0F, 0xBB}}},
        {"truncated", {0x04, 0x0E, 0x04, 0x01, 0x03}, {}},
    };
    for (const auto& c : cases) {
        for (bool byteWise : {false, true}) {
            std::vector<Bytes> got;
            // A new reader for each run, so leftovers of a truncated stream cannot reach the next
            // one.
            btkit::H4Reader reader([&](uint8_t code, const Bytes& parms) {
                // Code and parameters are joined to compare with the table in one step.
                Bytes e{code};
                e.insert(e.end(), parms.begin(), parms.end());
                got.push_back(e);
            });
            if (byteWise) {
                for (uint8_t b : c.stream)
                    reader.feed(&b, 1);
            } else {
                reader.feed(c.stream.data(), c.stream.size());
            }
            EXPECT_EQ(got, c.events) << c.name << (byteWise ? " byte-wise" : " whole");
        }
    }
}

TEST(H4Reader, ClearDropsAPartialPacket) {
    int events = 0;
    btkit::H4Reader reader([&](uint8_t, const Bytes&) { ++events; });
    const Bytes head{0x04, 0x0E, 0x04, 0x01};
    reader.feed(head.data(), head.size());
    reader.clear();
    const Bytes next{0x04, 0x13, 0x00};
    reader.feed(next.data(), next.size());
    EXPECT_EQ(events, 1);
}

}  // namespace
