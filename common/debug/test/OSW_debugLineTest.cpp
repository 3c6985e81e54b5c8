// Log lines: kinds, suppression, cut, memory dump and the console copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugTest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Pair;

class DebugLine : public ::testing::Test {
protected:
    void TearDown() override { OSW_debugEnableConsole(0); }

    oswtest::LogCapture m_log;
};

TEST_F(DebugLine, LevelIsOnlyASwitch) {
    OSW_debugOut(-1, "hidden %d", 1);
    OSW_debugOut(0, "shown %d", 0);
    OSW_debugOut(1, "shown %d", 1);
    OSW_debugOut(0, nullptr);
    EXPECT_THAT(m_log.lines(),
                ElementsAre(Pair(OSW_DEBUG_KIND_OUT, "shown 0"), Pair(OSW_DEBUG_KIND_OUT, "shown 1")));
}

TEST_F(DebugLine, ErrorReportsNameFileAndLine) {
    int line = __LINE__ + 1;
    OSW_ERROR("could not connect to %s service", "vigilux");
    OSW_debugError("plain");
    EXPECT_THAT(m_log.lines(), ElementsAre(Pair(OSW_DEBUG_KIND_ERROR,
                                                "ERROR: OSW_debugLineTest.cpp:" + std::to_string(line) +
                                                    ": could not connect to vigilux service"),
                                           Pair(OSW_DEBUG_KIND_ERROR, "plain")));
}

TEST_F(DebugLine, TextArgumentStaysOnOneLine) {
    OSW_debugOut(0, "got [%s]", "two\nlines\x01");
    EXPECT_THAT(m_log.texts(), ElementsAre("got [two\\nlines\\x01]"));
}

TEST_F(DebugLine, LongLineIsCutTo510CharactersPlusLineFeed) {
    std::string text(600, 'y');
    OSW_debugEnableConsole(1);
    ::testing::internal::CaptureStdout();
    OSW_debugOut(0, "%s", text.c_str());
    std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(m_log.texts().size(), 1u);
    EXPECT_EQ(m_log.texts()[0], std::string(510, 'y'));
    EXPECT_EQ(console.substr(console.size() - 512), ' ' + std::string(510, 'y') + '\n');
}

TEST_F(DebugLine, MemDumpOfTwentyBytes) {
    uint8_t data[20];
    for (int i = 0; i < 20; ++i) {
        data[i] = static_cast<uint8_t>(i * 17);
    }
    OSW_debugMemDump(-1, data, sizeof(data));
    EXPECT_TRUE(m_log.lines().empty());
    OSW_debugMemDump(0, data, sizeof(data));
    char first[32];
    char second[32];
    OSW_debugFormat(first, sizeof(first), "[%p]: ", static_cast<void*>(data));
    OSW_debugFormat(second, sizeof(second), "[%p]: ", static_cast<void*>(data + 16));
    EXPECT_THAT(m_log.lines(),
                ElementsAre(Pair(OSW_DEBUG_KIND_OUT,
                                 std::string(first) + "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"),
                            Pair(OSW_DEBUG_KIND_OUT, std::string(second) + "10 21 32 43 ")));
}

TEST(DebugConsole, TimeStamp) {
    struct {
        unsigned long long ms;
        const char* text;
    } const cases[] = {
        {5123, "  0:00:05:123"},
        {3600000ULL + 61001, "  1:01:01:001"},
        {100ULL * 3600000 + 59 * 60000 + 59999, "100:59:59:999"},
        {1000ULL * 3600000, "1000:00:00:000"},
    };
    for (const auto& c : cases) {
        char stamp[32];
        OSW_debugConsoleStamp(stamp, sizeof(stamp), c.ms);
        EXPECT_STREQ(stamp, c.text);
    }
}

TEST(DebugConsole, LinesGoToTheKindsStream) {
    oswtest::LogCapture log;
    OSW_debugInit(1, "TST", "/usr/bin/marlend");
    ::testing::internal::CaptureStdout();
    OSW_debugOut(0, "HuAdapter::%s() ready", "start");
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStderr();
    OSW_debugError("broken");
    std::string err = ::testing::internal::GetCapturedStderr();
    OSW_debugEnableConsole(0);
    ::testing::internal::CaptureStdout();
    OSW_debugOut(0, "quiet");
    std::string quiet = ::testing::internal::GetCapturedStdout();
    OSW_debugDeinit();

    EXPECT_THAT(out, MatchesRegex("\\[ *[0-9]+:[0-9][0-9]:[0-9][0-9]:[0-9][0-9][0-9]\\] /usr/bin/marlend>\t "
                                  "HuAdapter::start\\(\\) ready\n"));
    EXPECT_THAT(err, MatchesRegex("\\[.*\\] /usr/bin/marlend>\t broken\n"));
    EXPECT_EQ(quiet, "");
    EXPECT_TRUE(log.contains("quiet"));
}

}  // namespace
