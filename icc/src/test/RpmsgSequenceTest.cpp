// Sequence numbers of the link in process: messages dropped while the device is closed use
// up their numbers, and the counter wraps from 65535 to 0.
#include <gtest/gtest.h>

#include "icc/src/ExternalSupervisorService.h"
#include "icc/src/RpmsgProxy.h"
#include "proxies/ConfigurationInterface.h"
#include "proxies/HuAdapterInterface.h"
#include "simulator/vehicle/VehicleSim.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/FakeService.h"

namespace {

// Spends 65535 sequence numbers on a link whose device is still closed, then opens it and looks at
// the numbers that reach the simulated vehicle.
TEST(RpmsgSequence, ClosedDeviceUsesUpNumbersAndTheCounterWraps) {
    testkit::LoopThread peers;
    testkit::FakeService<HuAdapterInterface> hu{peers};
    testkit::FakeService<ConfigurationInterface> config{peers};
    vehiclesim::VehicleSim vehicle;
    ASSERT_TRUE(vehicle.start("/dev/rpmsg0"));

    tarn::armi::IoService io;
    tarn::armi::AsioLocalSocketAcceptor acceptor(io, ExternalSupervisorInterface::socketPath);
    ExternalSupervisorService supervisor(acceptor);
    icc::RpmsgProxy link(io, supervisor);
    // These take the numbers 0 to 65534. A send that returns false still counts, so the next frame
    // gets 65535.
    for (unsigned i = 0; i < 65535; ++i) {
        ASSERT_FALSE(link.sendResponse(40, 0, 0));
    }
    ASSERT_TRUE(link.initialize("/dev/rpmsg0", false));
    // Waits for the message with id 11 before reading the list, so that the start-up messages have
    // arrived.
    auto frames = vehicle.waitFor([](const icc::RpmsgFrame& f) { return f.header.id == 11; });
    ASSERT_TRUE(frames);
    auto all = vehicle.received();
    // Five frames cross the wrap: 65535, 0, 1, 2, 3.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].header.seq, 65535);
    EXPECT_EQ(all[1].header.seq, 0);
    EXPECT_EQ(all[4].header.seq, 3);
}

}  // namespace
