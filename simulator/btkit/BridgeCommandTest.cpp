/*
 * Table tests for the parser of the phone socket's text lines. One table checks the kind and the
 * dialled number, the other the kind, name and value of a setting. Rows that expect Invalid also
 * expect empty strings, so a rejected line must not leave half-parsed data behind.
 */
#include "simulator/btkit/BridgeCommand.h"

#include <gtest/gtest.h>

namespace {

// The overlong number has 33 digits, one more than allowed. Blanks around a command are dropped,
// but an extra word after one that takes no argument rejects the line.
TEST(BridgeCommand, LinesOfThePhoneSocket) {
    using K = btkit::BridgeCommand;
    const struct {
        const char* line;
        K::Kind kind;
        const char* number;
    } rows[] = {
        {"ring +4930123", K::Ring, "+4930123"},
        {"ring *31#0171", K::Ring, "*31#0171"},
        {"ring", K::Invalid, ""},
        {"ring 12;rm -rf", K::Invalid, ""},
        {"ring 123 456", K::Invalid, ""},
        {"ring 123456789012345678901234567890123", K::Invalid, ""},
        {"answer", K::Answer, ""},
        {"  hangup  ", K::HangUp, ""},
        {"drop now", K::Invalid, ""},
        {"connect", K::Connect, ""},
        {"calls", K::Calls, ""},
        {"received", K::Received, ""},
        {"pair", K::Pair, ""},
        {"pair 0000", K::Invalid, ""},
        {"", K::Invalid, ""},
        {"RING 1", K::Invalid, ""},
    };
    for (const auto& row : rows) {
        const auto parsed = btkit::parseBridgeCommand(row.line);
        EXPECT_EQ(parsed.kind, row.kind) << row.line;
        EXPECT_EQ(parsed.number, row.number) << row.line;
    }
}

// Signal 6 and roaming 2 lie one above their ranges, and the long name has 65 bytes. The name with
// the control character is written as two literals because "\x01" directly followed by "be" would
// be read as one longer hex escape.
TEST(BridgeCommand, SettingsOfThePhone) {
    using K = btkit::BridgeCommand;
    const struct {
        const char* line;
        K::Kind kind;
        const char* setting;
        const char* value;
    } rows[] = {
        {"set signal 5", K::Set, "signal", "5"},
        {"set battery 0", K::Set, "battery", "0"},
        {"set service 1", K::Set, "service", "1"},
        {"set roaming 1", K::Set, "roaming", "1"},
        {"set name  Anna's Phone ", K::Set, "name", "Anna's Phone"},
        {"set signal 6", K::Invalid, "", ""},
        {"set roaming 2", K::Invalid, "", ""},
        {"set service", K::Invalid, "", ""},
        {"set battery 1 2", K::Invalid, "", ""},
        {"set volume 3", K::Invalid, "", ""},
        {"set name", K::Invalid, "", ""},
        {"set name \x01"
         "bell",
         K::Invalid, "", ""},
        {"set name 12345678901234567890123456789012345678901234567890123456789012345", K::Invalid, "", ""},
    };
    for (const auto& row : rows) {
        const auto parsed = btkit::parseBridgeCommand(row.line);
        EXPECT_EQ(parsed.kind, row.kind) << row.line;
        EXPECT_EQ(parsed.setting, row.setting) << row.line;
        EXPECT_EQ(parsed.value, row.value) << row.line;
    }
}

}  // namespace
