// The audio switch against fake phone-audio and modem-adapter services: the route file, the
// calls toward both sides and the events handed to the receiver.
#include "hu/src/AudioSwitch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/PhoneAudioInterface.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"

namespace {

using hutest::kPhone;

using namespace std::chrono_literals;

// The arguments of one receiver call. The status is left out because the receiver checks it on
// arrival.
struct Seen {
    AudioSwitch::AudioEvents event;
    bt::BtAddress address;
    AudioSwitch::AudioSource source;
    uint16_t value;
};

// The two fake services live on the loop thread of m_peers, while the switch works on m_io, which
// the tests advance through runUntil() and drain(). What the switch reports is collected in
// m_seen, and what it routes is read back from the file.
class AudioSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_route = testkit::prepare(AudioSwitch::routePath);
        // The file has to exist first, as the switch does not create it. The "x" is no route
        // character, so a route that was never written can be told from a written one.
        std::ofstream(m_route) << "x";
        m_switch.associate([this](AudioSwitch::AudioEvents e, bt::BtAddress& a, util::Status s,
                                  AudioSwitch::AudioSource src, uint16_t v) {
            EXPECT_EQ(s, util::Status::success);
            m_seen.push_back({e, a, src, v});
        });
    }
    // A missing file reads as an empty string.
    std::string route() const {
        std::ifstream in(m_route);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The limit turns an event that never comes into a failed assertion instead of a hang.
    bool runUntil(const std::function<bool()>& done) { return testkit::runUntil(m_io, done, 10s); }
    // Runs the loop a little so that posted work that should send nothing has run.
    void drain() {
        // The condition is never true, so the whole 300 ms are spent running the loop.
        testkit::runUntil(
            m_io, [] { return false; }, 300ms);
    }

    // Declared before the fakes that use it and therefore destroyed after them; the same holds for
    // m_io and the switch.
    testkit::LoopThread m_peers;
    testkit::FakeService<PhoneAudioInterface> m_phone{m_peers};
    testkit::FakeService<NadAdapterInterface> m_nad{m_peers};
    tarn::armi::IoService m_io;
    // Held by pointer so that a test can destroy the switch and build another, since a second one
    // cannot exist beside it.
    std::unique_ptr<AudioSwitch> m_owned = std::make_unique<AudioSwitch>(m_io);
    // Refers to the object in m_owned and must not be used once a test has reset that pointer.
    AudioSwitch& m_switch = *m_owned;
    std::string m_route;
    std::vector<Seen> m_seen;
};

// The characters are 0 for the modem, 1 for the phone and 2 for ALSA. Each write replaces the one
// before, and none of them needs initialize().
TEST_F(AudioSwitchTest, RouteFileHoldsOneCharacterPerSource) {
    m_switch.switchPcmNad();
    EXPECT_EQ(route(), "0");
    m_switch.switchPcmPhone();
    EXPECT_EQ(route(), "1");
    m_switch.switchPcmAlsa();
    EXPECT_EQ(route(), "2");
    // A missing route node is only logged.
    std::remove(m_route.c_str());
    m_switch.switchPcmNad();
    EXPECT_EQ(route(), "");
}

