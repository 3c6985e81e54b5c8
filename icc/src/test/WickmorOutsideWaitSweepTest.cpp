// wickmor's sweep over its calls that can wait on something outside the process
// (testing/OutsideWaits.h): for each, the other end stops taking or giving, and wickmor still
// answers the supervisor within a second.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "icc/src/test/WickmorFixture.h"
#include "testing/FullAcceptQueue.h"
#include "testing/OutsideWaitProbe.h"
#include "testing/OutsideWaitSweep.h"
#include "testing/TestRoot.h"

namespace icctest {
namespace {

using testkit::kLoopAnswers;
using testkit::timed;

class WickmorOutsideWaitSweep : public Wickmor {
protected:
    void expectLoopAnswers() {
        EXPECT_LT(timed([&] { EXPECT_TRUE(callSupervisor(false)); }), kLoopAnswers);
    }

public:
    // "release" is a FIFO that no writer opens and "version" a file of 256 MB without a line end:
    // message 26 goes out with their fields 0, as without the files, and neither is read.
    void versionFilesStall() {
        std::string dir = testkit::prepare("/data/icc/x");
        dir = dir.substr(0, dir.rfind('/'));
        const std::string release = dir + "/release";
        ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
        const int version =
            ::open((dir + "/version").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(version, 0);
        ASSERT_EQ(::ftruncate(version, 256 << 20), 0);
        ::close(version);
        ASSERT_NO_FATAL_FAILURE(start({"--debug", "--datapath=" + dir}));
        ASSERT_NO_FATAL_FAILURE(connectSupervisorClient());
        {
            // A writer that comes and goes lets go of an open that waits for one.
            testkit::Watchdog watchdog([&] { ::close(::open(release.c_str(), O_WRONLY | O_NONBLOCK)); });
            ASSERT_NO_FATAL_FAILURE(activate());
        }
        auto frame = vehicle.waitForId(26);
        ASSERT_TRUE(frame);
        Payload expected(22, 0);
        expected[7] = 1;
        EXPECT_EQ(frame->payload, expected);
        // Logged before the frame left, but read from the daemon's pipe on a thread of its own.
        EXPECT_TRUE(wickmor.waitForOutput("file release not read: not a regular file")) << wickmor.output();
        EXPECT_TRUE(wickmor.waitForOutput("file version not read: larger than 4096 bytes"))
            << wickmor.output();
        expectLoopAnswers();
        ::unlink(release.c_str());
        ::unlink((dir + "/version").c_str());
    }

    // The vehicle processor stops reading while it sends requests: their answers fill the device and
    // wickmor's queue.
    void vehicleLinkTakesNothing() {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(connectSupervisorClient());
        ASSERT_NO_FATAL_FAILURE(activate());
        vehicle.pauseReading(true);
        for (int i = 0; i < 3000; ++i) {  // 30 kB of answers: more than the device holds
            ASSERT_TRUE(vehicle.send(6)) << i;
        }
        ASSERT_TRUE(wickmor.waitForOutput("outgoing queue full - message 6 dropped")) << wickmor.output();
        expectLoopAnswers();
        vehicle.pauseReading(false);
    }

    // marlend's service accepts nothing when wickmor activates: the activation fails at once, as
    // without marlend, instead of waiting for it.
    void serviceAcceptQueueFull() {
        const testkit::FullAcceptQueue marlend("/tmp/HuService_HuAdapter");
        ASSERT_TRUE(marlend.full());
        ASSERT_NO_FATAL_FAILURE(start());
        testkit::Watchdog watchdog([&] { marlend.drain(); });
        vigilux.broadcast(tarn::vigilux::VigiluxInterface::AllProgramsRegistered);
        EXPECT_LT(timed([&] { EXPECT_TRUE(wickmor.waitForOutput("failed to activate rpmsg proxy module")); }),
                  kLoopAnswers)
            << wickmor.output();
        EXPECT_NE(wickmor.output().find("failed to connect to hu adapter interface"), std::string::npos);
    }
};

TEST_F(WickmorOutsideWaitSweep, EveryWaitOfWickmorLeavesTheLoopAnswering) {
    const auto fresh = [this](void (WickmorOutsideWaitSweep::*stall)()) {
        return [this, stall] {
            TearDown();
            SetUp();
            (this->*stall)();
        };
    };
    testkit::sweepOutsideWaits(
        "wickmor",
        {
            {"version files FIFO or too large", fresh(&WickmorOutsideWaitSweep::versionFilesStall)},
            {"vehicle link takes nothing", fresh(&WickmorOutsideWaitSweep::vehicleLinkTakesNothing)},
            {"service accept queue full", fresh(&WickmorOutsideWaitSweep::serviceAcceptQueueFull)},
        });
}

}  // namespace
}  // namespace icctest
