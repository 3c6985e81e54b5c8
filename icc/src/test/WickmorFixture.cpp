/*
 * Runs wickmor against fake services and a simulated vehicle device. SetUp has to prepare the
 * supervisor's replies and the device before start launches the process; activate then broadcasts
 * the event that leads to the start-up messages. The fakes share the peers loop, while the
 * supervisor client uses the fixture's io, which callSupervisor runs until its completion arrives.
 */
#include "icc/src/test/WickmorFixture.h"

#include <fstream>

#include "util/SysPath.h"

namespace icctest {

namespace {

// Holds a reference to the fixture's event list, so that list must outlive the recorder.
class EventRecorder : public tarn::armi::Proxy<ExternalSupervisorInterface, 1>::ServiceListener {
public:
    explicit EventRecorder(std::vector<int32_t>& events) : m_events(events) {}
    void onServiceEvent(const ExternalSupervisorInterface::Event& event) override {
        m_events.push_back(event);
    }

private:
    std::vector<int32_t>& m_events;
};

}  // namespace

std::vector<std::string> platformRecord() {
    std::ifstream in(util::sysPath("/tmp/tarn_platform.log"));
    std::vector<std::string> lines;
    // A file that can't be opened gives an empty list, so counts over it are 0.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void Wickmor::SetUp() {
    vigilux.on("registerProgram").reply(int32_t(0));
    vigilux.on("notifyProgramAlive").reply(int32_t(0));
    ASSERT_TRUE(vehicle.start("/dev/rpmsg0"));
}

void Wickmor::TearDown() {
    // The proxy goes first, while the listener it was given as a raw pointer still exists.
    supervisor.reset();
    if (wickmor.running()) {
        wickmor.kill();
    }
    vehicle.stop();
}

void Wickmor::start(const std::vector<std::string>& args, const std::string& timeScale) {
    ASSERT_TRUE(wickmor.start(WICKMOR_PATH, args, {{"TARN_TIME_SCALE", timeScale}}));
    ASSERT_TRUE(vigilux.waitFor("registerProgram", 1, 20s)) << wickmor.output();
    ASSERT_TRUE(wickmor.waitForOutput("enter io_service loop")) << wickmor.output();
}

void Wickmor::activate() {
    vigilux.broadcast(tarn::vigilux::VigiluxInterface::AllProgramsRegistered);
    // Id 11 is the last start-up message, so its arrival means the earlier ones are in.
    ASSERT_TRUE(vehicle.waitForId(11)) << wickmor.output();
}

std::optional<RpmsgFrame> Wickmor::request(uint16_t id, const Payload& payload) {
    auto seq = vehicle.send(id, payload);
    if (!seq) {
        return std::nullopt;
    }
    return vehicle.waitForReply(id, *seq, 10s);
}

void Wickmor::connectSupervisorClient() {
    recorder = std::make_unique<EventRecorder>(supervisorEvents);
    supervisor = std::make_unique<tarn::vigilux::ExternalSupervisorProxy>(io, "ExternalSupervisor");
    supervisor->addServiceListener(recorder.get());
    ASSERT_TRUE(supervisor->open());
}

bool Wickmor::callSupervisor(bool reset) {
    bool done = false;
    // Starts as an error: only a completion that reports success makes the call return true.
    tarn::armi::ErrorCode result = tarn::armi::net::error::operation_aborted;
    auto completion = [&](const tarn::armi::ErrorCode& ec) {
        done = true;
        result = ec;
    };
    if (reset) {
        supervisor->triggerSystemReset(completion);
    } else {
        supervisor->notifySystemAlive(completion);
    }
    return testkit::runUntil(
               io, [&] { return done; }, 10s) &&
           !result;
}

}  // namespace icctest
