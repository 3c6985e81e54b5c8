/*
 * Runs the built uiodump program on a file of known bytes and compares exit status and output
 * exactly. The fixture writes that file anew before each test, and since every byte equals its
 * position modulo 256, the expected text follows directly from the offset and size. The tests
 * cover text layouts, raw output to a file, and refused input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/RunProgram.h"
#include "testing/TestRoot.h"

namespace {

// A regular file of 4096 bytes 0, 1, ..., 255, 0, ... stands in for /dev/uio0.
class UioDump : public ::testing::Test {
protected:
    void SetUp() override {
        std::string bytes;
        for (int i = 0; i < 4096; ++i) {
            bytes += static_cast<char>(i & 0xFF);
        }
        testkit::writeFile(testkit::prepare("/dev/uio0"), bytes);
    }
    static testkit::RunResult dump(std::vector<std::string> args) {
        return testkit::runProgram("tools/uiodump/uiodump", args);
    }
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

}  // namespace

TEST_F(UioDump, Layouts) {
    std::string hex16 = "000102030405060708090A0B0C0D0E0F";
    // The cases also pin down parsing: 0x10 starts at byte 16 and 060 at byte 48, the later of -x
    // and -u wins, the unknown -dx takes its value with it, and a trailing -w has no effect.
    // Offset 64 in a 64-byte mapping leaves just the newline.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-d", "/dev/uio0", "-x", "-w", "16", "-ds", "32"}, hex16 + "\n101112131415161718191A1B1C1D1E1F\n"},
        {{"-d", "/dev/uio0", "-w", "4", "-ds", "6", "-o", "0x10"}, "0x10 0x11 0x12 0x13 \n0x14 0x15 \n"},
        {{"-d", "/dev/uio0", "-u", "-ds", "12", "-o", "8"}, "8910111213141516171819\n"},
        {{"-d", "/dev/uio0", "-x", "-u", "-ds", "3"}, "012\n"},
        {{"-d", "/dev/uio0", "-ms", "64", "-o", "64", "-x"}, "\n"},
        {{"-d", "/dev/uio0", "-ms", "64", "-o", "060", "-ds", "100", "-x"},
         "303132333435363738393A3B3C3D3E3F\n"},
        {{"-d", "/dev/uio0", "-dx", "1", "-ms", "16", "-x"}, hex16 + "\n"},
        {{"-d", "/dev/uio0", "-x", "-ms", "32", "-w"}, hex16 + "101112131415161718191A1B1C1D1E1F\n"},
    };
    for (const Case& c : cases) {
        auto r = dump(c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
    std::string all;
    for (int i = 0; i < 256; ++i) {
        char b[3];
        // Two hex digits and the terminating null fill the three bytes.
        snprintf(b, sizeof b, "%02X", i);
        all += b;
    }
    // With no sizes given, the default 4096-byte mapping is dumped whole: the 256-byte pattern 16
    // times on one line.
    EXPECT_EQ(dump({"-d", "/dev/uio0", "-x"}).out, repeat(all, 16) + "\n");
}

TEST_F(UioDump, WritesRawBytesToFile) {
    std::string file = testkit::root() + "/dump.bin";
    // Ten bytes from 250 cross the point where the pattern restarts: FA to FF, then 00 to 03. The
    // expected string needs its explicit length because it contains a null byte.
    auto r = dump({"-d", "/dev/uio0", "-o", "250", "-ds", "10", "-f", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testkit::readFile(file), std::string("\xFA\xFB\xFC\xFD\xFE\xFF\x00\x01\x02\x03", 10));
}

TEST_F(UioDump, RefusesBadInput) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-x"}, 255, "error: invalid uio_fd\n"},
        {{"stray", "-d", "/dev/uio0"}, 255, "error: invalid uio_fd\n"},
        {{"-d", "/dev/uio9"}, 255, "error: invalid uio_fd\n"},
        {{"-d", "/dev/uio0", "-ms", "0"}, 1, "error: invalid mapping size\n"},
        {{"-d", "/dev/uio0", "-ms", "-4096"}, 1, "error: invalid mapping size\n"},
        {{"-d", "/dev/uio0", "-ds", "-1"}, 1, "error: invalid dump size\n"},
        {{"-d", "/dev/uio0", "-o", "-1"}, 1, "error: invalid offset\n"},
        {{"-d", "/dev/uio0", "-w", "0"}, 1, "error: invalid width\n"},
        {{"-d", "/dev/uio0", "-ms", "8192"}, 1, "Can not mmap file!\n"},
        {{"-d", "/dev/uio0", "-f", testkit::root() + "/no/dir/x"}, 1, "Can not write file!\n"},
    };
    for (const Case& c : cases) {
        auto r = dump(c.args);
        EXPECT_EQ(r.status, c.status) << c.out;
        EXPECT_EQ(r.out, c.out);
    }
}
