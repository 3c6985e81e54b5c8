// The syslog variant links on its own and shares the line writer (no line is written to the
// host's syslog here).
#include <gtest/gtest.h>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugTest.h"

TEST(DebugSyslog, SharesTheFormatterAndHasNoLogStorage) {
    char text[32];
    OSW_debugFormat(text, sizeof(text), "%5d|%s", -42, "a\tb");
    EXPECT_STREQ(text, "-   42|a\\tb");
    EXPECT_EQ(OSW_debugTriggerWriteLogFile("nothing to do"), 0);
    OSW_debugOut(-1, "suppressed before reaching syslog");
    OSW_debugDeinit();
}
