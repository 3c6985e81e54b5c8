/*
 * Checks logTimeOf on a three-line output with plain, foreign-prefixed and unstamped lines.
 */
#include "testing/LogTime.h"

#include <gtest/gtest.h>

namespace {

TEST(LogTime, TheStampOfTheLineThatHoldsTheText) {
    const std::string output =
        "[  0:00:01:002] hu>\t first [x]\n"
        "ALSA lib confmisc.c:855:(parse_card) [  4:53:42:432] hu>\t ERROR: exception during init\n"
        "no stamp here: late\n";
    EXPECT_EQ(testkit::logTimeOf(output, "first"), 1002);
    // The backward search meets the bracket of "[x]" first, which gives no time, then goes on to
    // the stamp: 1 s and 2 ms make 1002.
    EXPECT_EQ(testkit::logTimeOf(output, "[x]"), 1002);
    EXPECT_EQ(testkit::logTimeOf(output, "exception during init"), ((4 * 60 + 53) * 60 + 42) * 1000L + 432);
    EXPECT_EQ(testkit::logTimeOf(output, "late"), -1);
    EXPECT_EQ(testkit::logTimeOf(output, "missing"), -1);
}

}  // namespace
