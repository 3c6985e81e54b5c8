/*
 * Runs the radioflash program as a separate process against a ModemPeer and compares exit status,
 * output and what the peer logged; only the first test calls the block code directly. A typical
 * test fills a PeerScript, starts the peer, writes an image, runs the program and then reads
 * peer.log(). The peers take the same port path, so one has to be gone before the next is created;
 * cases with their own peer therefore sit in blocks or loop bodies. TARN_TIME_SCALE shortens the
 * program's waits.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "testing/RunProgram.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"
#include "tools/radioflash/Xmodem.h"
#include "tools/radioflash/test/ModemPeer.h"

namespace {

const std::string kMd5 = "0123456789abcdef0123456789abcdef";

// The same seed gives the same bytes on each run, as the output of std::mt19937 is fixed by the
// standard, so a failure can be repeated.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

// Uses one path for each image, so a test can have only one at a time; a new call belongs after
// the previous run has ended.
std::string image(const std::string& bytes) {
    std::string path = testkit::root() + "/image.bin";
    testkit::writeFile(path, bytes);
    return path;
}

// The verdict window is ten one-second polls; scaled to one second in all, so that a loaded
// machine still delivers the peer's verdict inside it.
testkit::RunResult runRadioflash(const std::vector<std::string>& args, const char* scale = "0.1") {
    return testkit::runProgram("tools/radioflash/radioflash", args, {{"TARN_TIME_SCALE", scale}});
}

// The data the receiver should hold: the image padded with 0xFF to whole blocks.
std::vector<uint8_t> padded(const std::string& bytes) {
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    // Rounds up to the next multiple of 1024: 1025 + 1023 = 2048 gives 2048, 5000 + 1023 = 6023
    // gives 5120.
    out.resize((out.size() + 1023) / 1024 * 1024, 0xFF);
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The cancel reaches the module (its reader may still be on its way to it when the program ends).
bool cancelled(ModemPeer& peer) {
    return testkit::waitUntil([&] { return peer.log().cancelled; }, std::chrono::seconds(20));
}

}  // namespace

// Checks the bitwise CRC against the well-known check value for "123456789" and against the peer's
// own algorithm. The later tests lean on this, since the peer judges blocks with referenceCrc16().
TEST(RadioflashXmodem, CrcCheckValueAndBlockLayout) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(radioflash::crc16(check, 9), 0x31C3);
    EXPECT_EQ(referenceCrc16(check, 9), 0x31C3);

    const uint8_t one = 0x5A;
    radioflash::Block block = radioflash::makeBlock(2, &one, 1);
    EXPECT_EQ(block[0], 0x02);
    EXPECT_EQ(block[1], 2);
    EXPECT_EQ(block[2], 253);
    EXPECT_EQ(block[3], 0x5A);
    for (size_t i = 4; i < 1027; ++i) {
        ASSERT_EQ(block[i], 0xFF) << i;
    }
    uint16_t crc = referenceCrc16(block.data() + 3, 1024);
    EXPECT_EQ(block[1027], crc >> 8);
    EXPECT_EQ(block[1028], crc & 0xFF);
}

TEST(Radioflash, TransfersImageAsTwoBlocks) {
    ModemPeer peer({});
    // One byte more than a block: the second block holds a single image byte and 1023 bytes of
    // filler.
    std::string bytes = randomBytes(1025, 1);
    auto r = runRadioflash({"-p", ModemPeer::kPort, "-f", image(bytes), "-c", kMd5});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Update successful.")) << r.out;
    PeerLog log = peer.log();
    // Compared as a whole list, so an unasked command such as AT+IPR would fail the test.
    EXPECT_EQ(log.commands, (std::vector<std::string>{"ATE0", "AT+CGMR", "AT+UFWUPD=" + kMd5}));
    EXPECT_EQ(log.blockNumbers, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(log.data, padded(bytes));
    EXPECT_EQ(log.badBlocks, 0);
    EXPECT_TRUE(log.eot);
    EXPECT_EQ(log.speedAtUpdate, B115200);
}

TEST(Radioflash, BlockNumbersWrapAfter255) {
    ModemPeer peer({});
    // 257 blocks are just enough to see the number reach 255, go to 0 and reach 1 again; a wrong
    // complement would be refused and its repeats would add to the 257.
    std::string bytes = randomBytes(257 * 1024, 2);
    auto r = runRadioflash({"-p", ModemPeer::kPort, "-f", image(bytes), "-c", kMd5});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    PeerLog log = peer.log();
    ASSERT_EQ(log.blockNumbers.size(), 257u);
    EXPECT_EQ(log.blockNumbers[254], 255);
    EXPECT_EQ(log.blockNumbers[255], 0);
    EXPECT_EQ(log.blockNumbers[256], 1);
    EXPECT_EQ(log.data, padded(bytes));
}

TEST(Radioflash, RefusedBlockIsRepeatedAtMostTenTimes) {
    std::string bytes = randomBytes(3000, 3);
    {
        PeerScript script;
        // 3000 bytes make three blocks. The peer's index 1 is block number 2, which arrives four
        // times: three refusals and the accepted one.
        script.nakBlock = 1;
        script.nakTimes = 3;
        ModemPeer peer(script);
        auto r = runRadioflash({"-p", ModemPeer::kPort, "-f", image(bytes), "-c", kMd5});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(peer.log().blockNumbers, (std::vector<uint8_t>{1, 2, 2, 2, 2, 3}));
        EXPECT_EQ(peer.log().data, padded(bytes));
    }
    {
        PeerScript script;
        script.nakBlock = 0;
        // More refusals than the program has attempts: the first sending and ten repeats make the
        // eleven entries expected below.
        script.nakTimes = 1000;
        ModemPeer peer(script);
        auto r = runRadioflash({"-p", ModemPeer::kPort, "-f", image(bytes), "-c", kMd5});
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_TRUE(contains(r.out, "Update failed!"));
        EXPECT_EQ(peer.log().blockNumbers, std::vector<uint8_t>(11, 1));
    }
}

// Each case takes another way out of check_result(): REBOOT, ERROR, ten empty polls, and the limit
// of 100 polls.
TEST(Radioflash, VerdictDecidesTheStatus) {
    struct Case {
        std::string verdict;
        int status;
    } cases[] = {
        {"\r\nREBOOT\r\n", 0},
        {"\r\n+UFWUPD: ERROR\r\n", 3},
        {"\r\nOK\r\n", 3},           // no verdict, then silence
        {std::string(120, 'x'), 3},  // 100 characters without a verdict
    };
    std::string path = image(randomBytes(100, 4));
    for (const Case& c : cases) {
        PeerScript script;
        // The peer puts an ACK in front of the verdict, so the program reads that byte and 99 of
        // the 120 x characters.
        script.verdict = c.verdict;
        ModemPeer peer(script);
        auto r = runRadioflash({"-p", ModemPeer::kPort, "-f", path, "-c", kMd5});
        EXPECT_EQ(r.status, c.status) << c.verdict << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.status == 0 ? "Update successful." : "Update failed!"));
    }
}

// A refused speed change is not an error: both runs end with status 0, and only the speed the peer
// saw at the update command differs.
TEST(Radioflash, SpeedSwitchesOnlyAfterOk) {
    std::string path = image(randomBytes(100, 5));
    for (const auto& [answer, speed] : {std::pair<std::string, speed_t>{"OK", B921600}, {"ERROR", B115200}}) {
        PeerScript script;
        script.iprAnswer = answer;
        ModemPeer peer(script);
        auto r = runRadioflash({"-e", "-p", ModemPeer::kPort, "-f", path, "-c", kMd5});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(peer.log().speedAtUpdate, speed) << answer;
    }
}

// Covers where the image begins and how its length is found: by offset in a plain file, by header
// in a container.
TEST(Radioflash, OffsetAndContainer) {
    std::string bytes = randomBytes(5000, 6);
    {
        ModemPeer peer({});
        auto r = runRadioflash({"-p", ModemPeer::kPort, "-f", image(bytes), "-c", kMd5, "-o", "1000"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(peer.log().data, padded(bytes.substr(1000)));
    }
    {
        ModemPeer peer({});
        auto r = runRadioflash({"-p", ModemPeer::kPort, "-f", image(bytes), "-c", kMd5, "-o", "5001"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "beyond end of file")) << r.out;
        EXPECT_TRUE(peer.log().blockNumbers.empty());
    }
    std::string md5 = "fedcba9876543210fedcba9876543210";
    // Lays out 16 bytes of other data, the 1024-byte header and the 5000-byte image, 6040 bytes in
    // all. The count is a parameter so that it can disagree with the image; it is written low byte
    // first, as headerCount() reads it.
    auto container = [&](uint32_t count) {
        std::string header(1024, '\0');
        header.replace(20, 32, md5);
        for (int i = 0; i < 4; ++i) {
            header[1020 + i] = static_cast<char>(count >> (8 * i));
        }
        return std::string(16, 'j') + header + bytes;
    };
    {
        ModemPeer peer({});
        // No -c here: the checksum has to come from the header. The offset 16 leads to the header,
        // not to the image.
        auto r = runRadioflash({"-p", ModemPeer::kPort, "-b", image(container(5000)), "-o", "16"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(peer.log().md5, md5);
        EXPECT_EQ(peer.log().data, padded(bytes));
    }
    // The header announces more than the file holds: refused before the module goes into update mode.
    for (uint32_t count : {5001u, 6000u}) {
        // 5000 bytes follow the header, so 5001 is the nearest refused count. 6000 would pass a
        // check that did not subtract the header, as 6040 - 16 leaves 6024.
        ModemPeer peer({});
        auto r = runRadioflash({"-p", ModemPeer::kPort, "-b", image(container(count)), "-o", "16"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, "ERROR: container truncated")) << r.out;
        EXPECT_EQ(peer.log().commands, (std::vector<std::string>{"ATE0", "AT+CGMR"}));
    }
}

// Runs the two modes that need no file, then an update with -w, where the peer stays on the line
// and answers commands again after the verdict.
TEST(Radioflash, ModesAndWaitForRestart) {
    {
        ModemPeer peer({});
        auto r = runRadioflash({"-v", "-p", ModemPeer::kPort});
        EXPECT_EQ(r.status, 0);
        // Exact equality: the output holds the version alone, since main() leaves the banner out
        // in this mode.
        EXPECT_EQ(r.out, "22.40.A3\n");
    }
    {
        ModemPeer peer({});
        auto r = runRadioflash({"-p", ModemPeer::kPort, "-u"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(peer.log().commands,
                  (std::vector<std::string>{"ATE0", "AT+CGMR", "AT+UUSBCONF=3", "AT+CFUN=1,1"}));
    }
    {
        ModemPeer peer({});
        auto r = runRadioflash({"-w", "-p", ModemPeer::kPort, "-f", image(randomBytes(10, 7)), "-c", kMd5});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "Update finished, new firmware version: 22.40.A3")) << r.out;
        std::vector<std::string> commands = peer.log().commands;
        // Guards the iterator arithmetic below. Only the last six commands belong to the time
        // after the restart; those before are the update's own.
        ASSERT_GE(commands.size(), 6u);
        std::vector<std::string> tail(commands.end() - 6, commands.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"ATE0", "AT+CGMR", "AT+UUSBCONF=13", "AT+UBMCONF=2",
                                                  "AT+UDCONF=50,1", "AT+CFUN=1,1"}));
    }
}

// A failed update has no new firmware to wait for: -w neither announces one nor reconfigures.
TEST(Radioflash, FailedUpdateIsNotWaitedFor) {
    PeerScript script;
    script.verdict = "\r\n+UFWUPD: ERROR\r\n";
    ModemPeer peer(script);
    auto r = runRadioflash({"-w", "-p", ModemPeer::kPort, "-f", image(randomBytes(10, 7)), "-c", kMd5});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(contains(r.out, "Update failed!")) << r.out;
    EXPECT_FALSE(contains(r.out, "Update finished")) << r.out;
    // The list ends with the update command, so no AT+CFUN or other setting was sent after it.
    EXPECT_EQ(peer.log().commands, (std::vector<std::string>{"ATE0", "AT+CGMR", "AT+UFWUPD=" + kMd5}));
}

// -w with a module whose port never comes back after the update: the update itself succeeded, but
// the program says that the module did not come back. The waits (10 s, then 60 attempts a second
// apart) run at a fiftieth.
TEST(Radioflash, ModuleThatNeverComesBackIsReported) {
    PeerScript script;
    script.lostAfterVerdict = true;
    ModemPeer peer(script);
    auto r =
        runRadioflash({"-w", "-p", ModemPeer::kPort, "-f", image(randomBytes(10, 7)), "-c", kMd5}, "0.02");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Update successful.")) << r.out;
    EXPECT_TRUE(contains(r.out, "ERROR: modem did not come back after the update")) << r.out;
    EXPECT_FALSE(contains(r.out, "Update finished")) << r.out;
}

// The module's port goes away during the transfer: the error is the port's, not a time-out.
TEST(Radioflash, PortLostDuringTheTransferIsReportedAsSuch) {
    PeerScript script;
    // The second of three blocks, so the port goes while the program waits for a reply.
    script.lostBlock = 1;
    ModemPeer peer(script);
    auto r = runRadioflash({"-p", ModemPeer::kPort, "-f", image(randomBytes(3000, 11)), "-c", kMd5});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Update failed!")) << r.out;
    // The text after the colon comes from errno; a time-out would set ETIMEDOUT and the last check
    // would catch it.
    EXPECT_TRUE(contains(r.err, "No reply from receiver: Input/output error")) << r.err;
    EXPECT_FALSE(contains(r.err, "timed out")) << r.err;
}

// A module that sends bytes without end, with no line end or no 'C' among them, holds the program
// only for the bound of the wait; a signal ends that wait as any other.
TEST(Radioflash, EndlessBytesAreBounded) {
    struct Case {
        const char* name;
        const char* streamFrom;
        char byte;
        int sig;
        int status;
        const char* text;
    } cases[] = {
        {"text without a line end for ATE0", "ATE0", 'x', 0, 2, "Can not communicate with modem, exiting"},
        {"carriage returns for ATE0", "ATE0", '\r', 0, 2, "Can not communicate with modem, exiting"},
        {"no C after the update command", "AT+UFWUPD", 'x', 0, 3, "Update failed!"},
        {"no C after the update command, then SIGTERM", "AT+UFWUPD", 'x', SIGTERM, 128 + SIGTERM, ""},
    };
    const std::string path = image(randomBytes(3000, 12));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerScript script;
        script.streamFrom = c.streamFrom;
        script.streamByte = c.byte;
        ModemPeer peer(script);
        testkit::DaemonProcess flash;
        ASSERT_TRUE(flash.start(testkit::binary("tools/radioflash/radioflash"),
                                {"-p", ModemPeer::kPort, "-f", path, "-c", kMd5},
                                {{"TARN_TIME_SCALE", "0.02"}}));
        // The signal is held back until the peer has logged the update command, which the program
        // sends after its InterruptScope has begun.
        if (c.sig != 0) {
            ASSERT_TRUE(testkit::waitUntil(
                [&] {
                    auto commands = peer.log().commands;
                    return !commands.empty() && commands.back().rfind(c.streamFrom, 0) == 0;
                },
                std::chrono::seconds(20)));
            flash.signal(c.sig);
        }
        EXPECT_EQ(flash.waitExit(std::chrono::seconds(20)), c.status) << flash.output();
        EXPECT_TRUE(contains(flash.output(), c.text)) << flash.output();
        // Status 2 means the program gave up at ATE0, before any update command, so there is
        // nothing to cancel.
        if (c.status != 2) {
            EXPECT_TRUE(cancelled(peer));
        }
    }
}

// A transfer that gives up tells the module, which would otherwise stay in update mode.
TEST(Radioflash, AbortedTransferCancelsTheUpdate) {
    struct Case {
        const char* name;
        PeerScript script;
    };
    std::vector<Case> cases(3);
    cases[0].name = "a block refused for ever";
    cases[0].script.nakBlock = 1;
    cases[0].script.nakTimes = 1000;
    cases[1].name = "no ping";
    // The peer is in block mode even without the 'C', so it still understands the CAN bytes.
    cases[1].script.ping = false;
    cases[2].name = "no reply";
    // The first block is accepted, the second gets no answer, and waitReply() runs into its limit.
    cases[2].script.silentBlock = 1;
    const std::string path = image(randomBytes(3000, 9));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemPeer peer(c.script);
        auto r = runRadioflash({"-p", ModemPeer::kPort, "-f", path, "-c", kMd5});
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Update failed!")) << r.out;
        EXPECT_TRUE(cancelled(peer));
        EXPECT_FALSE(peer.log().eot);
    }
}

// A signal during the transfer stops it and cancels the update before it ends the program; a signal
// the program was started to ignore changes nothing.
TEST(Radioflash, InterruptedTransferCancelsTheUpdate) {
    struct Case {
        const char* name;
        int sig;
        bool ignored;
    } cases[] = {
        {"SIGINT", SIGINT, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGHUP", SIGHUP, false},
        {"ignored SIGHUP", SIGHUP, true},
    };
    const std::string path = image(randomBytes(1 << 20, 10));  // far more blocks than a signal takes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemPeer peer({});
        std::string program = testkit::binary("tools/radioflash/radioflash");
        std::vector<std::string> args = {"-p", ModemPeer::kPort, "-f", path, "-c", kMd5};
        if (c.ignored) {
            // sh -c takes the program as $0 and the rest as $@. An ignored signal stays ignored
            // across exec, and exec keeps the process ID, so the signal sent below reaches
            // radioflash itself.
            args.insert(args.begin(), {"-c", "trap '' HUP; exec \"$0\" \"$@\"", program});
            program = "sh";
        }
        testkit::DaemonProcess flash;
        ASSERT_TRUE(flash.start(program, args, {{"TARN_TIME_SCALE", "0.1"}}));
        // Two blocks received show that the transfer is under way and its InterruptScope is in
        // place.
        ASSERT_TRUE(
            testkit::waitUntil([&] { return peer.log().blockNumbers.size() >= 2; }, std::chrono::seconds(20)))
            << flash.output();
        flash.signal(c.sig);
        const int status = flash.waitExit(std::chrono::seconds(60));
        PeerLog log = peer.log();
        if (c.ignored) {
            EXPECT_EQ(status, 0) << flash.output();
            EXPECT_TRUE(log.eot);
            EXPECT_FALSE(log.cancelled);
        } else {
            EXPECT_EQ(status, 128 + c.sig) << flash.output();
            EXPECT_TRUE(cancelled(peer));
            EXPECT_FALSE(log.eot);
        }
    }
}

// The silent module needs a peer of its own; the other cases share one, since none of them gets as
// far as the update command.
TEST(Radioflash, CommandLineAndModuleErrors) {
    std::string path = image("x");
    {
        PeerScript script;
        script.silent = true;
        ModemPeer peer(script);
        auto r = runRadioflash({"-p", ModemPeer::kPort, "-f", path, "-c", kMd5});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.out, "Can not communicate with modem, exiting")) << r.out;
    }
    ModemPeer peer({});
    // 31 and 33 characters surround the accepted length of 32. The missing file is noticed only
    // after the module has answered, and its status 256 - ENOENT is 254.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{}, 1, "\t-u | --usb-mode"},
        {{"-f", path, "-c", kMd5}, 1, "ERROR: please specify serial port!"},
        {{"-p", ModemPeer::kPort, "-c", kMd5}, 1, "ERROR: please specify file for upload!"},
        {{"-p", ModemPeer::kPort, "-f", path}, 1, "ERROR: please specify checksum"},
        {{"-p", ModemPeer::kPort, "-f", path, "-c", kMd5.substr(1)}, 1, "ERROR: wrong md5 check sum"},
        {{"-p", ModemPeer::kPort, "-f", path, "-c", kMd5 + "0"}, 1, "ERROR: wrong md5 check sum"},
        {{"-p", "/dev/ttyNONE", "-f", path, "-c", kMd5}, 1, "Can not open serial port"},
        {{"-p", ModemPeer::kPort, "-f", path + ".missing", "-c", kMd5}, 256 - ENOENT, "File open"},
    };
    for (const Case& c : cases) {
        auto r = runRadioflash(c.args);
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_TRUE(contains(r.out + r.err, c.text)) << r.out << r.err;
    }
}