TEST_F(AudioSwitchTest, PhoneEventsReachTheReceiverAndTheAcceptGoesToTheRequestingPhone) {
    ASSERT_TRUE(m_switch.initialize(util::ConnectionMode::phone));
    m_phone.on("acceptAudio").replyDone();
    ASSERT_TRUE(m_phone.waitForClients(1));  // broadcasts reach connected clients only
    // In phone mode the switch opens no connection to the modem adapter.
    EXPECT_EQ(m_nad.clientCount(), 0u);

    bt::AudioEvent request(bt::AudioEvents::EventIdConnectionRequest);
    request.getParcels().add<bt::BtAddress>("btaddr") = kPhone;
    request.getParcels().add<uint8_t>("type") = 2;
    request.getParcels().add<uint8_t>("errorCode") = 0;
    m_phone.broadcast(request);
    ASSERT_TRUE(runUntil([&] { return m_seen.size() == 1; }));
    EXPECT_EQ(m_seen[0].event, AudioSwitch::acceptRequest);
    EXPECT_EQ(m_seen[0].address, kPhone);
    EXPECT_EQ(m_seen[0].source, AudioSwitch::phone);

    // Only the voice type is passed; the address in the resulting call is the one remembered from
    // the request event.
    m_switch.acceptPhoneAudioReq(BtDspInterface::WBS);
    ASSERT_TRUE(runUntil([&] { return m_phone.count("acceptAudio") == 1; }));
    auto [address, type] = m_phone.calls("acceptAudio")[0].args<bt::BtAddress, BtDspInterface::VoiceType>();
    EXPECT_EQ(address, kPhone);
    EXPECT_EQ(type, BtDspInterface::WBS);

    // An event without its parcel is dropped; the loop goes on.
    m_phone.broadcast(bt::AudioEvent(bt::AudioEvents::EventIdSelectedCodec));
    // This event carries no address, yet the receiver gets kPhone with it, again from the earlier
    // request.
    bt::AudioEvent codec(bt::AudioEvents::EventIdSelectedCodec);
    codec.getParcels().add<uint16_t>("codec") = 2;
    m_phone.broadcast(codec);
    bt::AudioEvent connected(bt::AudioEvents::EventIdConnected);
    connected.getParcels().add<bt::BtAddress>("btaddr") = kPhone;
    m_phone.broadcast(connected);
    // Four events were broadcast up to here, but the codec event without its parcel adds nothing,
    // so three are seen.
    ASSERT_TRUE(runUntil([&] { return m_seen.size() == 3; }));
    EXPECT_EQ(m_seen[1].event, AudioSwitch::selectedCodec);
    EXPECT_EQ(m_seen[1].value, 2);
    EXPECT_EQ(m_seen[1].address, kPhone);
    EXPECT_EQ(m_seen[2].event, AudioSwitch::connected);
    EXPECT_EQ(route(), "1");

    // Written past the switch, so that any route write on disconnection would show as a change
    // from "2".
    std::ofstream(m_route) << "2";
    bt::AudioEvent disconnected(bt::AudioEvents::EventIdDisconnected);
    disconnected.getParcels().add<bt::BtAddress>("btaddr") = kPhone;
    m_phone.broadcast(disconnected);
    ASSERT_TRUE(runUntil([&] { return m_seen.size() == 4; }));
    EXPECT_EQ(m_seen[3].event, AudioSwitch::disconnected);
    EXPECT_EQ(route(), "2");  // phone audio ending leaves the route
}

TEST_F(AudioSwitchTest, DuplicateRequestsWaitForTheFirstAnswer) {
    ASSERT_TRUE(m_switch.initialize(util::ConnectionMode::phoneAndNad));
    // The first request stays unanswered, so the second one is made while it is still open.
    m_phone.on("disconnectAudio").never();
    m_switch.disconnectPhoneAudio();
    m_switch.disconnectPhoneAudio();
    ASSERT_TRUE(runUntil([&] { return m_phone.count("disconnectAudio") == 1; }));
    drain();  // the second request is dropped
    EXPECT_EQ(m_phone.count("disconnectAudio"), 1u);
}

TEST_F(AudioSwitchTest, ModemSpeechModeAndModemAudioEvents) {
    ASSERT_TRUE(m_switch.initialize(util::ConnectionMode::phoneAndNad));
    m_nad.on("setAudioSapmlingRate").reply(nad::Status{});
    ASSERT_TRUE(m_nad.waitForClients(1));
    // Four calls make two requests. NBS is already set and sends nothing, WBS sends rate 1, the
    // repeated WBS sends nothing, and NBS sends rate 0.
    m_switch.switchNadSpeechMode(BtDspInterface::NBS);  // already the initial one
    m_switch.switchNadSpeechMode(BtDspInterface::WBS);
    m_switch.switchNadSpeechMode(BtDspInterface::WBS);
    m_switch.switchNadSpeechMode(BtDspInterface::NBS);
    ASSERT_TRUE(runUntil([&] { return m_nad.count("setAudioSapmlingRate") == 2; }));
    const auto calls = m_nad.calls("setAudioSapmlingRate");
    EXPECT_EQ(calls[0].arg<NadAdapterInterface::SamplingRate>(), NadAdapterInterface::SamplingRate(1));
    EXPECT_EQ(calls[1].arg<NadAdapterInterface::SamplingRate>(), NadAdapterInterface::SamplingRate(0));

    // Sets the route to "0" first, so that the later "1" can only come from the disconnection.
    m_switch.switchPcmNad();
    m_nad.broadcast(bt::AudioEvent(bt::AudioEvents::EventIdConnected));
    ASSERT_TRUE(runUntil([&] { return m_seen.size() == 1; }));
    EXPECT_EQ(route(), "0");
    m_nad.broadcast(bt::AudioEvent(bt::AudioEvents::EventIdDisconnected));
    ASSERT_TRUE(runUntil([&] { return m_seen.size() == 2; }));
    EXPECT_EQ(route(), "1");  // modem audio ending falls back to the phone side
    EXPECT_EQ(m_seen[1].source, AudioSwitch::nad);
    // The modem has no phone address, so its events carry the all-zero one.
    EXPECT_EQ(m_seen[1].address, bt::BtAddress("00:00:00:00:00:00"));
}

