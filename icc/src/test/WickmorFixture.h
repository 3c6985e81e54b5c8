// wickmor as a process under a fake supervisor and fake peers, with the simulated vehicle
// processor on its rpmsg device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "proxies/ConfigurationInterface.h"
#include "proxies/HuAdapterInterface.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/VigiluxInterface.h"
#include "proxies/WlanConfInterface.h"
#include "simulator/vehicle/VehicleSim.h"
#include "supervisor/source/src/ExternalSupervisorProxy.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"

namespace icctest {

using namespace std::chrono_literals;
using Payload = std::vector<uint8_t>;
using vehiclesim::RpmsgFrame;

// Lines of the platform record (<TARN_ROOT>/tmp/tarn_platform.log).
std::vector<std::string> platformRecord();

// How many lines of the list are exactly the text.
inline size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

class Wickmor : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the program with the arguments and the time scale; waits until it has registered.
    // The default scale leaves the registration a second: enough on a loaded machine.
    void start(const std::vector<std::string>& args = {"--debug"}, const std::string& timeScale = "0.1");
    // Event 3, then the five start-up messages.
    void activate();
    // Sends a request and waits for its reply.
    std::optional<RpmsgFrame> request(uint16_t id, const Payload& payload = {});
    // Connects the supervisor's client of the external supervisor service.
    void connectSupervisorClient();
    // Calls a method of the external supervisor service and waits for the reply.
    bool callSupervisor(bool reset);

    testkit::LoopThread peers;
    testkit::FakeService<tarn::vigilux::VigiluxInterface> vigilux{peers};
    testkit::FakeService<HuAdapterInterface> hu{peers};
    testkit::FakeService<ConfigurationInterface> config{peers};
    testkit::FakeService<NadAdapterInterface> nad{peers};
    testkit::FakeService<WlanConfInterface> wlan{peers};
    vehiclesim::VehicleSim vehicle;
    testkit::DaemonProcess wickmor;

    tarn::armi::IoService io;
    std::vector<int32_t> supervisorEvents;
    std::unique_ptr<tarn::armi::Proxy<ExternalSupervisorInterface, 1>::ServiceListener> recorder;
    std::unique_ptr<tarn::vigilux::ExternalSupervisorProxy> supervisor;
};

}  // namespace icctest
