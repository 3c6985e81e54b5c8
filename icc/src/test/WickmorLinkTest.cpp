// A vehicle side that stops reading, or whose device end closes: wickmor's loop goes on, what it
// sends meanwhile waits in a bounded queue, and the reset request and the shutdown confirmation
// go out once the link reads again.
#include <signal.h>

#include <algorithm>

#include "icc/src/test/WickmorFixture.h"
#include "proxies/DiagnosticProxy.h"

namespace icctest {
namespace {

enum class Stall { StopsReading, DeviceCloses };

class WickmorStalledLink : public Wickmor, public ::testing::WithParamInterface<Stall> {
protected:
    void stall() {
        if (GetParam() == Stall::StopsReading) {
            // Requests still reach wickmor; their answers fill the device and then its queue.
            vehicle.pauseReading(true);
            for (int i = 0; i < kFill; ++i) {
                ASSERT_TRUE(vehicle.send(6)) << i;
            }
            ASSERT_TRUE(wickmor.waitForOutput("outgoing queue full - message 6 dropped")) << wickmor.output();
        } else {
            vehicle.stop();
        }
    }
    void resume() {
        if (GetParam() == Stall::StopsReading) {
            vehicle.pauseReading(false);
        } else {
            ASSERT_TRUE(vehicle.start("/dev/rpmsg0"));
        }
    }
    static constexpr int kFill = 3000;  // 30 kB of answers: more than the device holds
};

std::string describeAll(const std::vector<RpmsgFrame>& frames) {
    std::string text;
    for (const auto& f : frames) {
        text += vehiclesim::VehicleSim::describe(f) + "\n";
    }
    return text;
}

TEST_P(WickmorStalledLink, LoopGoesOnAndTheResetRequestFollowsWhenTheLinkReadsAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connectSupervisorClient());
    ASSERT_NO_FATAL_FAILURE(activate());
    DiagnosticProxy diagnostic(io, "Diagnostic");
    ASSERT_TRUE(diagnostic.open());
    ASSERT_NO_FATAL_FAILURE(stall());

    // The supervisor and the reporting daemons are served all the while.
    const size_t alive = vigilux.count("notifyProgramAlive");
    ASSERT_TRUE(callSupervisor(false)) << wickmor.output();
    constexpr int kReports = 40;
    for (int level = 1; level <= kReports; ++level) {
        diagnostic.updateBtHuStatus(true, static_cast<uint8_t>(level));
    }
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return wickmor.output().find("signal level: 40") != std::string::npos; }, 20s))
        << wickmor.output();
    ASSERT_TRUE(callSupervisor(true)) << wickmor.output();
    ASSERT_TRUE(vigilux.waitFor("notifyProgramAlive", alive + 2, 20s)) << wickmor.output();
    EXPECT_TRUE(wickmor.running());
    const size_t from = vehicle.receivedCount();

    ASSERT_NO_FATAL_FAILURE(resume());
    ASSERT_TRUE(vehicle.waitForId(3, from)) << wickmor.output();
    // The newest signal level arrives, and of the levels reported meanwhile only it: the state
    // messages that waited were merged.
    auto newest = vehicle.waitFor(
        [](const RpmsgFrame& f) {
            return f.header.id == 12 && f.payload.size() == 3 && f.payload[0] == kReports;
        },
        from);
    ASSERT_TRUE(newest) << wickmor.output();
    auto request = this->request(6);
    ASSERT_TRUE(request) << wickmor.output();
    EXPECT_EQ(request->header.rStatus, 2);
    // The frames since the stall, as far as they are kept.
    auto frames = vehicle.received();
    const size_t since = std::min(frames.size(), vehicle.receivedCount() - from);
    frames.erase(frames.begin(), frames.end() - static_cast<std::ptrdiff_t>(since));
    EXPECT_EQ(
        std::count_if(frames.begin(), frames.end(), [](const RpmsgFrame& f) { return f.header.id == 12; }), 1)
        << describeAll(frames);
    // One stream in step: every frame numbered one above the one before it.
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(static_cast<uint16_t>(frames[i - 1].header.seq + 1), frames[i].header.seq)
            << describeAll(frames);
    }
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// Unscaled time: the confirmation may wait two seconds for the link after the event loop.
TEST_P(WickmorStalledLink, ShutdownConfirmationFollowsWhenTheLinkReadsAgain) {
    ASSERT_NO_FATAL_FAILURE(start({"--debug"}, "1"));
    ASSERT_NO_FATAL_FAILURE(connectSupervisorClient());
    ASSERT_NO_FATAL_FAILURE(activate());
    uint16_t seq = 0;
    if (GetParam() == Stall::StopsReading) {
        ASSERT_NO_FATAL_FAILURE(stall());
        seq = vehicle.requestShutdown().value();
    } else {
        seq = vehicle.requestShutdown().value();
    }
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return !supervisorEvents.empty(); }, 20s))
        << wickmor.output();
    if (GetParam() == Stall::DeviceCloses) {
        ASSERT_NO_FATAL_FAILURE(stall());
    }
    const size_t from = vehicle.receivedCount();

    ASSERT_TRUE(wickmor.signal(SIGTERM));
    ASSERT_TRUE(wickmor.waitForOutput("shutdown was requested")) << wickmor.output();
    ASSERT_NO_FATAL_FAILURE(resume());
    auto confirmation = vehicle.waitForId(4, from);
    ASSERT_TRUE(confirmation) << wickmor.output();
    EXPECT_EQ(confirmation->header.rSeq, seq);
    EXPECT_EQ(wickmor.waitExit(), 0) << wickmor.output();
    auto record = platformRecord();
    EXPECT_EQ(record, (std::vector<std::string>{"sync ", "halt "})) << wickmor.output();
}

INSTANTIATE_TEST_SUITE_P(Vehicle, WickmorStalledLink,
                         ::testing::Values(Stall::StopsReading, Stall::DeviceCloses),
                         [](const ::testing::TestParamInfo<Stall>& info) {
                             return info.param == Stall::StopsReading ? std::string("StopsReading")
                                                                      : std::string("DeviceCloses");
                         });

}  // namespace
}  // namespace icctest
