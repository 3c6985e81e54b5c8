// Engine with ticks driven by hand over an in-memory port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_parser.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/test/AtScript.h"
#include "nad/gsmlib/test/MemPort.h"

using gsmtest::MemPort;
using gsmtest::ticks;

namespace {

// Steps the AT engine by hand and checks queueing, timeouts, line assembly, prompts, timers, log
// masking and the parser. A test queues a command, puts module text into mem.toEngine, runs ticks,
// then compares mem.written with what the port should have received. Handlers built on record
// append to g_events, so a list normally starts with the sent event, followed by lines and the
// final result. These lists and g_lineResult are globals that outlive a fixture, so they have to
// be reset before use.
struct Event {
    uint32_t state;
    int cme;
    std::string line;
};
std::vector<Event> g_events;
// What record answers for a received line: 2 finishes with the line, 1 keeps it so that the next
// line is appended to it.
int32_t g_lineResult = 2;

// Reads io->CurrentCmd without a check, so it may run only while a command is current. The engine
// sets that pointer to null once the command has ended.
int32_t record(io_data_t* io) {
    g_events.push_back({io->CurrentCmd->state, io->cme, io->buffer});
    return io->CurrentCmd->state == CMD_LINE ? g_lineResult : 0;
}

std::vector<std::string> g_log;
void logHook(const char* text) {
    g_log.emplace_back(text);
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        g_lineResult = 2;
        InitAtEngine();
        io = gsmtest::attachMemPort(mem);
        ASSERT_NE(io, nullptr);
    }
    // The interface goes before the engine that serves it. The log pointer is cleared because the
    // password test points it at its own handle, and later tests must not log through it.
    void TearDown() override {
        eng_DestroyIOInterface("/dev/ttyMEM");
        DeinitAtEngine();
        __aphgsm = nullptr;
    }
    // Ticks until something was written (at most n); returns the ticks used.
    int ticksUntilWritten(int n) {
        // Needs mem.written to be empty on entry. Text left from an earlier command would end the
        // loop at the first tick and return 1.
        for (int i = 1; i <= n; ++i) {
            ticks(1);
            if (!mem.written.empty()) {
                return i;
            }
        }
        return -1;
    }
    MemPort mem;
    io_data_t* io = nullptr;
};

// Ids share the return value with the refusals: 0 for a full queue, -1 for a queue number that
// does not exist, -2 for a duplicate. That is why a valid id has to be at least 1.
TEST_F(EngineTest, IdsStartAtOneAndAreUniqueAcrossInterfaces) {
    MemPort other;
    io_data_t* io2 = gsmtest::attachMemPort(other, "/dev/ttyMEM2");
    int32_t a = gsm_SendAtCommand(io, "AT\r\n", 1000, 0, nullptr, nullptr);
    int32_t b = gsm_SendAtCommand(io2, "AT\r\n", 1000, 0, nullptr, nullptr);
    EXPECT_GE(a, 1);
    EXPECT_NE(a, b);
    EXPECT_EQ(gsm_SendAtCommand(io, "AT\r\n", 1000, 2, nullptr, nullptr), -1);
    eng_DestroyIOInterface("/dev/ttyMEM2");
}

TEST_F(EngineTest, QueueHoldsThirtyTwoAlsoAfterIndexesWrapped) {
    static const char cmd[] = "AT\r\n";
    // Move the indexes near the wrap point: push and drop 250 commands.
    for (int i = 0; i < 250; ++i) {
        ASSERT_GT(gsm_SendAtCommand(io, cmd, 1000, 1, nullptr, nullptr), 0);
        eng_ClearOutputCmdQueues();
    }
    // With 250 pushes already behind them, these 32 carry the indexes to 282 pushes in total, so
    // the full check is made across the wrap.
    for (int i = 0; i < 32; ++i) {
        ASSERT_GT(gsm_SendAtCommand(io, cmd, 1000, 1, nullptr, nullptr), 0) << i;
    }
    EXPECT_EQ(gsm_SendAtCommand(io, cmd, 1000, 1, nullptr, nullptr), 0);
    // The queue is still full here, yet the result is -2 and not 0: the search for an equal
    // command takes precedence over the check for space.
    EXPECT_EQ(gsm_SendAtCommandIfNotQueued(io, cmd, 1000, 1, nullptr, nullptr), -2);
}

