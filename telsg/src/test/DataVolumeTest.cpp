// The data-volume conversion and the interface counters below TARN_ROOT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "debug/OSW_debugTest.h"
#include "telsg/src/MobileDataCounter.h"
#include "telsg/src/TelSGServiceImpl.h"
#include "testing/OutsideWaitProbe.h"
#include "testing/TestRoot.h"
#include "util/SysPath.h"

namespace {

using Unit = communication::connectivity::DataUnit;

TEST(DataVolume, ConversionToTheLargestUnitOfAtLeastAHundredth) {
    struct Case {
        double bytes;
        double value;
        Unit::type unit;
    };
    const Case cases[] = {
        {0, 0, Unit::KBytes},
        {1024, 1, Unit::KBytes},
        {10000, 9.765625, Unit::KBytes},
        {10485, 10485 / 1024.0, Unit::KBytes},     // 0.00999... MB stays in KBytes
        {11000, 11000 / 1048576.0, Unit::MBytes},  // 0.0104904 MB
        {1048576, 1, Unit::MBytes},
        {1073741824.0 * 5, 5, Unit::GBytes},
        {1099511627776.0 * 3, 3, Unit::RpcBytes},
        {1099511627776.0 * 1024 * 1024, 1048576, Unit::RpcBytes},  // never beyond the fourth unit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto [value, unit] = TelSGServiceImpl::convertDataVolumeCounter(c.bytes);
        EXPECT_DOUBLE_EQ(value, c.value);
        EXPECT_EQ(unit, c.unit);
    }
}

void write(const char* name, const std::string& text) {
    std::ofstream(testkit::prepare(std::string("/sys/class/net/usb0/statistics/") + name)) << text;
}

TEST(DataVolume, CountersSinceStartNeverNegativeAcrossARestart) {
    std::remove(util::sysPath("/sys/class/net/usb0/statistics/rx_bytes").c_str());
    std::remove(util::sysPath("/sys/class/net/usb0/statistics/tx_bytes").c_str());
    MobileDataCounter counter;
    EXPECT_EQ(counter.getReceivedData(), 0) << "no interface";
    write("rx_bytes", "5000\n");
    write("tx_bytes", "700\n");
    counter.startCounters();
    EXPECT_EQ(counter.getReceivedData(), 0);
    write("rx_bytes", "8000\n");
    write("tx_bytes", "garbage\n");  // unreadable counts as 0
    EXPECT_EQ(counter.getReceivedData(), 3000);
    EXPECT_EQ(counter.getTransmittedData(), 0);
    // The interface came back with fresh counters: what was counted stays, the new bytes add.
    write("rx_bytes", "100\n");
    EXPECT_EQ(counter.getReceivedData(), 3100);
    write("rx_bytes", "400\n");
    EXPECT_EQ(counter.getReceivedData(), 3400);
    // A new SIM starts from the current reading.
    counter.startCounters();
    write("rx_bytes", "1400\n");
    EXPECT_EQ(counter.getReceivedData(), 1000);
    write("rx_bytes", "99999999999999999999999\n");  // out of range counts as 0
    EXPECT_EQ(counter.getReceivedData(), 0);
}

// A FIFO in a counter's place is never waited on, and a file longer than a count is not read: both
// count as no counter, each logged once until its file reads again.
TEST(DataVolume, ACounterThatIsNotAShortFileReadsAsNoneLoggedOnce) {
    write("rx_bytes", "1\n");
    write("tx_bytes", "1\n");
    ASSERT_EQ(MobileDataCounter::readRxDataCounter(), 1u);
    ASSERT_EQ(MobileDataCounter::readTxDataCounter(), 1u);
    const std::string rx = util::sysPath("/sys/class/net/usb0/statistics/rx_bytes");
    const auto fifo = [&] {
        std::remove(rx.c_str());
        ASSERT_EQ(::mkfifo(rx.c_str(), 0600), 0);
    };
    fifo();
    write("tx_bytes", std::string(100, '1'));
    oswtest::LogCapture log;
    const auto logged = [&](const std::string& text) {
        const auto lines = log.texts();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    {
        // A writer that comes and goes lets go of an open that waits for one.
        testkit::Watchdog watchdog([&] { ::close(::open(rx.c_str(), O_WRONLY | O_NONBLOCK)); });
        ASSERT_LT(testkit::timed([] { EXPECT_EQ(MobileDataCounter::readRxDataCounter(), 0u); }),
                  testkit::kLoopAnswers);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(MobileDataCounter::readRxDataCounter(), 0u);
        EXPECT_EQ(MobileDataCounter::readTxDataCounter(), 0u);
    }
    EXPECT_EQ(logged("rx_bytes not read: not a regular file"), 1);
    EXPECT_EQ(logged("tx_bytes not read: longer than a counter"), 1);
    std::remove(rx.c_str());
    write("rx_bytes", "5\n");
    EXPECT_EQ(MobileDataCounter::readRxDataCounter(), 5u);
    fifo();
    EXPECT_EQ(MobileDataCounter::readRxDataCounter(), 0u);
    EXPECT_EQ(logged("rx_bytes not read: not a regular file"), 2);
    std::remove(rx.c_str());
}

}  // namespace
