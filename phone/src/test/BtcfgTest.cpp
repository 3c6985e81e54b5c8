// The CSR bring-up against the fake BCSP chip on a pty, and its PS-key file handling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "phone/src/btcfg.h"
#include "phone/src/test/CsrBringUpFiles.h"
#include "simulator/controllers/FakeCsr.h"
#include "util/SysPath.h"
#include "util/tarn_time.h"

// The kit's reset, as the radio hooks start it.
static int g_resets = 0;
// Takes the place of the kit's function at link time; the radio test counts the calls and expects
// this return value back from RADIO_Init.
extern "C" uint8_t HCI_Reset(void) {
    ++g_resets;
    return 2;
}

namespace {

using controllers::FakeCsr;
using Words = std::vector<uint16_t>;

// Counts log entries that contain the text; an entry holding it twice counts once.
long lines(const oswtest::LogCapture& log, const std::string& part) {
    auto texts = log.texts();
    return std::count_if(texts.begin(), texts.end(),
                         [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// Bring-up attempts, one port opening each (a slow chip may see several SYNCs per attempt).
long attempts(const oswtest::LogCapture& log) {
    return lines(log, "Open UART port");
}

// The members are public because the lambdas in the failure table reach them through a BtcfgTest
// reference, which protected access would not allow.
class BtcfgTest : public ::testing::Test {
public:
    void SetUp() override {
        // SetUp also runs between the rows of the failure table, on the same chip, so a silence
        // set by an earlier row has to be lifted here.
        m_chip.setNoConfResp(false);
        ASSERT_TRUE(phonetest::prepareCsrBringUp(m_chip));
    }
    void writeBoard(const std::string& text) { phonetest::writeCsrFile(phonetest::kCsrBoard, text); }
    // The step must match whole, unlike the partial match in lines().
    long count(const std::string& step) const {
        auto s = m_chip.steps();
        return std::count(s.begin(), s.end(), step);
    }

    FakeCsr m_chip;
};

TEST_F(BtcfgTest, BringsTheChipUpInOrder) {
    BtChipConfig cfg{};
    ASSERT_EQ(csr_bringUp(&cfg), 0);
    // The revision is read (HCI 1001) before the PS keys because the patch file is named after it,
    // here 0x1a2b.psr. RESET comes last, after the keys are written.
    EXPECT_EQ(m_chip.steps(),
              (std::vector<std::string>{"SYNC", "CONF", "HCI 1001", "PS 01F9", "PS 01EA", "PS 0212",
                                        "PS 01C0", "PS 0001", "PS 01F6", "PS 0246", "RESET"}));
    auto keys = m_chip.psKeys();
    EXPECT_EQ(keys[0x01EA], (Words{0x000E, 0x1000}));  // 921600, high word first
    EXPECT_EQ(keys[0x01C0], (Words{0x08A8}));          // RTS/CTS
    // The address goes out with its lower three bytes first, split as 3C and 4D5E, then 2B, then
    // 001A.
    EXPECT_EQ(keys[0x0001], (Words{0x3C, 0x4D5E, 0x2B, 0x001A}));
    // One word with the low byte of the trim: 300 & 0xFF is 44.
    EXPECT_EQ(keys[0x01F6], (Words{300 & 0xFF}));
    EXPECT_EQ(keys[0x0212], (Words{1, 2}));
    EXPECT_EQ(cfg.revision, 0x1A2B);
    EXPECT_EQ(cfg.hostInterface, 3);
    EXPECT_TRUE(cfg.hardwareFlowControl);
    EXPECT_EQ(cfg.speed, 921600u);
    // The configuration keeps the path as configured; the UART record in the next test holds it
    // after sysPath.
    EXPECT_STREQ(cfg.port, "/dev/tarn/btph/port");

    // The host's frames: SYNC, then the first reliable packet with seq 0 and ack 0.
    auto frames = m_chip.hostFrames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0], (std::vector<uint8_t>{0x40, 0x41, 0x00, 0x7E, 0xDA, 0xDC, 0xED, 0xED, 0xA9, 0x7A}));
    // The chip records frames without their 0xC0 ends and with escapes undone: this leading 0xC0
    // is a header byte that travels as DB DC.
    EXPECT_EQ(frames[2], (std::vector<uint8_t>{0xC0, 0x35, 0x00, 0x0A, 0x01, 0x10, 0x00, 0x04, 0x4F}));
    // Then, in this order: CONF, the acknowledgement of the chip's first reliable packet, the first
    // PS-key write (01F9 = 0003, seq 1, ack 1, BCCMD sequence 0) and the next acknowledgement.
    const std::vector<std::vector<uint8_t>> golden = {
        {0x40, 0x41, 0x00, 0x7E, 0xAD, 0xEF, 0xAC, 0xED, 0xA1, 0xA6},
        {0x48, 0x00, 0x00, 0xB7, 0x5E, 0x8C},
        {0xC9, 0x22, 0x01, 0x13, 0x02, 0x00, 0x09, 0x00, 0x00, 0x00, 0x03, 0x70,
         0x00, 0x00, 0xF9, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x7F, 0xBF},
        {0x50, 0x00, 0x00, 0xAF, 0x53, 0xD1},
    };
    auto at = frames.begin();
    for (const auto& frame : golden) {
        // The search goes on from the last match, so the order is enforced while other frames may
        // lie between. The four frames differ, so one frame can't match twice.
        at = std::find(at, frames.end(), frame);
        ASSERT_NE(at, frames.end()) << "frame " << &frame - golden.data();
    }
    EXPECT_EQ(m_chip.duplicates(), 0u);
    EXPECT_EQ(m_chip.badFrames(), 0u);
    EXPECT_EQ(m_chip.badAcks(), 0u);
}

TEST_F(BtcfgTest, HostInterfaceOneClearsFlowControlForLaterKeysAndTheUart) {
    // The value 0001 for 01F9 selects host interface 1, which turns flow control off. 01F9 is
    // handled before 01C0, so 01C0 already loses its 0x0008 bit: 08A0 instead of 08A8.
    phonetest::writeCsrFile(phonetest::kCsrCheckFile, "&01f9 = 0001\n");
    UartBringUpRecord record{};
    ASSERT_EQ(csr_uartBringUp(&record), 0);
    EXPECT_EQ(m_chip.psKeys()[0x01C0], (Words{0x08A0}));
    EXPECT_EQ(record.parity, 1u);
    EXPECT_EQ(record.flowControl, 0u);
    EXPECT_EQ(record.speed, 921600u);
    EXPECT_EQ(std::string(record.port), util::sysPath("/dev/tarn/btph/port"));
}

// A path that does not fit the port field fails the bring-up rather than opening a cut path.
TEST_F(BtcfgTest, APortPathLongerThanItsFieldFailsWithoutTouchingTheChip) {
    // Five characters of "/dev/" and 120 more make the 125 in the message.
    setBluetoothConfigurationData(("/dev/" + std::string(120, 'p') + ",921600,hard,/dev/r,/dev/c").c_str());
    oswtest::LogCapture log;
    BtChipConfig cfg{};
    EXPECT_EQ(csr_bringUp(&cfg), -1);
    EXPECT_TRUE(log.contains("port path too long: 125 characters"));
    EXPECT_TRUE(m_chip.steps().empty());
}

// A frame lost toward the host is sent again by the chip; one lost toward the chip (the host does
// not retransmit) fails the attempt and the next one succeeds.
TEST_F(BtcfgTest, ALostOrCorruptFrameIsSentAgainOrFailsTheAttempt) {
    struct Case {
        const char* name;
        FakeCsr::Direction direction;
        uint8_t channel;
        unsigned nth;
        FakeCsr::Fault fault;
        long attempts;  // 1: the chip's retransmission mended it
    };
    const Case cases[] = {
        {"lostPsAnswer", FakeCsr::Direction::ToHost, 2, 3, FakeCsr::Fault::Drop, 1},
        {"corruptRevision", FakeCsr::Direction::ToHost, 5, 1, FakeCsr::Fault::Corrupt, 1},
        {"lostPsWrite", FakeCsr::Direction::FromHost, 2, 5, FakeCsr::Fault::Drop, 2},
    };
    for (const auto& c : cases) {
        // A new chip per row starts with its counters at zero and no fault left over; it takes
        // over the port path that the bring-up opens.
        FakeCsr chip;
        ASSERT_TRUE(chip.linkAt("/dev/tarn/btph/port"));
        chip.failFrame(c.direction, c.channel, c.nth, c.fault);
        oswtest::LogCapture log;
        BtChipConfig cfg{};
        EXPECT_EQ(csr_bringUp(&cfg), 0) << c.name;
        EXPECT_EQ(attempts(log), c.attempts) << c.name;
        EXPECT_EQ(chip.steps().back(), "RESET") << c.name;
        // A frame lost toward the chip is mended by a new attempt, so retransmissions are required
        // for the other direction alone. At least one is asked for, as timing may add more.
        if (c.direction == FakeCsr::Direction::ToHost) {
            EXPECT_GE(chip.retransmits(), 1u) << c.name;
        }
    }
}

TEST_F(BtcfgTest, ADuplicateAnswerIsAckedAndDroppedNotQueued) {
    m_chip.failFrame(FakeCsr::Direction::ToHost, 2, 1, FakeCsr::Fault::Duplicate);
    oswtest::LogCapture log;
    BtChipConfig cfg{};
    ASSERT_EQ(csr_bringUp(&cfg), 0);
    EXPECT_EQ(attempts(log), 1);  // the stale copy never answered a later write
    // Shows that the copy did reach the host, without which the attempt count would prove nothing.
    EXPECT_TRUE(log.contains("duplicate seq"));
}

TEST_F(BtcfgTest, EveryAttemptFailingEndsInFailure) {
    struct Case {
        const char* name;
        std::function<void(BtcfgTest&)> arrange;
        const char* failure;  // logged once per failed attempt
    };
    // Named so that the second row can combine it with a doubled SYNC RESP.
    const auto noConfResp = [](BtcfgTest& t) { t.m_chip.setNoConfResp(true); };
    const Case cases[] = {
        {"noConfResp", noConfResp, "BCSP synchronisation failed"},
        // Two SYNC RESPs together (as when a slow chip answers a repeated SYNC) are no CONF.
        {"noConfRespTwoSyncResps",
         [&](BtcfgTest& t) {
             noConfResp(t);
             t.m_chip.failFrame(FakeCsr::Direction::ToHost, BCSP_CHANNEL_LINK, 1, FakeCsr::Fault::Duplicate);
         },
         "BCSP synchronisation failed"},
        {"noTrim", [](BtcfgTest& t) { t.writeBoard("addr=00:1a:2b:3c:4d:5e\n"); }, "Ftrim not properly set"},
        // Files beyond their bounds are refused unread.
        {"hugePatch",
         [](BtcfgTest&) {
             phonetest::writeCsrFile(phonetest::kCsrPatchFile, "&0212 = 0001\n" + std::string(1 << 20, '/'));
         },
         "incorect size of file"},
        {"hugeBoard",
         [](BtcfgTest& t) {
             t.writeBoard("addr=00:1a:2b:3c:4d:5e\ntrim=300\n" + std::string(64 << 10, '#'));
         },
         "incorect size of file"},
        {"refusedKey", [](BtcfgTest& t) { t.m_chip.refuseKey(0x0212); }, "Writing key: 0212 !!! FAILED !!!"},
        {"noPatch", [](BtcfgTest&) { unlink("config/bluetooth/csr/0x1a2b.psr"); }, "can not load patches"},
    };
    // The time scale is global and is put back after the loop. Keep to EXPECT inside the loop: an
    // ASSERT would return early and leave the scale set for later tests.
    tarn_time_set_scale(0.2);
    for (const auto& c : cases) {
        // Earlier rows overwrite the board file or delete the patch file, so the files are
        // prepared afresh before each arrangement.
        SetUp();
        c.arrange(*this);
        oswtest::LogCapture log;
        BtChipConfig cfg{};
        EXPECT_EQ(csr_bringUp(&cfg), -1) << c.name;
        EXPECT_EQ(attempts(log), 3) << c.name;
        // Three attempts with three matching messages show that all of them failed for the row's
        // own reason.
        EXPECT_EQ(lines(log, c.failure), 3) << c.name;
        // An attempt that fails must stop before the chip is reset.
        EXPECT_EQ(count("RESET"), 0) << c.name;
    }
    tarn_time_set_scale(0);
}

// The chip against a host written here byte by byte: it sends its reliable packet again until the
// host acknowledges it, and counts an acknowledgement of a packet it never sent.
TEST(FakeCsrChip, SendsAgainUntilAcknowledgedAndChecksTheAcknowledgement) {
    using Bytes = std::vector<uint8_t>;
    // These are bytes as they travel, with 0xC0 at both ends, unlike the unwrapped frames that
    // hostFrames returns.
    const Bytes sync{0xC0, 0x40, 0x41, 0x00, 0x7E, 0xDA, 0xDC, 0xED, 0xED, 0xA9, 0x7A, 0xC0};
    const Bytes conf{0xC0, 0x40, 0x41, 0x00, 0x7E, 0xAD, 0xEF, 0xAC, 0xED, 0xA1, 0xA6, 0xC0};
    // The header byte is 0xC0 itself, so it is escaped as DB DC.
    const Bytes readVersion{0xC0, 0xDB, 0xDC, 0x35, 0x00, 0x0A, 0x01, 0x10, 0x00, 0x04, 0x4F, 0xC0};
    // The acknowledgement number sits in bits 3 to 5 of the first byte: 0x48 carries 1 and 0x58
    // carries 3. It names the next packet expected, so 1 confirms seq 0.
    const Bytes ackOne{0xC0, 0x48, 0x00, 0x00, 0xB7, 0x5E, 0x8C, 0xC0};
    const Bytes ackThree{0xC0, 0x58, 0x00, 0x00, 0xA7, 0x5A, 0x47, 0xC0};  // nothing 1, 2 sent
    // Seq 0, ack 1: HCI version 6, revision 0x1A2B.
    const Bytes answer{0xC0, 0xC8, 0xE5, 0x00, 0x52, 0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00,
                       0x06, 0x00, 0x10, 0x06, 0x0A, 0x00, 0x2B, 0x1A, 0x85, 0x0F, 0xC0};
    FakeCsr chip;
    const int fd = open(chip.portPath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(fd, &raw), 0);
    // Without raw mode the terminal could echo the chip's bytes back to it or change a 0x0A in a
    // frame to 0x0D 0x0A.
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
    Bytes received;
    // Searches everything received so far, so a frame split over several reads is still found.
    // After a match the search moves on by one byte.
    auto occurrences = [&](const Bytes& frame) {
        long n = 0;
        for (auto at = received.begin();
             (at = std::search(at, received.end(), frame.begin(), frame.end())) != received.end(); ++at) {
            ++n;
        }
        return n;
    };
    // Reads what the chip sends until `done` holds (at most 10 s).
    auto readUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            uint8_t buffer[256];
            // The short wait makes the condition get checked even when no bytes come, as it must
            // for the chip's acknowledgement counters, which change without an answer to the host.
            if (poll(&p, 1, 50) > 0) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                // A failed read returns -1, which is raised to 0 and adds nothing.
                received.insert(received.end(), buffer, buffer + std::max<ssize_t>(n, 0));
            }
        }
        return done();
    };
    for (const Bytes* frame : {&sync, &conf, &readVersion}) {
        ASSERT_EQ(write(fd, frame->data(), frame->size()), static_cast<ssize_t>(frame->size()));
    }
    // The host has acknowledged nothing yet, so a second copy of the answer can only be a
    // retransmission.
    ASSERT_TRUE(readUntil([&] { return occurrences(answer) >= 2; })) << received.size();
    EXPECT_GE(chip.retransmits(), 1u);
    // Sending a packet again doesn't add to the count of outstanding ones.
    EXPECT_EQ(chip.unacknowledged(), 1u);

    ASSERT_EQ(write(fd, ackThree.data(), ackThree.size()), static_cast<ssize_t>(ackThree.size()));
    ASSERT_TRUE(readUntil([&] { return chip.badAcks() == 1; }));
    // The wrong acknowledgement is counted but releases nothing: seq 0 still waits for its 1.
    EXPECT_EQ(chip.unacknowledged(), 1u);
    ASSERT_EQ(write(fd, ackOne.data(), ackOne.size()), static_cast<ssize_t>(ackOne.size()));
    ASSERT_TRUE(readUntil([&] { return chip.unacknowledged() == 0; }));
    EXPECT_EQ(chip.badAcks(), 1u);
    close(fd);
}

