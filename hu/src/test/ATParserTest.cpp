// The AT line parser: parameter splitting, line assembly across and within chunks, the line
// cap, and the log of secret parameters.
#include "hu/src/ATParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "hu/src/RdpCmdEvent.h"
#include "hu/src/RdpParser.h"
#include "hu/src/test/MemoryLink.h"

namespace {

using Elements = std::vector<std::string>;

struct SplitCase {
    std::string text;
    Elements elements;
};

TEST(ATParserTest, ParseCmdSplitsParameters) {
    // Empty fields between commas vanish, but an empty text or an empty quoted string gives one
    // empty element. A closing quote ends an element even without a comma, and a quote inside
    // unquoted text is kept. An unclosed quote still yields its text at the end, yet yields
    // nothing when a comma comes last.
    const SplitCase cases[] = {
        {"1,2", {"1", "2"}},
        {"1,,2", {"1", "2"}},
        {"1,", {"1"}},
        {"\"a,b\",5", {"a,b", "5"}},
        {"\"\"", {""}},
        {"", {""}},
        {"\"ab\"cd", {"ab", "cd"}},
        {"\"abc", {"abc"}},
        {"x\"", {}},
        {"\"abc,", {}},
        {" 1", {" 1"}},
        {"a\"b,c", {"a\"b", "c"}},
        {"\"a\",\"b\"", {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ATParser::parseCmd(c.text), c.elements) << "text [" << c.text << "]";
    }
}

class LineTest : public ::testing::Test {
protected:
    // The ids of every event the link's bytes give now.
    std::vector<int> events() {
        std::vector<int> ids;
        // Drains the parser until it returns null, so a case sees all events of its bytes and
        // leaves none to the next. The cast relies on RdpParser giving only RdpCmdEvent objects.
        while (auto event = parser.processCommand()) {
            ids.push_back(static_cast<RdpCmdEvent&>(*event).getEventId());
        }
        return ids;
    }

    // Declared before the parser, which is constructed from a reference to it and is destroyed
    // first.
    MemoryLink link;
    RdpParser parser{link};
};

struct LineCase {
    std::string bytes;
    std::vector<int> ids;
};

TEST_F(LineTest, LinesBecomeEventsOrNothing) {
    // All cases run through one parser, so each must end with a carriage return; a leftover would
    // be joined to the next case. Lines too short to be a command give no event, while unknown or
    // malformed ones give Error.
    const LineCase cases[] = {
        {"AT\r", {RdpCmdEvents::Test}},
        {"A\r", {}},
        {"\r", {}},
        {"at\r", {RdpCmdEvents::Error}},
        // A peer ending its lines with CR LF: the line feed starts the next line.
        {"AT\r\nAT\r", {RdpCmdEvents::Test, RdpCmdEvents::Error}},
        {"AT+CSCS=?\rAT+CSCS?\rAT+CSCS=\"UTF-8\"\r",
         {RdpCmdEvents::ReportSupportedCharset, RdpCmdEvents::ReportSelectedCharset,
          RdpCmdEvents::SelectCharset}},
        {"AT+RDIA\rAT+RDIA?\r", {RdpCmdEvents::ReportDiagInfo, RdpCmdEvents::Error}},
        {"AT+RSET=1,2,?\r", {RdpCmdEvents::Error}},
        {"AT\rAT+RDLR\rAT+RING\r",
         {RdpCmdEvents::Test, RdpCmdEvents::DlRemoteDevList, RdpCmdEvents::PlayRecentlySetRingtone}},
    };
    for (const auto& c : cases) {
        link.rx = c.bytes;
        EXPECT_EQ(events(), c.ids) << "bytes [" << c.bytes << "]";
    }
}

TEST_F(LineTest, LineIsJoinedAcrossChunks) {
    link.rx = "AT+CS";
    EXPECT_TRUE(events().empty());
    link.rx = "CS?";
    EXPECT_TRUE(events().empty());
    // The carriage return completes "AT+CSCS?", and the "AT" behind it must wait for the next
    // chunk.
    link.rx = "\rAT";
    EXPECT_EQ(events(), std::vector<int>{RdpCmdEvents::ReportSelectedCharset});
    link.rx = "\r";
    EXPECT_EQ(events(), std::vector<int>{RdpCmdEvents::Test});
}

TEST_F(LineTest, ClearedLineIsNotContinued) {
    link.rx = "AT+RDL";
    EXPECT_TRUE(events().empty());
    // Without this the next bytes would complete "AT+RDLAT" instead of a plain "AT".
    parser.clearLine();
    link.rx = "AT\r";
    EXPECT_EQ(events(), std::vector<int>{RdpCmdEvents::Test});
}

TEST_F(LineTest, OverlongLineGivesOneErrorAndItsTailIsDropped) {
    // No carriage return has come yet: the error is due as soon as the cap is passed, not at the
    // end of the line.
    link.rx = std::string(ATParser::kMaxLineLength, 'X') + "AT+RDIA";
    EXPECT_EQ(events(), std::vector<int>{RdpCmdEvents::Error});
    // Everything up to the first carriage return still belongs to the overlong line, so its
    // "AT+RDIA" must not run and no second error may appear. Only the "AT" after it counts.
    link.rx = std::string(20000, 'Y') + "AT+RDIA\rAT\r";
    EXPECT_EQ(events(), std::vector<int>{RdpCmdEvents::Test});
    // A line of exactly the cap is still a line.
    link.rx = "AT+RCON=" + std::string(ATParser::kMaxLineLength - 8, ' ') + "\r";
    // The command and '=' take 8 characters and the blanks fill the rest, so the length equals the
    // cap.
    EXPECT_EQ(events(), std::vector<int>{RdpCmdEvents::Error});
    link.rx = "AT\r";
    EXPECT_EQ(events(), std::vector<int>{RdpCmdEvents::Test});
}

TEST_F(LineTest, SecretParametersAreNeverLogged) {
    oswtest::LogCapture log;
    link.rx =
        "AT+RPIN=\"271828\"\rAT+RPUK=\"31415926\",\"5358\"\rAT+RAUT=00:11:22:33:44:55,1,\"979323\"\r"
        "AT+RPUK=\"31415926\"?\r";
    // The last line is malformed and ends in Error, but its parameter must be hidden all the same.
    EXPECT_EQ(events(), (std::vector<int>{RdpCmdEvents::RemotePinEntry, RdpCmdEvents::RemotePukEntry,
                                          RdpCmdEvents::RemotelyAuthorize, RdpCmdEvents::Error}));
    for (const std::string secret : {"271828", "31415926", "5358", "979323"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
    // Shows that the lines were logged at all; otherwise the absence checks above would pass on an
    // empty log.
    EXPECT_TRUE(log.contains("AT+RPIN=<hidden>"));
}

// The command name is found whatever its case, the white space before it (a head unit that ends
// its lines with CR LF starts the next one with LF) and what follows it.
TEST_F(LineTest, SecretParametersAreHiddenInEveryFormOfTheLine) {
    // Each value occurs once in the table, so a value found in the log points to the form that
    // leaked it. The last two forms have no '=' after the name, which must not defeat the hiding.
    const std::vector<std::string> lines = {
        "at+rpin=4711",
        " AT+RPIN=4713",
        "\nAT+RPIN=4712",
        "\t \nAt+RpUk=\"4714\",\"4715\"",
        "aT+rAuT=00:11:22:33:44:55,1,\"4716\"",
        "AT+RPIN 4717",
        "AT+RPIN?4718",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // Created anew for each line, so "<hidden>" must come from this line and not from an
        // earlier one.
        oswtest::LogCapture log;
        link.rx = line + "\r";
        (void)events();
        EXPECT_TRUE(log.contains("<hidden>")) << line;
        for (int secret = 4711; secret <= 4718; ++secret) {
            EXPECT_FALSE(log.contains(std::to_string(secret))) << secret;
        }
    }
}

}  // namespace
