// Messages from the vehicle processor through wickmor's dispatch into its per-message
// handlers: the link is initialised once against fake peers that never answer (so a burst
// finds their calls still waiting) and the simulated processor on its device; each input is
// cut into frames by the frame reader and every frame is handled, then the loop runs what
// the handlers started.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "icc/src/ExternalSupervisorService.h"
#include "icc/src/RpmsgProxy.h"
#include "proxies/ConfigurationInterface.h"
#include "proxies/HuAdapterInterface.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/WlanConfInterface.h"
#include "simulator/vehicle/VehicleSim.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/FakeService.h"
#include "testing/TestRoot.h"

namespace {

struct Link {
    Link() {
        if (!vehicle.start("/dev/rpmsg0") || !link.initialize("/dev/rpmsg0", true)) {
            std::terminate();
        }
    }
    testkit::LoopThread peers;
    testkit::FakeService<HuAdapterInterface> hu{peers};
    testkit::FakeService<ConfigurationInterface> config{peers};
    testkit::FakeService<NadAdapterInterface> nad{peers};
    testkit::FakeService<WlanConfInterface> wlan{peers};
    vehiclesim::VehicleSim vehicle;
    tarn::armi::IoService io;
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, ExternalSupervisorInterface::socketPath};
    ExternalSupervisorService supervisor{acceptor};
    icc::RpmsgProxy link{io, supervisor};
};

Link& theLink() {
    testkit::enterFuzzRoot("icc_rpmsg_dispatch_fuzz");
    static Link link;
    return link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Link& link = theLink();
    icc::RpmsgFrameReader reader;
    reader.feed(data, size, [](icc::RpmsgFrame&& frame) { link.link.handleMessage(frame); });
    link.io.poll();
    link.vehicle.clearReceived();
    return 0;
}
