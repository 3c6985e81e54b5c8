// lumidor's sweep over the calls that can wait on something outside the process
// (testing/OutsideWaits.h): for each, the other end stops taking, and the loop still answers within a
// second.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "netcfg/src/Iface.h"
#include "netcfg/src/NetConfService.h"
#include "netcfg/src/test/WlanRig.h"
#include "simulator/wpa/FakeWpa.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/FifoAt.h"
#include "testing/OutsideWaitSweep.h"

namespace {

using namespace std::chrono_literals;

const auto kLoopAnswer = 1s;

std::chrono::milliseconds timeOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// wpa_supplicant stops reading, its queue full: new settings are answered at once, and the loop never
// stalls.
void wpaStopsReading() {
    wlantest::Rig rig;
    wpasim::FakeWpa wpa;
    ASSERT_TRUE(rig.open());
    ASSERT_TRUE(wpa.start());
    ASSERT_TRUE(rig.service.initialize());
    EXPECT_EQ(rig.set("car"), 0);
    wpa.stopReading();
    ASSERT_TRUE(wlantest::fillWpaQueue());
    EXPECT_LT(timeOf([&] { EXPECT_EQ(rig.set("car2"), 0); }), kLoopAnswer);
    rig.runFor(100ms);
    EXPECT_LT(rig.longestStall(), kLoopAnswer);
    wpa.resumeReading();
}

// The platform's record of interface changes is a FIFO that nobody reads: the modem link's set-up
// is answered at once (not recorded).
void platformLogFifo() {
    testkit::FifoAt fifo("/tmp/tarn_platform.log");
    ASSERT_TRUE(fifo.ok());
    fifo.releaseAfter(5s);
    iface_setOps(&iface_recordingOps);
    tarn::armi::IoService io;
    tarn::armi::AsioLocalSocketAcceptor acceptor(io, NetConfInterface::socketPath);
    NetConfService netConf(acceptor);
    int result = -1;
    EXPECT_LT(timeOf([&] {
                  netConf.setUp(NetConfInterface::IPv4, "10.0.0.2", "255.255.255.0", "10.0.0.1", "",
                                [&](int value, const tarn::armi::ErrorCode&) { result = value; });
              }),
              kLoopAnswer);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(fifo.releasing()) << "the set-up waited for a reader of the FIFO";
}

TEST(LumidorOutsideWaitSweep, EveryWaitOfLumidorLeavesTheLoopAnswering) {
    testkit::sweepOutsideWaits("lumidor", {
                                              {"wpa_supplicant stops reading", wpaStopsReading},
                                              {"platform log FIFO", platformLogFifo},
                                          });
}

}  // namespace
