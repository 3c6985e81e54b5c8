// The privacy mode written back to the configuration while the configuration service answers
// slowly: a burst of changes keeps one write on the wire and ends with the last mode stored.
#include "hu/src/ConfigSynchronizer.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "proxies/ConfigurationInterface.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/WaitUntil.h"
#include "util/event/SystemEvent.h"

namespace {

using namespace std::chrono_literals;

// A privacy event goes through the notifier to the synchronizer, which writes through the proxy to
// the fake service. The service holds its answers back, so a test decides when each write ends.
class ConfigSynchronizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Leaves each write open until the test calls release.
        config.on("setBoolean").never();
        ASSERT_TRUE(proxy.open());
        notifier.connect(&synchronizer, ConfigSynchronizer::listenerName);
    }
    // Disconnected while both objects still exist; members are destroyed after TearDown.
    void TearDown() override { notifier.disconnect(&synchronizer); }
    void privacy(bool mode) {
        util::SystemEvent event(util::SystemEvents::privacyMode);
        event.getParcels().add<bool>("mode") = mode;
        notifier.emitEvent(event);
    }
    bool stored(std::size_t index, bool mode) {
        // The index counts from zero, so index 1 waits for a second call. Returning on a time-out
        // keeps the access below within the recorded calls.
        if (!testkit::runUntil(
                io, [&] { return config.count("setBoolean") > index; }, 5s)) {
            return false;
        }
        const auto [category, name, value] =
            config.calls("setBoolean")[index].args<ConfigurationInterface::Category, std::string, bool>();
        return category == ConfigurationInterface::BluetoothConfig && name == "bthu.privacy_mode" &&
               value == mode;
    }

    testkit::LoopThread peers;
    testkit::FakeService<ConfigurationInterface> config{peers};
    tarn::armi::IoService io;
    ConfigurationProxy proxy{io, "Config"};
    SystemEventNotifier notifier;
    ConfigSynchronizer synchronizer{proxy, notifier};
};

TEST_F(ConfigSynchronizerTest, ABurstOfPrivacyChangesStoresTheLastModeOneWriteAtATime) {
    // Even steps send true and odd ones false: the burst starts with true at 0 and ends with false
    // at 11.
    for (int i = 0; i < 12; ++i) {
        privacy(i % 2 == 0);
    }
    ASSERT_TRUE(stored(0, true));
    // No answer has been released, so a second write appearing in these 50 ms would break the
    // one-at-a-time rule.
    testkit::runUntil(
        io, [] { return false; }, 50ms);
    EXPECT_EQ(config.count("setBoolean"), 1u);

    ASSERT_TRUE(config.release("setBoolean", testkit::FakeReply::done()));
    // The second write carries the mode of step 11; the ten changes between the first and the last
    // are never written.
    ASSERT_TRUE(stored(1, false));
    // Sent while the second write is still open, so it has to wait for the release below.
    privacy(true);
    ASSERT_TRUE(config.release("setBoolean", testkit::FakeReply::done()));
    ASSERT_TRUE(stored(2, true));
    ASSERT_TRUE(config.release("setBoolean", testkit::FakeReply::done()));
    testkit::runUntil(
        io, [] { return false; }, 50ms);
    // Thirteen changes in all led to three writes, and none follows the last answer.
    EXPECT_EQ(config.count("setBoolean"), 3u);
}

}  // namespace