TEST_F(EngineTest, QueueZeroGoesFirstAndGuardTicksSeparateCommands) {
    gsm_SendAtCommand(io, "AT+LOW\r\n", 1000, 1, record, nullptr);
    gsm_SendAtCommand(io, "AT+HIGH\r\n", 1000, 0, record, nullptr);
    ticks(1);
    EXPECT_EQ(mem.written, "AT+HIGH\r\n");
    mem.written.clear();
    mem.toEngine = "\r\nOK\r\n";
    ticks(1);
    // The first event is the report that AT+HIGH was sent, the second its OK. AT+LOW has no event
    // yet because it has not left the queue.
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[1].state, CMD_OK);
    // Guard of six ticks, counted from the tick that read the OK.
    EXPECT_EQ(ticksUntilWritten(10), 5);
    EXPECT_EQ(mem.written, "AT+LOW\r\n");
}

// The expected count is ms / 20 - 1, but at least 1, and includes the tick that sends the command.
// So 100 ms gives 5 - 1 = 4 and 1000 ms gives 49, while 20 ms and 0 ms would give 0 and -1 and are
// raised to 1.
TEST_F(EngineTest, TimeoutsFireAtMsOverTwentyMinusOneTicksAndNeverNever) {
    struct Case {
        uint32_t ms;
        int ticks;
    } cases[] = {{100, 4}, {1000, 49}, {40, 1}, {20, 1}, {0, 1}};
    for (const auto& c : cases) {
        g_events.clear();
        mem.written.clear();
        gsm_SendAtCommand(io, "AT\r\n", c.ms, 0, record, nullptr);
        int n = 0;
        while (n < 100) {
            ticks(1);
            ++n;
            if (!g_events.empty() && g_events.back().state == CMD_TIMEOUT) {
                break;
            }
        }
        EXPECT_EQ(n, c.ticks) << c.ms;
        EXPECT_EQ(g_events.back().cme, -2);
        // Lets the guard time after the timeout run out. Otherwise the next command would leave
        // late and its tick count would be too high.
        ticks(7);
    }
    // The counter is not reset between the cases, so five timeouts in a row add up to 5.
    EXPECT_EQ(io->tmoCount, 5u);
}

// A code of -1 means that no error of that kind was reported. A plain ERROR carries no number and
// sets both codes to 100, while +CME and +CMS each set their own and leave the other at -1.
TEST_F(EngineTest, FinalResultsSetStateAndCodes) {
    struct Case {
        const char* answer;
        uint32_t state;
        int cme;
        int cms;
    } cases[] = {
        {"\r\nOK\r\n", CMD_OK, -1, -1},
        {"\r\nERROR\r\n", CMD_ERROR, 100, 100},
        {"\r\n+CME ERROR: 10\r\n", CMD_ERROR, 10, -1},
        {"\r\n+CMS ERROR: 500\r\n", CMD_ERROR, -1, 500},
    };
    for (const auto& c : cases) {
        g_events.clear();
        gsm_SendAtCommand(io, "AT\r\n", 1000, 0, record, nullptr);
        // Seven ticks cover the guard left by the previous answer, so the command is out before
        // its answer is supplied, and stay far below the 49 ticks of the timeout.
        ticks(7);
        mem.toEngine = c.answer;
        ticks(1);
        ASSERT_FALSE(g_events.empty());
        EXPECT_EQ(g_events.back().state, c.state) << c.answer;
        EXPECT_EQ(g_events.back().cme, c.cme) << c.answer;
        EXPECT_EQ(io->cms, c.cms) << c.answer;
        EXPECT_EQ(io->CurrentCmd, nullptr);
    }
}

