/*
 * Checks how the ring buffer drops, wraps, clears and hands bytes between threads. The
 * single-threaded cases use tiny capacities, so each position can be followed by hand. The last
 * case runs a producer and a consumer against one small buffer, with byte values derived from the
 * offset in the stream, so the consumer can check the order without sharing the data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "util/CircularBuffer.h"

namespace {

// Shrinks the vector to the bytes that came, so asking for more than is stored drains the buffer
// and still compares exactly.
std::vector<std::uint8_t> readAll(util::CircularBuffer& buffer, std::size_t want, std::size_t* got) {
    std::vector<std::uint8_t> out(want);
    *got = buffer.read(out.data(), out.size());
    out.resize(*got);
    return out;
}

TEST(CircularBuffer, DropsWhatDoesNotFitAndReadsInWriteOrder) {
    util::CircularBuffer buffer(8);
    const std::uint8_t first[] = {1, 2, 3, 4, 5, 6};
    const std::uint8_t second[] = {7, 8, 9, 10, 11};
    EXPECT_EQ(buffer.write(first, sizeof(first)), 6u);
    EXPECT_EQ(buffer.free(), 2u);
    // Two bytes are free, so 7 and 8 are stored and 9, 10 and 11 are dropped.
    EXPECT_EQ(buffer.write(second, sizeof(second)), 2u);
    EXPECT_EQ(buffer.write(second, 1), 0u);
    std::size_t got = 0;
    EXPECT_EQ(readAll(buffer, 10, &got), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), 8u);
}

TEST(CircularBuffer, WrapsAroundTheEndOfItsStorage) {
    util::CircularBuffer buffer(8);
    std::vector<std::uint8_t> data(20);
    std::iota(data.begin(), data.end(), 0);
    std::size_t got = 0;
    // Six in and five out leave the write position at 6, the read position at 5 and one byte, of
    // value 5, in the buffer.
    ASSERT_EQ(buffer.write(data.data(), 6), 6u);
    ASSERT_EQ(readAll(buffer, 5, &got).size(), 5u);
    EXPECT_EQ(buffer.write(data.data() + 6, 7), 7u);  // positions 6..7 then 0..4
    EXPECT_EQ(buffer.free(), 0u);
    // These bytes sit at positions 5 to 7, so the read ends exactly at the end of the storage and
    // the read position returns to 0.
    EXPECT_EQ(readAll(buffer, 3, &got), (std::vector<std::uint8_t>{5, 6, 7}));
    EXPECT_EQ(buffer.write(data.data() + 13, 3), 3u);
    EXPECT_EQ(readAll(buffer, 20, &got), (std::vector<std::uint8_t>{8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(CircularBuffer, ClearAndZeroCapacity) {
    util::CircularBuffer buffer(4);
    const std::uint8_t data[] = {1, 2, 3};
    buffer.write(data, 3);
    buffer.clear();
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.free(), 4u);
    std::uint8_t out[4];
    EXPECT_EQ(buffer.read(out, 4), 0u);

    // Covers the modulus by the capacity, which would divide by zero here without its lower bound
    // of 1.
    util::CircularBuffer empty(0);
    EXPECT_EQ(empty.write(data, 3), 0u);
    EXPECT_EQ(empty.read(out, 4), 0u);
    EXPECT_EQ(empty.free(), 0u);
}

TEST(CircularBuffer, HandsBytesOverBetweenThreadsInOrder) {
    util::CircularBuffer buffer(61);
    const std::size_t total = 200000;
    std::thread producer([&] {
        std::uint8_t chunk[37];
        std::size_t sent = 0;
        while (sent < total) {
            std::size_t n = std::min(sizeof(chunk), total - sent);
            // The period of 251 is no multiple of the capacity 61, so a stale byte from the
            // previous lap differs from the expected one.
            for (std::size_t i = 0; i < n; ++i)
                chunk[i] = static_cast<std::uint8_t>((sent + i) % 251);
            std::size_t stored = buffer.write(chunk, n);
            // Dropped bytes are not counted as sent, so the next chunk begins with them again.
            sent += stored;
            if (stored == 0)
                std::this_thread::yield();
        }
    });
    std::size_t received = 0;
    bool inOrder = true;
    std::uint8_t chunk[29];
    while (received < total) {
        std::size_t n = buffer.read(chunk, sizeof(chunk));
        for (std::size_t i = 0; i < n; ++i)
            inOrder = inOrder && chunk[i] == (received + i) % 251;
        received += n;
        if (n == 0)
            std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