TEST(Btcfg, PsKeyLines) {
    struct Case {
        const char* line;
        // 1 means a key was read, 0 that the line holds none, -1 that it has more values than fit.
        int result;
        uint16_t key;
        Words values;
    };
    // Builds a line with 257 values, one above the limit passed to the parser.
    const std::string many = "&0100 =" + [] {
        std::string s;
        for (int i = 0; i < 257; ++i)
            s += " 0001";
        return s;
    }();
    // Cutting five characters removes one " 0001" and leaves exactly 256, the largest count
    // accepted.
    const std::string full = many.substr(0, many.size() - 5);
    // Short keys, missing spaces, a trailing carriage return and text after // are all accepted
    // around a key. A line without the ampersand, the equals sign or a value yields 0.
    const Case cases[] = {
        {"&01ea = 0001 c200", 1, 0x01EA, {0x0001, 0xC200}},
        {"&1 =ffff\r", 1, 0x0001, {0xFFFF}},
        {"  &0246 = 0010 0020 // 0030", 1, 0x0246, {0x0010, 0x0020}},
        {"// &0246 = 0010", 0, 0, {}},
        {"0246 = 0010", 0, 0, {}},
        {"&0246 0010", 0, 0, {}},
        {"&0246 =", 0, 0, {}},
        {full.c_str(), 1, 0x0100, Words(256, 1)},
        {many.c_str(), -1, 0, {}},
    };
    for (const auto& c : cases) {
        uint16_t key = 0;
        uint16_t values[256];
        int n = 0;
        EXPECT_EQ(csr_parsePsKeyLine(c.line, &key, values, 256, &n), c.result) << c.line;
        // Key and values are compared for a parsed line alone; for 0 and -1 the outputs are left
        // open.
        if (c.result == 1) {
            EXPECT_EQ(key, c.key) << c.line;
            EXPECT_EQ(Words(values, values + n), c.values) << c.line;
        }
    }
}