TEST_F(AudioSwitchTest, ModeDecidesWhatIsOpenedAndSent) {
    ASSERT_TRUE(m_switch.initialize(util::ConnectionMode::nad));
    // In nad mode the phone calls are dropped without even opening a connection to the phone
    // service.
    m_switch.connectPhoneAudio(BtDspInterface::NBS);
    m_switch.fadeOut(true);
    EXPECT_TRUE(m_nad.waitForClients(1));
    drain();
    EXPECT_EQ(m_phone.clientCount(), 0u);
    // One switch may exist at a time: a second constructor throws, and get() returns the existing
    // one.
    EXPECT_THROW(AudioSwitch second(m_io), std::logic_error);
    EXPECT_EQ(&AudioSwitch::get(), &m_switch);

    // The first switch has to be gone before the next line, or that constructor would throw too.
    m_owned.reset();
    AudioSwitch other(m_io);
    // With the phone service stopped, initialize() in phone mode reports failure.
    m_phone.stop();
    EXPECT_FALSE(other.initialize(util::ConnectionMode::phone));
}

}  // namespace

// The phone asks again while the accept or connect for its first request is still on the wire: the
// call on the wire does the work, and the loop goes on.
TEST_F(AudioSwitchTest, ASecondAcceptOrConnectWhileTheFirstIsOnTheWireIsDropped) {
    ASSERT_TRUE(m_switch.initialize(util::ConnectionMode::phone));
    struct Case {
        const char* method;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"acceptAudio", [this] { m_switch.acceptPhoneAudioReq(BtDspInterface::NBS); }},
        {"connectAudio", [this] { m_switch.connectPhoneAudio(BtDspInterface::WBS); }},
        {"rejectAudio", [this] { m_switch.rejectPhoneAudioReq(0); }},
    };
    // Earlier rows are still unanswered when the next one runs, so an open call blocks repeats of
    // its own method but not the other methods.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        m_phone.on(c.method).never();
        c.call();
        c.call();
        ASSERT_TRUE(runUntil([&] { return m_phone.count(c.method) == 1; }));
        // Gives a wrongly sent second call time to arrive before the count is checked again.
        drain();
        EXPECT_EQ(m_phone.count(c.method), 1u);
    }
    EXPECT_TRUE(m_seen.empty());
}

// dovrel leaves while an accept waits for its answer, and the next request finds its service gone:
// each time the receiver hears the phone's audio disconnected instead of waiting for an event that
// cannot come; the loop goes on.
TEST_F(AudioSwitchTest, PhoneAudioServiceGoneTakesTheDisconnectionPath) {
    ASSERT_TRUE(m_switch.initialize(util::ConnectionMode::phone));
    ASSERT_TRUE(m_phone.waitForClients(1));
    m_phone.on("acceptAudio").never();
    m_switch.acceptPhoneAudioReq(BtDspInterface::NBS);
    // The request must have reached the service before the connection is cut; otherwise this would
    // test a failed send and not a lost answer.
    ASSERT_TRUE(runUntil([&] { return m_phone.count("acceptAudio") == 1; }));
    m_phone.disconnectAll();
    ASSERT_TRUE(runUntil([&] { return m_seen.size() == 1; }));
    EXPECT_EQ(m_seen[0].event, AudioSwitch::disconnected);
    EXPECT_EQ(m_seen[0].source, AudioSwitch::phone);

    // This request never reaches the service, as the zero count at the end shows, yet it still
    // yields a disconnected event.
    m_switch.connectPhoneAudio(BtDspInterface::WBS);
    ASSERT_TRUE(runUntil([&] { return m_seen.size() == 2; }));
    EXPECT_EQ(m_seen[1].event, AudioSwitch::disconnected);
    // Calls nobody waits for are only logged.
    m_switch.rejectPhoneAudioReq(0);
    m_switch.disconnectPhoneAudio();
    m_switch.confirmCodec(BtDspInterface::WBS);
    m_switch.fadeOut(true);
    drain();
    // The four calls above add no event, unlike accept and connect.
    EXPECT_EQ(m_seen.size(), 2u);
    EXPECT_EQ(m_phone.count("acceptAudio"), 1u);
    EXPECT_EQ(m_phone.count("connectAudio"), 0u);
}
