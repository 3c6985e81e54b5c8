/*
 * Tests the record tool at two levels: the CRC function is called directly, while the other tests
 * run the program on what stands at a system path and compare exit status and output. Sample data
 * supplies a good record and golden texts, and some failing cases are made from it by damage or
 * truncation. A record built by hand must be sealed after its last change, or the program stops
 * with status 3.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/RunProgram.h"
#include "testing/TestRoot.h"
#include "tools/boardtag/HardwareInfoRecord.h"
#include "tools/boardtag/Printer.h"

namespace {

const std::string kData = BOARDTAG_TEST_DATA;

testkit::RunResult runBoardtag(const std::vector<std::string>& args) {
    return testkit::runProgram("tools/boardtag/boardtag", args);
}

// Installs a record as the system path /dev/hwinfo.
std::string install(const std::string& bytes) {
    testkit::writeFile(testkit::prepare("/dev/hwinfo"), bytes);
    return "/dev/hwinfo";
}

// Writes the check value that valid() expects: CRC from register 0, complemented, low byte first
// at offset 4092.
void seal(std::string& bytes) {
    uint32_t check = ~boardtag::crc32Update(0, reinterpret_cast<const uint8_t*>(bytes.data()), 4092);
    for (int i = 0; i < 4; ++i) {
        bytes[4092 + i] = static_cast<char>(check >> (8 * i));
    }
}

}  // namespace

// The well-known check value needs a register that starts at all ones, whereas records start at 0.
// This covers the table and the update step, not the record's own convention.
TEST(Boardtag, Crc32MatchesTheStandardCheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(~boardtag::crc32Update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}

TEST(Boardtag, PrintsGoldenLines) {
    std::string path = install(testkit::readFile(kData + "/record.bin"));
    auto all = runBoardtag({path, "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, testkit::readFile(kData + "/all.golden.txt"));
    auto fields =
        runBoardtag({path, "--variant", "--variant-a", "--sn", "--mfg-date", "--hw-ver", "--hw-name",
                     "--part-no", "--imei", "--wlan-mac", "--bthu-addr", "--btph-addr", "--btph-trim",
                     "--btph-pwr", "--btph-temp", "--btph-flat", "--btph-config-psr", "--boot-ver"});
    EXPECT_EQ(fields.status, 0) << fields.err;
    EXPECT_EQ(fields.out, testkit::readFile(kData + "/fields.golden.txt"));
    // No options is a valid call: the record is only checked.
    EXPECT_EQ(runBoardtag({path}).status, 0);
}

TEST(Boardtag, FailuresHaveTheirStatus) {
    std::string good = testkit::readFile(kData + "/record.bin");
    std::string damaged = good;
    // Flips one bit of the stored check value and leaves the covered bytes intact, so valid()
    // fails.
    damaged[4095] ^= 0x01;
    struct Case {
        std::string record;  // empty: no file installed
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {damaged, {"/dev/hwinfo", "--all"}, 3, "", ""},
        {good.substr(0, 4000), {"/dev/hwinfo", "--all"}, 1, "", "ERROR: can not read"},
        {"", {}, 1, "", "ERROR: can not open file []\n"},
        {"", {"/dev/none", "--all"}, 1, "", "ERROR: can not open file [/dev/none]\n"},
        {good,
         {"/dev/hwinfo", "--sn", "--bogus", "--imei"},
         1,
         "SN0123456789012345678901X\n",
         "ERROR: unknown option"},
    };
    for (const Case& c : cases) {
        if (!c.record.empty()) {
            install(c.record);
        }
        auto r = runBoardtag(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Output must match in full: the unknown option leaves the --sn line, with all 25
        // characters of the field, but no --imei line.
        EXPECT_EQ(r.out, c.out);
        // Only the beginning is compared, as far as the expected text goes.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
}

// What stands at the record's path and holds no record (a FIFO without a writer, a folder) fails
// at once with the read's error, never waiting for a writer.
TEST(Boardtag, FifoOrFolderInTheRecordsPlaceFailsWithoutWaiting) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        // Both rounds use one path, so a leftover of either kind is removed first; the removal
        // that does not apply simply fails.
        const std::string path = testkit::prepare("/dev/hwinfo-other");
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
        ASSERT_EQ(fifo ? mkfifo(path.c_str(), 0600) : mkdir(path.c_str(), 0700), 0);
        auto r = runBoardtag({"/dev/hwinfo-other", "--all"});
        EXPECT_EQ(r.status, 1) << r.err;
        // Opening succeeds for both kinds, so the message is the one for reading.
        EXPECT_EQ(r.err, "ERROR: can not read 4096 bytes of file [/dev/hwinfo-other]\n");
    }
}

TEST(Boardtag, UnknownVariantAndOversizedTables) {
    std::string bytes(4096, '\0');
    bytes[8] = 3;
    bytes[304] = '\xFF';  // flatness count 65535: capped to the room of 1891 values
    bytes[305] = '\xFF';
    seal(bytes);
    std::string path = install(bytes);
    auto r = runBoardtag({path, "--variant-a", "--btph-pwr", "--btph-flat"});
    EXPECT_EQ(r.status, 0);
    // The power count is zero, so no line stands between the two.
    ASSERT_EQ(r.out.rfind("unknown\nflatness=", 0), 0u) << r.out.substr(0, 64);
    // Each value takes five characters, a space and four hex digits, and the line feed adds one:
    // 17 + 9455 + 1 = 9473.
    EXPECT_EQ(r.out.size(), std::strlen("unknown\nflatness=") + 1891 * 5 + 1);
    EXPECT_EQ(runBoardtag({path, "--all"}).out.rfind("variant=3(unknown)\n", 0), 0u);
}