TEST(Btcfg, PsKeyRewrites) {
    struct Case {
        uint32_t speed;
        bool flow;
        uint16_t key;
        Words in;
        Words out;
        uint8_t hostInterface;
        bool flowAfter;
    };
    // 921600 is 0x000E1000, so the speed key becomes 000E, 1000; a third word is kept, and a
    // single word is left alone since the speed needs two. For 01F9, the values 4 and 9 both end
    // as interface 3, and 1 switches flow control off. In 01C0, flow control decides the 0x0008
    // bit.
    const Case cases[] = {
        {921600, true, 0x01EA, {1, 2, 3}, {0x000E, 0x1000, 3}, 0, true},
        {115200, true, 0x01EA, {1, 2}, {0x0001, 0xC200}, 0, true},
        {921600, true, 0x01EA, {7}, {7}, 0, true},
        {921600, true, 0x01F9, {1}, {1}, 1, false},
        {921600, true, 0x01F9, {2}, {2}, 2, true},
        {921600, true, 0x01F9, {4}, {4}, 3, true},
        {921600, true, 0x01F9, {6}, {6}, 6, true},
        {921600, true, 0x01F9, {9}, {9}, 3, true},
        {921600, true, 0x01C0, {0}, {0x08A8}, 0, true},
        {921600, false, 0x01C0, {0, 5}, {0x08A0, 5}, 0, false},
        {921600, true, 0x0212, {0}, {0}, 0, true},
    };
    for (const auto& c : cases) {
        BtChipConfig cfg{};
        cfg.speed = c.speed;
        cfg.hardwareFlowControl = c.flow;
        Words v = c.in;
        // Works on the words in place and cannot change how many there are, so a row's in and out
        // have the same length.
        csr_rewritePsKey(&cfg, c.key, v.data(), static_cast<int>(v.size()));
        EXPECT_EQ(v, c.out) << std::hex << c.key;
        EXPECT_EQ(cfg.hostInterface, c.hostInterface) << std::hex << c.key;
        EXPECT_EQ(cfg.hardwareFlowControl, c.flowAfter) << std::hex << c.key;
    }
}

