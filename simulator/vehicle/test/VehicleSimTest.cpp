// The simulated vehicle processor in process, with the test in the place of the unit on the
// device: what it keeps of the frames it receives, and frames the unit does not take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "simulator/vehicle/VehicleSim.h"
#include "util/SysPath.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;

// The unit's end of the device, opened as wickmor opens it.
class UnitEnd {
public:
    UnitEnd()
        : m_fd(open(util::sysPath("/dev/rpmsg0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {}
    ~UnitEnd() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    int fd() const { return m_fd; }
    bool write(const vehiclesim::Payload& bytes) const {
        return ::write(m_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Everything waiting in the device.
    vehiclesim::Payload drain() const {
        vehiclesim::Payload all;
        uint8_t buffer[4096];
        for (ssize_t n; (n = read(m_fd, buffer, sizeof(buffer))) > 0;) {
            all.insert(all.end(), buffer, buffer + n);
        }
        return all;
    }

private:
    int m_fd;
};

TEST(VehicleSim, KeepsTheLatestFramesItReceives) {
    vehiclesim::VehicleSim vehicle;
    ASSERT_TRUE(vehicle.start("/dev/rpmsg0"));
    UnitEnd unit;
    ASSERT_GE(unit.fd(), 0);
    constexpr size_t kSent = vehiclesim::VehicleSim::kKept + 100;
    for (size_t i = 0; i < kSent; ++i) {
        ASSERT_TRUE(unit.write(icc::encodeFrame({2, static_cast<uint16_t>(i), 0, 0, 0}, {})));
    }
    auto last =
        vehicle.waitFor([](const icc::RpmsgFrame& f) { return f.header.seq == kSent - 1; }, kSent - 1);
    ASSERT_TRUE(last);
    auto kept = vehicle.received();
    ASSERT_EQ(kept.size(), vehiclesim::VehicleSim::kKept);
    EXPECT_EQ(kept.front().header.seq, 100);
    EXPECT_EQ(vehicle.receivedCount(), kSent);
    // Numbers count on from the first frame: one no longer kept is not found any more.
    EXPECT_FALSE(vehicle.waitFor([](const icc::RpmsgFrame& f) { return f.header.seq == 5; }, 0, 0ms));
    vehicle.clearReceived();
    EXPECT_EQ(vehicle.receivedCount(), 0u);
}

// A unit that does not read: the frame it did not take whole is reported unsent, its seq is used
// for the next frame, and the unit's stream starts again at a frame, not in the middle of one.
TEST(VehicleSim, FrameTheUnitDoesNotTakeIsNotSentAndLeavesNoPart) {
    vehiclesim::VehicleSim vehicle;
    ASSERT_TRUE(vehicle.start("/dev/rpmsg0"));
    UnitEnd unit;
    ASSERT_GE(unit.fd(), 0);
    std::atomic<bool> done{false};
    std::optional<uint16_t> seq{7};
    std::thread sender([&] {
        seq = vehicle.send(27, vehiclesim::Payload(60000, 0xaa));  // more than the device holds
        done = true;
    });
    // The sender gives up once its time has passed on the seam's clock.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < end) {
        tarn_time_advance_ms(1000);
        std::this_thread::sleep_for(10ms);
    }
    const bool gaveUp = done;
    if (!gaveUp) {
        // Let a sender that waits for good go before failing.
        while (!done) {
            unit.drain();
            std::this_thread::sleep_for(10ms);
        }
    }
    sender.join();
    ASSERT_TRUE(gaveUp);
    EXPECT_FALSE(seq);
    EXPECT_TRUE(unit.drain().empty());

    std::optional<uint16_t> next = vehicle.send(6, {1, 2});
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 0);
    auto frame = icc::encodeFrame({6, 0, 0, 0, 0}, {1, 2});
    pollfd p{unit.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    EXPECT_EQ(unit.drain(), frame);
}

// A unit that does not read: frames go while the device has room for them whole, the first without
// room is reported unsent, and the unit finds exactly the frames reported sent, whole and in order;
// the next frame follows them with the seq the unsent one had.
TEST(VehicleSim, UnitGetsExactlyTheFramesReportedSent) {
    vehiclesim::VehicleSim vehicle;
    ASSERT_TRUE(vehicle.start("/dev/rpmsg0"));
    UnitEnd unit;
    ASSERT_GE(unit.fd(), 0);
    std::atomic<bool> done{false};
    vehiclesim::Payload sent;
    uint16_t frames = 0;
    std::thread sender([&] {
        for (;; ++frames) {
            const vehiclesim::Payload payload(135, static_cast<uint8_t>(frames));
            std::optional<uint16_t> seq = vehicle.send(27, payload);
            if (!seq) {
                break;
            }
            EXPECT_EQ(*seq, frames);
            auto frame = icc::encodeFrame({27, frames, 0, 0, 0}, payload);
            sent.insert(sent.end(), frame.begin(), frame.end());
        }
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < end) {
        tarn_time_advance_ms(1000);
        std::this_thread::sleep_for(10ms);
    }
    const bool gaveUp = done;
    while (!done) {
        unit.drain();
        std::this_thread::sleep_for(10ms);
    }
    sender.join();
    ASSERT_TRUE(gaveUp);
    EXPECT_GT(frames, 0);
    const vehiclesim::Payload got = unit.drain();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);

    std::optional<uint16_t> next = vehicle.send(6, {1, 2});
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, frames);
    pollfd p{unit.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    EXPECT_TRUE(unit.drain() == icc::encodeFrame({6, frames, 0, 0, 0}, {1, 2}));
}

}  // namespace
