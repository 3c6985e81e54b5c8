/*
 * Pins the byte sizes of the three enums at compile time and checks their log names, including
 * values that have no enumerator.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "util/Status.h"

namespace {

static_assert(sizeof(util::Status) == 4, "util::Status crosses the wire as 4 bytes");
static_assert(sizeof(util::ConnectionState) == 1, "util::ConnectionState crosses the wire as 1 byte");
static_assert(sizeof(util::ConnectionMode) == 1, "util::ConnectionMode crosses the wire as 1 byte");

TEST(StatusNames, KnownValuesAndUnknownFallback) {
    struct Case {
        unsigned value;
        const char* name;
    };
    // Covers the first and last table entries and the values just outside: 24 is the last name, 25
    // the first to fall back, and 0xFFFFFFFF the largest the 4-byte type holds.
    for (const Case& c :
         {Case{0, "success"}, Case{1, "failed"}, Case{9, "deviceNotFound"}, Case{16, "noSupported"},
          Case{24, "notAcceptable"}, Case{25, "unknown"}, Case{0xFFFFFFFFu, "unknown"}}) {
        EXPECT_STREQ(util::toString(static_cast<util::Status>(c.value)), c.name) << c.value;
    }
    for (const Case& c : {Case{0, "disconnected"}, Case{1, "connected"}, Case{2, "connecting"},
                          Case{3, "disconnecting"}, Case{4, "unknown"}, Case{255, "unknown"}}) {
        EXPECT_STREQ(util::toString(static_cast<util::ConnectionState>(c.value)), c.name) << c.value;
    }
    // Both ends give "unknown" by different routes: 0 reads the table's filler entry, while 4 and
    // 255 fail the bounds check.
    for (const Case& c : {Case{0, "unknown"}, Case{1, "phone"}, Case{2, "nad"}, Case{3, "phoneAndNad"},
                          Case{4, "unknown"}, Case{255, "unknown"}}) {
        EXPECT_STREQ(util::toString(static_cast<util::ConnectionMode>(c.value)), c.name) << c.value;
    }
}

TEST(StatusNames, StreamOperatorWritesTheName) {
    std::ostringstream out;
    // The cast of 99 shows that a value without an enumerator still streams as text, not as a
    // number.
    out << util::Status::cacheCleared << ' ' << util::ConnectionState::connecting << ' '
        << util::ConnectionMode::phoneAndNad << ' ' << static_cast<util::Status>(99);
    EXPECT_EQ(out.str(), "cacheCleared connecting phoneAndNad unknown");
}

}  // namespace
