// optivault's sweep over the calls that can wait on something outside the process
// (testing/OutsideWaits.h): for each, the other end gives nothing, and optivault's start is not held.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "config/src/VariantCoding.h"
#include "config/src/test/TestDir.h"
#include "proxies/VigiluxInterface.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/FifoAt.h"
#include "testing/OutsideWaitSweep.h"

namespace {

// The variant coding record is a FIFO that no writer opens: optivault registers with the supervisor
// long before the FIFO would let a waiting open go.
void variantCodingFifo() {
    testkit::FifoAt fifo(config::VariantCoding::DevicePath);
    ASSERT_TRUE(fifo.ok());
    fifo.releaseAfter(std::chrono::seconds(15));
    testkit::LoopThread loop;
    testkit::FakeService<tarn::vigilux::VigiluxInterface> vigilux{loop};
    vigilux.on("registerProgram").reply(int32_t(0));
    vigilux.on("notifyProgramAlive").reply(int32_t(0));
    testkit::DaemonProcess optivault;
    ASSERT_TRUE(optivault.start(OPTIVAULT_PATH, {"--debug", "--datapath=" + configtest::makeWorkDir()}));
    EXPECT_TRUE(vigilux.waitFor("registerProgram", 1, std::chrono::seconds(20))) << optivault.output();
    EXPECT_FALSE(fifo.releasing()) << "the start waited for a writer of the FIFO";
    EXPECT_EQ(optivault.stop(SIGTERM), 0) << optivault.output();
}

TEST(OptivaultOutsideWaitSweep, EveryWaitOfOptivaultLeavesTheStartGoing) {
    testkit::sweepOutsideWaits("optivault", {{"variant coding FIFO", variantCodingFifo}});
}

}  // namespace
