// The variant-coding record: decode, damaged records and missing or short files.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "config/src/VariantCoding.h"
#include "config/src/test/TestDir.h"
#include "testing/FifoAt.h"
#include "util/SysPath.h"

using config::VariantCoding;

namespace {

// Builds coding records byte by byte, stores them at the device path and checks what
// VariantCoding::load makes of them. The tests start from a valid record and alter single bytes of
// it. A rejected record shows only by the default values coming back, so the data of the decoding
// tests is chosen to differ from those defaults.
std::vector<uint8_t> record(std::vector<uint8_t> data) {
    data.resize(VariantCoding::DataSize, 0);
    std::vector<uint8_t> r = {'V', 'C', 'D', 1, 24, 0, 0, 0};
    // The check byte is the XOR of all data bytes: 1, 3, 20, 30 and zeros give 8. The tag follows
    // with its low byte first.
    uint8_t sum = 0;
    for (uint8_t b : data) {
        r.push_back(b);
        sum ^= b;
    }
    r.insert(r.end(), {sum, 0, uint8_t(VariantCoding::IntegrityTag & 0xff),
                       uint8_t(VariantCoding::IntegrityTag >> 8)});
    return r;
}

void expectDefaults(const ConfigCollection& items) {
    ASSERT_EQ(items.size(), 15u);
    for (const auto& [name, value] : items) {
        if (name == "dpdKeepAliveFailedProbes") {
            EXPECT_EQ(items.get<int>(name), 10);
        } else if (name == "dpdKeepAliveInterval" || name == "dpdKeepAliveTime") {
            EXPECT_EQ(items.get<int>(name), 1) << name;
        } else {
            // Any name not listed above is read as a bool, so a further integer item needs a
            // branch of its own.
            EXPECT_TRUE(items.get<bool>(name)) << name;
        }
    }
}

std::string device() {
    return testkit::prepare(VariantCoding::DevicePath);
}

void writeRecord(const std::vector<uint8_t>& bytes) {
    configtest::writeFile(device(), std::string(bytes.begin(), bytes.end()));
}

}  // namespace

TEST(VariantCodingTest, ValidRecordIsDecoded) {
    auto r = record({1, 3, 20, 30});
    writeRecord(r);
    ConfigCollection items = VariantCoding::load(device());
    ASSERT_EQ(items.size(), 15u);
    EXPECT_TRUE(items.get<bool>("wccProotcolUsage"));
    EXPECT_EQ(items.get<int>("dpdKeepAliveFailedProbes"), 3);
    EXPECT_EQ(items.get<int>("dpdKeepAliveInterval"), 20);
    EXPECT_EQ(items.get<int>("dpdKeepAliveTime"), 30);
    // The data bytes not given are 0, so these flags are false. The defaults would be true, which
    // proves that the record was decoded.
    for (const char* name : {"AutoConnectFeatureEnabled", "nad", "btVoiceRecognitionTpoSIM"}) {
        EXPECT_FALSE(items.get<bool>(name)) << name;
    }
}

TEST(VariantCodingTest, ByteIsUnsigned) {
    // Read as a signed char, 200 would come out as -56.
    writeRecord(record({0, 200}));
    EXPECT_EQ(VariantCoding::load(device()).get<int>("dpdKeepAliveFailedProbes"), 200);
}

TEST(VariantCodingTest, DamagedMissingOrShortRecordGivesDefaults) {
    auto tampered = record({1, 3, 20, 30});
    // The sixth data byte turns from 0 to 1, so the XOR becomes 9 while the record still says 8.
    tampered[8 + 5] ^= 0x01;  // a data byte changed, integrity word left
    auto badLength = record({});
    badLength[4] = 25;
    auto badMagic = record({});
    badMagic[0] = 'X';
    auto badVersion = record({});
    badVersion[3] = 2;
    auto badTag = record({});
    // Index 35 is the last byte of the 36, the high half of the tag.
    badTag[35] ^= 0x80;
    auto shortRecord = record({});
    // One byte less than a whole record.
    shortRecord.resize(35);
    for (const auto& bytes :
         {tampered, badLength, badMagic, badVersion, badTag, shortRecord, std::vector<uint8_t>{}}) {
        writeRecord(bytes);
        expectDefaults(VariantCoding::load(device()));
    }
    ::unlink(device().c_str());
    expectDefaults(VariantCoding::load(device()));
}

// A FIFO in the record's place (no writer comes) gives the defaults at once: the start is not held.
TEST(VariantCodingTest, FifoInTheRecordsPlaceGivesTheDefaultsAtOnce) {
    testkit::FifoAt fifo(VariantCoding::DevicePath);
    ASSERT_TRUE(fifo.ok());
    // The delayed release lets a load that does wait come to an end, so the test fails instead of
    // hanging.
    fifo.releaseAfter(std::chrono::seconds(5));
    expectDefaults(VariantCoding::load(fifo.path()));
    EXPECT_FALSE(fifo.releasing()) << "the load waited for a writer of the FIFO";
}