// Global because the callback captures nothing, and RADIO_EventHandler calls it long after
// RADIO_Init was given it.
std::vector<std::pair<uint8_t, uint8_t>> g_radio;

TEST(Btcfg, RadioHooksFailTheRadioOnlyOnAFailedReset) {
    g_resets = 0;
    EXPECT_EQ(RADIO_Init([](uint8_t type, uint8_t result) { g_radio.emplace_back(type, result); }), 2);
    EXPECT_EQ(g_resets, 1);
    struct Case {
        uint8_t event;
        std::vector<uint8_t> parms;
        uint8_t result;
    };
    // Bytes two and three are the opcode, low byte first: 03 0C is 0x0C03, the HCI reset. The
    // result is 1 just where event 1 carries that opcode and a non-zero status.
    const Case cases[] = {
        {1, {0x01, 0x03, 0x0C, 0x00}, 0},  {1, {0x01, 0x03, 0x0C, 0x0C}, 1},
        {1, {0x01, 0x01, 0x10, 0x0C}, 0},  // another command
        {1, {0x01, 0x03, 0x0C}, 0},        // no status
        {14, {0x01, 0x03, 0x0C, 0x0C}, 0},
    };
    for (const auto& c : cases) {
        g_radio.clear();
        RADIO_EventHandler(c.event, c.parms.data(), static_cast<uint8_t>(c.parms.size()));
        // Comparing the whole list also checks that one event makes one callback, with type 1.
        EXPECT_EQ(g_radio, (std::vector<std::pair<uint8_t, uint8_t>>{{1, c.result}}));
    }
    EXPECT_EQ(RADIO_Shutdown(), 2);
}

TEST(Btcfg, ConfigurationStringRefusesLongAndShortTexts) {
    setBluetoothConfigurationData("/dev/x,921600,hard,/dev/r,/dev/c");
    oswtest::LogCapture log;
    // Four fields instead of five, so this text is refused and the first one must stay in force.
    setBluetoothConfigurationData("/dev/y,921600,hard,/dev/r");
    // 252 letters and four commas make 256 characters. The number of fields is right, so the
    // length alone is the reason for refusal.
    setBluetoothConfigurationData((std::string(252, 'a') + ",,,,").c_str());
    EXPECT_STREQ(getBluetoothConfigurationData(), "/dev/x,921600,hard,/dev/r,/dev/c");
    EXPECT_TRUE(log.contains("Wrong BT configuration parameters: [/dev/y,921600,hard,/dev/r]"));
    EXPECT_TRUE(log.contains("BT configuration string is too long!"));
}

}  // namespace