TEST_F(EngineTest, LinesSplitAcrossReadsPromptJoinsAndBareLineEndsAreDropped) {
    mem.readChunk = 3;
    g_lineResult = 2;
    gsm_SendAtCommand(io, "AT+CMGS=5\r\n", 5000, 0, record, nullptr);
    ticks(1);
    // These 14 bytes need five reads of at most three bytes, so the line is cut several times. The
    // two bare line ends in front must not produce events of their own.
    mem.toEngine = "\r\n\r\n+INFO: 1\r\n";
    ticks(10);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[1].line, "+INFO: 1\r\n");
    mem.readChunk = 512;
    mem.toEngine = "\r\n> ";
    ticks(1);
    // A bare CR LF followed by the prompt reaches the handler as one line.
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[2].line, "\r\n> ");
}

// Calls record after eng_SendData, which needs the command to be still current, so this handler
// suits only a port that accepts the data.
int32_t sendPduOnPrompt(io_data_t* io) {
    if (io->CurrentCmd->state == CMD_LINE && std::string(io->buffer).find("> ") != std::string::npos) {
        eng_SendData(io, "0011\x1a", 1000, record);
    }
    return record(io);
}

// The prompt is answered whatever the module's write boundaries are.
TEST_F(EngineTest, PromptIsRecognisedAcrossReadBoundaries) {
    const std::vector<std::vector<std::string>> splits = {
        {"\r\n> "}, {"\r\n", "> "}, {"\r\n>", " "}, {"\r", "\n", ">", " "}, {"\r\n", ">", " "}, {"> "},
    };
    for (const auto& split : splits) {
        gsm_SendAtCommand(io, "AT+CMGS=1\r\n", 2000, 0, sendPduOnPrompt, nullptr);
        std::vector<gsmtest::Exchange> script = {{"AT+CMGS=1\r\n", split},
                                                 {"0011\x1a", {"\r\n+CMGS: 7\r\n\r\nOK\r\n"}}};
        EXPECT_EQ(gsmtest::playScript(mem, script), "") << split.size();
        EXPECT_EQ(g_events.back().state, CMD_OK);
        // The next round starts with a fresh command, which would be held back if the guard after
        // this OK had not passed.
        ticks(GSM_GUARD_TICKS);
    }
    // Without a command waiting for it, "> " stays an unterminated line.
    gsm_SendAtCommand(io, "AT+CMGR=1\r\n", 2000, 0, sendPduOnPrompt, nullptr);
    EXPECT_EQ(gsmtest::playScript(mem, {{"AT+CMGR=1\r\n", {"> ", ""}}}), "");
    EXPECT_EQ(mem.written, "");
    // The sent report is still the last event, so the handler was not called with the unfinished
    // text and had no chance to send its data.
    EXPECT_EQ(g_events.back().state, CMD_SENT);
}

// Sends the data on the prompt; the command may have ended when eng_SendData returns.
int32_t dataOnPrompt(io_data_t* io) {
    if (io->CurrentCmd->state == CMD_LINE && std::string(io->buffer).find("> ") != std::string::npos) {
        // If the write is refused, the command ends inside this call and io->CurrentCmd becomes
        // null. The handler therefore returns at once and does not go on to record, which would
        // read through that pointer.
        eng_SendData(io, "0011\x1a", 1000, record);
        return PRS_CONSUMED;
    }
    return record(io);
}

