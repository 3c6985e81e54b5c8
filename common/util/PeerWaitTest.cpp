// The bounded wait for a peer's event, on the time seam's clock.
#include "util/PeerWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "util/tarn_time.h"

namespace {

// Handlers run only while a test polls the loop, so each test moves the clock first and then
// polls.
class PeerWaitTest : public ::testing::Test {
protected:
    // Runs the loop until `done` holds (at most 5 s).
    template <class F>
    bool runUntil(F done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            // A poll that runs out of work stops the loop, and without the restart later polls
            // would run no handler.
            m_io.restart();
            m_io.poll();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // For checks that nothing happens: there is no condition to wait for, so 20 rounds give a
    // stray handler time to show.
    void drain() {
        for (int i = 0; i < 20; ++i) {
            m_io.restart();
            m_io.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    asio::io_service m_io;
    // Declared after m_io, so its timer is destroyed before the loop it uses.
    util::PeerWait m_wait{m_io};
    int m_givenUp = 0;
};

TEST_F(PeerWaitTest, TheEventBeforeTheBoundLeavesTheWaitAndNothingGivesUp) {
    EXPECT_FALSE(m_wait.leave());
    m_wait.enter(60000, [this] { ++m_givenUp; });
    EXPECT_TRUE(m_wait.waiting());
    tarn_time_advance_ms(59000);
    drain();
    EXPECT_TRUE(m_wait.waiting());
    EXPECT_TRUE(m_wait.leave());
    EXPECT_FALSE(m_wait.waiting());
    // The clock is now 61000 past the entry, so a bound that leave had not cancelled would give up
    // here.
    tarn_time_advance_ms(2000);
    drain();
    EXPECT_EQ(m_givenUp, 0);
}

TEST_F(PeerWaitTest, NoEventWithinTheBoundLeavesTheWaitOnceAndGivesUp) {
    m_wait.enter(60000, [this] {
        EXPECT_FALSE(m_wait.waiting());  // already left when the give-up runs
        ++m_givenUp;
    });
    tarn_time_advance_ms(60000);
    ASSERT_TRUE(runUntil([&] { return m_givenUp == 1; }));
    EXPECT_FALSE(m_wait.waiting());
    EXPECT_FALSE(m_wait.leave());  // a late event finds no wait
    // A second full bound passes, to show that the expiry does not repeat.
    tarn_time_advance_ms(60000);
    drain();
    EXPECT_EQ(m_givenUp, 1);
}

TEST_F(PeerWaitTest, EnteringAgainReplacesTheBoundAndItsGiveUp) {
    int first = 0;
    m_wait.enter(60000, [&] { ++first; });
    tarn_time_advance_ms(50000);
    drain();
    m_wait.enter(60000, [this] { ++m_givenUp; });
    // 70000 after the first entry but only 20000 into the second wait.
    tarn_time_advance_ms(20000);  // past the first bound, not the second
    drain();
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(m_wait.waiting());
    // Completes the second bound exactly: 20000 + 40000 = 60000.
    tarn_time_advance_ms(40000);
    ASSERT_TRUE(runUntil([&] { return m_givenUp == 1; }));
    EXPECT_EQ(first, 0);
}

}  // namespace
