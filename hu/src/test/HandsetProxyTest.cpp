// The cradle link against a fake cradle on a real pty: frame bytes, counter, charging
// debounce, pairing words, the presence poll and the reports to the diagnostics.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "hu/src/HandsetFrame.h"
#include "hu/src/HandsetProxy.h"
#include "proxies/DiagnosticProxy.h"
#include "simulator/cradle/FakeCradle.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"
#include "util/event/Event.h"
#include "util/event/ParcelCollection.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

TEST(HandsetFrame, StampedFramesCarryCounterAndChecksum) {
    struct Case {
        const char* name;
        handset::PendingFrame frame;
        uint8_t counter;
        Bytes bytes;
    };
    // The counter sits in bits 4 and 5 of the first byte: 0x89 with counter 3 becomes 0x89 + 0x30
    // = 0xB9. Bytes 2 and 3 hold the checksum, high byte first; for the first case the sum is
    // 0x8900 and its complement 0x76FF.
    const std::vector<Case> cases = {
        {"presence, counter 0", handset::presenceRequestFrame(), 0, {0x89, 0x00, 0x76, 0xFF}},
        {"presence, counter 3", handset::presenceRequestFrame(), 3, {0xB9, 0x00, 0x46, 0xFF}},
        {"address",
         handset::bdAddressFrame("00:11:22:33:44:55"),
         0,
         {0x09, 0x00, 0x5D, 0x99, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
        {"pass code, least significant byte first",
         handset::passcodeFrame(0x01020304),
         1,
         {0x59, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}},
        {"charging on sends 0", handset::chargingFrame(true), 0, {0x8D, 0x00, 0x00, 0x00, 0x00}},
        {"charging off sends 1", handset::chargingFrame(false), 2, {0xAD, 0x00, 0x00, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        Bytes expected = c.bytes;
        Bytes got = handset::stamp(c.frame, c.counter);
        // Two zero checksum bytes in a case mean that the value is worked out here. Charging off
        // with counter 2 sums 0xAD00 and 0x0100, the odd last byte counting as a high one, to
        // 0xAE00, so 0x51FF is expected.
        if (expected[2] == 0 && expected[3] == 0) {
            // Checksum worked out here: the one's complement sum of a correct frame is all ones.
            Bytes zeroed = got;
            zeroed[2] = zeroed[3] = 0;
            const uint16_t sum = handset::checksum(zeroed.data(), zeroed.size());
            expected[2] = static_cast<uint8_t>(sum >> 8);
            expected[3] = static_cast<uint8_t>(sum);
            EXPECT_EQ(handset::checksum(got.data(), got.size()), 0) << c.name;
        }
        EXPECT_EQ(got, expected) << c.name;
    }
    EXPECT_EQ(handset::checksum(nullptr, 0), 0xFFFF);
    // RFC 1071's worked example: the sum of 0001 f203 f4f5 f6f7 folds to ddf2.
    const Bytes rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The ~ works on an int here, so the cast is needed to keep the low 16 bits, 0x220D, before
    // the comparison.
    EXPECT_EQ(handset::checksum(rfc.data(), rfc.size()), static_cast<uint16_t>(~0xddf2));
    // An odd last byte is the high byte of a word.
    const Bytes odd = {0x12};
    EXPECT_EQ(handset::checksum(odd.data(), odd.size()), static_cast<uint16_t>(~0x1200));
}

TEST(HandsetFrame, WordsOfCompleteLinesOnlyAndBounded) {
    handset::LineReader reader;
    // No newline yet, so the half word is held back and joined with the start of the next feed.
    EXPECT_TRUE(reader.feed("BTHF:PRE", 8).empty());
    const std::string rest = "SENT xBTHF:PAIRINGx\n tail";
    EXPECT_EQ(reader.feed(rest.data(), rest.size()),
              (std::vector<std::string>{"BTHF:PRESENT", "xBTHF:PAIRINGx"}));
    EXPECT_EQ(handset::classify("xBTHF:PAIRINGx"), handset::Word::pairing);
    EXPECT_EQ(handset::classify("--BTHF:PRESENT--"), handset::Word::present);
    EXPECT_EQ(handset::classify("BTHF:PRES"), handset::Word::none);
    // A line longer than the bound with no newline: the reader gives no words and counts what it
    // throws away.
    const std::string flood(3 * handset::LineReader::maxPending, 'x');
    EXPECT_TRUE(reader.feed(flood.data(), flood.size()).empty());
    EXPECT_GT(reader.dropped(), 0u);
    // Looks at back() because the newline may first end the flooded line and give what was kept of
    // it; the line after it has to come through whole.
    EXPECT_EQ(reader.feed("\nBTHF:PRESENT\n", 14).back(), "BTHF:PRESENT");
}

class CountingListener : public HandsetProxy::Listener {
public:
    bool onBthPairingRequest() override {
        ++calls;
        return true;
    }
    int calls = 0;
};

class HandsetProxyTest : public ::testing::Test {
protected:
    // The order matters: the enable file and the cradle's port have to exist before the proxy
    // opens the port and switches the control line on.
    void SetUp() override {
        const std::string enable = testkit::prepare(HandsetProxy::enablePath);
        std::ofstream(enable) << "0";
        ASSERT_TRUE(diagnosticProxy.open());
        cradle = std::make_unique<simcradle::FakeCradle>(HandsetProxy::portPath);
        proxy = std::make_unique<HandsetProxy>(io, diagnosticProxy);
        proxy->setListener(&listener);
        ASSERT_TRUE(proxy->serialInit());
        proxy->controlLineEnable();
    }
    void TearDown() override {
        proxy.reset();
        cradle.reset();
    }
    // Drives io, on which the proxy runs, until pred holds; false means that the time ran out,
    // which some tests ask for to show that nothing more happens.
    template <class Pred>
    bool runUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
        return testkit::runUntil(io, pred, timeout);
    }
    std::vector<uint8_t> headers() const {
        std::vector<uint8_t> out;
        for (const auto& f : cradle->frames()) {
            out.push_back(f[0]);
        }
        return out;
    }
    // Lists the keys that were reported true, in the order of the reports; a key that is missing
    // or false is passed over, and one report can give both.
    std::vector<std::string> bthfReports() const {
        std::vector<std::string> keys;
        for (const auto& call : diagnostic.calls("updateBthfStatus")) {
            const auto status = call.arg<util::ParcelCollection>();
            for (const char* key : {"ctrlLineActivated", "bthInCradle"}) {
                if (status.contains(key) && status.get<bool>(key)) {
                    keys.push_back(key);
                }
            }
        }
        return keys;
    }

    // Members are destroyed from the last to the first, so proxy goes before the listener,
    // diagnosticProxy and io it was given.
    testkit::LoopThread peers;
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    tarn::armi::IoService io;
    DiagnosticProxy diagnosticProxy{io, "Diagnostic"};
    CountingListener listener;
    std::unique_ptr<simcradle::FakeCradle> cradle;
    std::unique_ptr<HandsetProxy> proxy;
};

TEST_F(HandsetProxyTest, ControlLineSwitchedOnAndReported) {
    std::ifstream enable(testkit::prepare(HandsetProxy::enablePath));
    std::string content;
    enable >> content;
    EXPECT_EQ(content, "1");
    ASSERT_TRUE(runUntil([&] { return diagnostic.count("updateBthfStatus") >= 1; }));
    EXPECT_EQ(bthfReports(), std::vector<std::string>{"ctrlLineActivated"});
}

TEST_F(HandsetProxyTest, QueuedFramesKeepTheirBytesAndCountOnAfterTheWrap) {
    // Sent back to back: each queued frame gets its own counter when it starts writing.
    for (int i = 0; i < 5; ++i) {
        proxy->sendPresenceRequest();
    }
    proxy->sendBdAdress("00:11:22:33:44:55");
    proxy->sendBtPasscode(8147);
    ASSERT_TRUE(runUntil([&] { return cradle->frames().size() >= 7; }));
    // The counter runs 0, 1, 2, 3 and back to 0 over the five presence frames, then gives 1 to the
    // address (0x09 + 0x10 = 0x19) and 2 to the pass code (0x49 + 0x20 = 0x69).
    EXPECT_EQ(headers(), (std::vector<uint8_t>{0x89, 0x99, 0xA9, 0xB9, 0x89, 0x19, 0x69}));
    EXPECT_EQ(cradle->frames()[0], (Bytes{0x89, 0x00, 0x76, 0xFF}));
    EXPECT_EQ(cradle->frames()[6], handset::stamp(handset::passcodeFrame(8147), 2));
    EXPECT_EQ(cradle->badFrames(), 0u);
}

TEST_F(HandsetProxyTest, ChargingWithin200msSendsOnlyTheLastState) {
    proxy->sendCharging(true);
    proxy->sendCharging(false);
    ASSERT_TRUE(runUntil([&] { return cradle->frames().size() >= 1; }));
    proxy->sendPresenceRequest();  // a marker: nothing else came before it
    ASSERT_TRUE(runUntil([&] { return cradle->frames().size() >= 2; }));
    const auto frames = cradle->frames();
    // Counter 0 here and 1 in the marker (0x89 + 0x10) show that the charging on state took no
    // frame of its own.
    EXPECT_EQ(frames[0], handset::stamp(handset::chargingFrame(false), 0));
    EXPECT_EQ(frames[1][0], 0x99);
}

TEST_F(HandsetProxyTest, EachPairingWordGivesOneDelayedNotification) {
    cradle->send("BTHF:PAIRING\n");
    ASSERT_TRUE(runUntil([&] { return listener.calls == 1; }));
    // Two words in a row: the second cuts the first's wait short, then waits its own.
    cradle->send("BTHF:PAIRING\nBTHF:PAIRING\n");
    ASSERT_TRUE(runUntil([&] { return listener.calls == 3; }));
    // The total is one call from the first word and two from the pair; a further 400 ms without a
    // fourth shows that no word is notified twice.
    EXPECT_FALSE(runUntil([&] { return listener.calls > 3; }, 400ms));
}

TEST_F(HandsetProxyTest, PresenceQueryAnswers) {
    struct Case {
        const char* name;
        unsigned answerFrom;
        bool expected;
        std::size_t requests;
    };
    // With no answer the query sends ten requests and gives false after the tenth period.
    const std::vector<Case> cases = {
        {"present after the third request", 3, true, 3},
        {"silent cradle", 0, false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are rebuilt for each case, so frames() counts this case's requests alone.
        cradle.reset();
        proxy.reset();
        cradle = std::make_unique<simcradle::FakeCradle>(HandsetProxy::portPath);
        proxy = std::make_unique<HandsetProxy>(io, diagnosticProxy);
        ASSERT_TRUE(proxy->serialInit());
        proxy->controlLineEnable();
        cradle->answerPresenceFrom(c.answerFrom);
        std::vector<bool> answers;
        const auto begin = std::chrono::steady_clock::now();
        // The return value tells whether a query was already running: false for the one that
        // starts it, true for the one that joins it.
        EXPECT_FALSE(proxy->getHeadsetPresence([&](bool present) { answers.push_back(present); }));
        // A second query during the first is answered with its result.
        EXPECT_TRUE(proxy->getHeadsetPresence([&](bool present) { answers.push_back(present); }));
        ASSERT_TRUE(runUntil([&] { return answers.size() == 2; }, 20s));
        EXPECT_EQ(answers, (std::vector<bool>{c.expected, c.expected}));
        // Both callers share one round of requests, so the count does not double.
        EXPECT_EQ(cradle->frames().size(), c.requests);
        if (!c.expected) {
            // The lower bound shows that the periods were waited out and the ten requests did not
            // go out in a burst.
            EXPECT_GE(std::chrono::steady_clock::now() - begin, 4900ms);
        }
    }
    ASSERT_TRUE(runUntil([&] {
        const auto keys = bthfReports();
        return std::count(keys.begin(), keys.end(), "bthInCradle") >= 1;
    }));
}

TEST_F(HandsetProxyTest, GarbageFromTheCradleDoesNotStopTheLink) {
    // The space ends the \xff escape, which would otherwise take in the B as a hex digit, and
    // parts the garbage from the word.
    cradle->send(std::string(2000, 'z') + "\n\x01\x02\xff BTHF:PAIRING\n");
    ASSERT_TRUE(runUntil([&] { return listener.calls == 1; }));
}

TEST_F(HandsetProxyTest, AClosedPortHoldsTheRetriedFrameAndTheNewestOnly) {
    ASSERT_TRUE(proxy->serialClose());
    oswtest::LogCapture log;
    for (int i = 0; i < 50; ++i) {
        proxy->sendPresenceRequest();
        // At most the frame being retried and the newest one wait; a further frame replaces the
        // waiting one, as the address does below.
        EXPECT_LE(proxy->queuedFrames(), 2u);
    }
    proxy->sendBdAdress("00:11:22:33:44:55");
    EXPECT_EQ(proxy->queuedFrames(), 2u);
    EXPECT_TRUE(runUntil([&] { return log.contains("serial port write"); }));
    EXPECT_TRUE(log.contains("port closed - waiting frame dropped"));
    EXPECT_TRUE(cradle->frames().empty());
}

TEST_F(HandsetProxyTest, WithoutPortReadingStopsAndQueriesStillAnswer) {
    ASSERT_TRUE(proxy->serialClose());
    std::vector<bool> answers;
    proxy->getHeadsetPresence([&](bool present) { answers.push_back(present); });
    // The query ends on its own periods, not on a write that works, so it needs the long timeout
    // here too.
    ASSERT_TRUE(runUntil([&] { return !answers.empty(); }, 20s));
    EXPECT_FALSE(answers[0]);
    cradle->send("BTHF:PRESENT\n");
    EXPECT_FALSE(runUntil([&] { return listener.calls > 0; }, 200ms));
}

}  // namespace