// A command or its data that does not leave is answered with an error at once, never as sent, and
// counts toward the restart as a command the module never answered.
TEST_F(EngineTest, WhatCannotBeWrittenEndsWithAnErrorAtOnce) {
    const struct {
        const char* what;
        const char* cmd;
        std::string promptAnswer;
    } cases[] = {{"command", "AT+X\r\n", ""}, {"data after the prompt", "AT+CMGS=1\r\n", "\r\n> "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_events.clear();
        io->tmoCount = 0;
        // In the command case the port refuses from the first tick. In the data case the command
        // must get out first, so refusal starts only before the tick that delivers the prompt.
        mem.refuseWrites = c.promptAnswer.empty();
        gsm_SendAtCommand(io, c.cmd, 5000, 0, dataOnPrompt, nullptr);
        ticks(1);
        mem.refuseWrites = true;
        mem.toEngine = c.promptAnswer;
        ticks(1);
        ASSERT_FALSE(g_events.empty());
        EXPECT_EQ(g_events.back().state, CMD_ERROR);
        // The code is the same 100 that a plain ERROR gives. The timeout of 5000 ms is 249 ticks
        // away, so it cannot be what ended the command after two.
        EXPECT_EQ(g_events.back().cme, 100);
        EXPECT_EQ(io->CurrentCmd, nullptr);
        EXPECT_EQ(io->tmoCount, 1u);
        // Only the command whose data did not leave was reported sent.
        EXPECT_EQ(g_events.front().state, c.promptAnswer.empty() ? CMD_ERROR : CMD_SENT);
        mem.refuseWrites = false;
        mem.written.clear();
        ticks(GSM_GUARD_TICKS);
    }
}

TEST_F(EngineTest, JoinAndKeepResultsAppendTheNextLine) {
    gsm_SendAtCommand(io, "AT+X\r\n", 5000, 0, record, nullptr);
    ticks(1);
    g_lineResult = 1;
    mem.toEngine = "+A: 1\r\n";
    ticks(1);
    g_lineResult = 2;
    mem.toEngine = "+B: 2\r\n";
    ticks(1);
    ASSERT_EQ(g_events.size(), 3u);
    // The kept line loses its LF but not its CR before the next one is appended, so the handler
    // sees both lines in one buffer with a single CR between them.
    EXPECT_EQ(g_events[2].line, "+A: 1\r+B: 2\r\n");
}

TEST_F(EngineTest, OverlongLineIsDiscardedWithoutOverflow) {
    gsm_SendAtCommand(io, "AT\r\n", 5000, 0, record, nullptr);
    ticks(1);
    mem.toEngine = std::string(600, 'X');
    ticks(2);
    // The only event is the sent report: 600 characters without a line end are never handed over,
    // not even in part.
    EXPECT_EQ(g_events.size(), 1u);
    // A line that fills the buffer up to the prompt also stays bounded.
    mem.toEngine = std::string(505, 'Y') + "\r\n> " + std::string(10, 'Z');
    ticks(1);
    mem.toEngine = "\r\nOK\r\n";
    ticks(2);
    EXPECT_EQ(g_events.back().state, CMD_OK);
}

// AT+EMPTY is not written to the port but occupies the interface like a real command. Its 200 ms
// make 200 / 20 - 1 = 9 ticks, and its end counts as a timeout.
TEST_F(EngineTest, EmptyPauseKeepsInterfaceSilentUntilItsTimeout) {
    gsm_SendAtCommand(io, "AT+EMPTY=200\r\n", 200, 0, record, nullptr);
    gsm_SendAtCommand(io, "AT\r\n", 1000, 0, nullptr, nullptr);
    ticks(9);
    EXPECT_TRUE(mem.written.empty());
    EXPECT_EQ(g_events.back().state, CMD_TIMEOUT);
    EXPECT_EQ(io->tmoCount, 1u);
    // After a timeout the waiting command leaves on the sixth tick, one later than after an OK,
    // where the tick that read the answer already counts.
    EXPECT_EQ(ticksUntilWritten(10), 6);
}

void stopSelf();
void stopSelf() {
    eng_StopTimer(stopSelf);
}
int g_runs = 0;
void countingTimer() {
    ++g_runs;
}
void stopOther() {
    eng_StopTimer(countingTimer);
}

// Removing entries from within a callback must not break the walk over the timer list.
// countingTimer is started first, yet must not run once in three ticks, so stopOther, started
// last, has to get its turn before it.
TEST_F(EngineTest, TimersMayStopThemselvesOrOthersDuringTheWalk) {
    g_runs = 0;
    ASSERT_EQ(eng_StartPeriodicTimer(20, countingTimer), 0);
    ASSERT_EQ(eng_StartSingleTimer(20, stopSelf), 0);
    ASSERT_EQ(eng_StartPeriodicTimer(20, stopOther), 0);
    ticks(3);
    EXPECT_EQ(g_runs, 0);
    EXPECT_TRUE(IsListCircular(&eng_GetEngineInstance()->servlist));
}

// Uses no fixture, so the engine is down at the start. The timer accepted in between is still
// registered when the engine is shut down.
TEST(EngineLifeTest, TimersRefuseWhileTheEngineIsStopped) {
    EXPECT_EQ(eng_StartSingleTimer(100, countingTimer), -1);
    InitAtEngine();
    EXPECT_EQ(eng_StartSingleTimer(100, countingTimer), 0);
    DeinitAtEngine();
    EXPECT_EQ(eng_StartSingleTimer(100, countingTimer), -1);
}

TEST_F(EngineTest, PasswordsAreMaskedInTheCommandLog) {
    static gsm_log_t handle;
    __aphgsm = gsm_extinit_logs(&handle, GSM_LOG_ATPRS, 0xFFFF, "gsm", "", 0);
    extset_debug_hook(__aphgsm, logHook);
    g_log.clear();
    gsm_SendAtCommand(io, "AT+CPIN=\"4711\"\r\n", 1000, 0, nullptr, nullptr);
    ticks(1);
    EXPECT_EQ(mem.written, "AT+CPIN=\"4711\"\r\n");
    bool logged = false;
    for (const auto& line : g_log) {
        // The digits may appear in no log line at all, while the port has to receive them
        // unchanged. The flag makes sure that the masked command was really logged, as an empty
        // log would pass this check too.
        EXPECT_EQ(line.find("4711"), std::string::npos) << line;
        logged = logged || line.find("AT+CPIN=\"****\"") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(ParserTest, HeadersHandlersAndDefaults) {
    at_prs_t* prs = gsm_ParserInit(6);
    EXPECT_EQ(gsm_RegisterHeader(prs, "TOOLONGHDR", IGNORE_respRoutine), 0);
    EXPECT_EQ(prs->count, 0);
    gsm_RegisterHeader(prs, "+CIEV:", IGNORE_respRoutine);
    gsm_RegisterHeader(prs, "+CIEV:", LINE_respRoutine);
    gsm_RegisterHeader(prs, "+CIEV:", IGNORE_respRoutine);
    gsm_RegisterHeader(prs, "+CIEV:", LINE_respRoutine);
    // Repeated handlers are not merged: four registrations of two handlers leave three entries,
    // and the fourth is not added. Unregistering then removes one copy of the handler, not both,
    // and the header keeps its slot.
    EXPECT_EQ(prs->slots[0].count, 3);
    gsm_UnregisterHeader(prs, "+CIEV:", IGNORE_respRoutine);
    EXPECT_EQ(prs->count, 1);
    EXPECT_EQ(prs->slots[0].count, 2);
    EXPECT_EQ(gsm_UnregisterHeader(prs, "+NONE:", IGNORE_respRoutine), -1);
    io_data_t io{};
    std::snprintf(io.buffer, sizeof(io.buffer), "+UNKN: 1\r\n");
    EXPECT_EQ(gsm_CommandParse(prs, &io), 2);
    std::snprintf(io.buffer, sizeof(io.buffer), "X");
    // Text without a line end gives 0, whereas a complete line with an unknown header gives 2, the
    // same value with which a handler finishes a line.
    EXPECT_EQ(gsm_CommandParse(prs, &io), 0);
    EXPECT_EQ(gsm_ParserDeinit(prs), 0);
}

}  // namespace
