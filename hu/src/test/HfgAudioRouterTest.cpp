// Call audio in one process (HfgAudioFixture.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hu/src/test/HfgAudioFixture.h"

namespace {

using hutest::HfgAudioRouterTest;
using hutest::kHeadUnit;
using hutest::kNoCodecNegotiation;
using hutest::PipeSink;
using hutest::secondPass;
using hutest::writeWav;

using namespace std::chrono_literals;
using hf::CmeError;
using hf::HfGwIndicator;
using util::ConnectionMode;
using util::Status;

// Follows one call through the tone's whole life. route() reads "2" while the head unit plays the
// local tone and "0" once the modem's audio is connected, so those two values mark the hand-over.
TEST_F(HfgAudioRouterTest, AModemCallRingsThroughAlsaUntilAnsweredThenTheModemTakesThePcmBus) {
    const std::string wav = testkit::root() + "/ring1.wav";
    const auto samples = writeWav(wav, 7000, 7000);
    PipeSink& sink = *m_sink;
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    EXPECT_EQ(HfgAudioRouter::setRingtonePath4Hu(wav), 0);

    indicate(nad, HfGwIndicator::callSetup, 1);
    // Waits for more than three times the file's samples, which leaves room for a complete second
    // pass even if the passes don't follow each other directly.
    ASSERT_TRUE(spin([&] { return sink.kept().size() > 3 * samples.size(); }));
    EXPECT_EQ(route(), "2");
    const auto out = sink.kept();
    ASSERT_TRUE(std::equal(samples.begin(), samples.end(), out.begin()));  // sample-exact
    // secondPass gives the offset at which the file's samples begin again. 0 means there was no
    // repeat, since offset 0 belongs to the first pass.
    const std::size_t second = secondPass(out, samples);
    ASSERT_GT(second, 0u) << "the tone does not start again";
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin() + static_cast<long>(second)));

    // The capture has to exist before ATA is sent, or the player's pause line could be logged
    // before anything is listening for it.
    oswtest::LogCapture log;
    say("ATA");
    ASSERT_TRUE(spin([&] { return nad.count("answerCall") == 1; }));
    EXPECT_TRUE(toneStops(log, "Ringtone::workingThread() Go paused"));

    // The call becomes active before its setup ends. In the other order both indicators would be 0
    // for a moment, which reads as no call at all.
    indicate(nad, HfGwIndicator::call, 1);
    indicate(nad, HfGwIndicator::callSetup, 0);
    settle();
    modem.broadcast(bt::AudioEvent(bt::AudioEvents::EventIdConnected));
    EXPECT_TRUE(spin([&] { return route() == "0"; }));
}

// The modem's audio counts as up only when it came up: a failed link leaves the PCM bus alone.
TEST_F(HfgAudioRouterTest, AModemAudioLinkThatFailedIsNotTakenAsUp) {
    // The event below says "connected" and only its status says "failed", so this covers a router
    // that looks at the event kind alone.
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    indicate(nad, HfGwIndicator::call, 1);
    settle();
    const std::string before = route();
    // If the route were already "0" here, the later check that it hasn't changed would prove
    // nothing.
    ASSERT_NE(before, "0");
    bt::BtAddress none;
    router->getAudioRouter().onAudioSwitchEvents(AudioSwitch::connected, none, Status::failed,
                                                 AudioSwitch::nad, 0);
    EXPECT_EQ(route(), before);
    // The same call with a successful link does move the route to "0". That shows the first event
    // was ignored for its status and not because the call state blocked any change.
    modem.broadcast(bt::AudioEvent(bt::AudioEvents::EventIdConnected));
    EXPECT_TRUE(spin([&] { return route() == "0"; }));
}

// The head unit's audio link is up before the call rings (or comes up before the player listens):
// no link event follows, and the tone plays all the same.
TEST_F(HfgAudioRouterTest, ACallToneStartsOnAnAudioLinkThatIsAlreadyUp) {
    const std::string wav = testkit::root() + "/ring4.wav";
    const auto samples = writeWav(wav, 6000, 6000);
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    EXPECT_EQ(HfgAudioRouter::setRingtonePath4Hu(wav), 0);
    // The link comes up with no call present, and the total of 0 after settling shows that a link
    // alone starts no tone.
    btkit::CmgrInjection up;
    up.address = kHeadUnit;
    up.event = CMEVENT_AUDIO_LINK_CON;
    btkit::injectCmgr(up);
    settle();
    ASSERT_EQ(m_sink->total(), 0u);

    indicate(nad, HfGwIndicator::callSetup, 1);
    // Once more than one full pass is kept, the comparison below can read samples.size() elements
    // from out without running past its end.
    ASSERT_TRUE(spin([&] { return m_sink->kept().size() > samples.size(); })) << "no tone";
    const auto out = m_sink->kept();
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin()));

    // The player hears the link go down.
    oswtest::LogCapture log;
    // Copying the first injection keeps the same address, so the disconnect concerns the link that
    // was brought up above.
    btkit::CmgrInjection down = up;
    down.event = CMEVENT_AUDIO_LINK_DIS;
    btkit::injectCmgr(down);
    EXPECT_TRUE(toneStops(log, "Ringtone::workingThread() Go idle"));
}

TEST_F(HfgAudioRouterTest, WithoutAFileTheCallToneNeitherSpinsNorWrites) {
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    // Setting a path succeeds even when the file is missing. Playing a preview from the same path
    // is refused with invalidParam in the next test.
    EXPECT_EQ(HfgAudioRouter::setRingtonePath4Hu(testkit::root() + "/missing.wav"), 0);
    indicate(nad, HfGwIndicator::callSetup, 1);
    EXPECT_TRUE(spin([&] { return route() == "2"; }));
    // The predicate is never true, so spin uses up its whole time limit. That gives a faulty
    // player time to write something before the total is checked.
    spin([] { return false; }, 300ms);
    EXPECT_EQ(m_sink->total(), 0u);
    indicate(nad, HfGwIndicator::callSetup, 0);
    settle();
    // Destroying the router ends the player's thread.
    router.reset();
}

TEST_F(HfgAudioRouterTest, AUserPreviewPlaysOnceAndIsRefusedDuringACall) {
    const std::string wav = testkit::root() + "/ring2.wav";
    const auto samples = writeWav(wav, 5000, 900000);  // a length field beyond the file
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, kNoCodecNegotiation));
    EXPECT_EQ(HfgAudioRouter::playRingtoneOnHu(testkit::root() + "/missing.wav"), Status::invalidParam);
    // pending means that playback goes on after the call returns, so the end of the preview is
    // recognised by the single CMGR_RemoveAudioLink call.
    EXPECT_EQ(HfgAudioRouter::playRingtoneOnHu(wav), Status::pending);
    EXPECT_TRUE(spin([&] { return btkit::calls("CMGR_RemoveAudioLink").size() == 1; }));
    ASSERT_TRUE(spin([&] { return m_sink->drained(); }));  // written before the link was removed
    const auto out = m_sink->kept();
    ASSERT_GE(out.size(), samples.size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin()));
    EXPECT_EQ(secondPass(out, samples), 0u) << "a preview plays once";

    indicate(nad, HfGwIndicator::call, 1);
    settle();
    EXPECT_EQ(HfgAudioRouter::playRingtoneOnHu(wav), Status::busy);
}

TEST_F(HfgAudioRouterTest, APhoneRingingInBandIsLeftAloneUnlessSilenced) {
    // The features have to be replaced before start(), because the router asks the phone for them
    // once it is running.
    phone.clearRules("getGatewayFeatures");
    phone.on("getGatewayFeatures")
        .reply(I::FeaturesResult{Status::success, {hf::HfGwFeature::threeWay, hf::HfGwFeature::inBandRing}});
    const std::string wav = testkit::root() + "/ring3.wav";
    writeWav(wav, 3000, 3000);
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::phone, kNoCodecNegotiation));
    ASSERT_TRUE(spin([&] { return phone.count("getGatewayFeatures") == 1; }));
    // The count shows only that the request reached the fake. Settling lets the answer arrive, so
    // that the in-band feature is known before the phone rings.
    settle();
    EXPECT_EQ(HfgAudioRouter::setRingtonePath4Hu(wav), 0);
    // Drops the calls made during start-up, so the CMGR_CreateAudioLink checks below concern the
    // ringing alone.
    btkit::clearCalls();

    indicate(phone, HfGwIndicator::callSetup, 1);
    settle();
    EXPECT_EQ(route(), "x");  // neither a local tone nor an audio link
    EXPECT_TRUE(btkit::calls("CMGR_CreateAudioLink").empty());
    EXPECT_EQ(m_sink->total(), 0u);

    HfgAudioRouter::setBthSilent(true);  // fades the phone's in-band tone out
    ASSERT_TRUE(spin([&] { return phoneAudio.count("fadeOut") == 1; }));
    EXPECT_TRUE(phoneAudio.calls("fadeOut")[0].arg<bool>());
    // Ends the first ring and begins another, this time with silence already set when the ring
    // starts.
    indicate(phone, HfGwIndicator::callSetup, 0);
    indicate(phone, HfGwIndicator::callSetup, 1);  // silent: the head unit's link opens, still no tone
    EXPECT_TRUE(spin([] { return !btkit::calls("CMGR_CreateAudioLink").empty(); }));
    EXPECT_EQ(route(), "x");
    // Silence is set through a static function, so it is switched off again here and not left on
    // for whatever runs next in the process.
    HfgAudioRouter::setBthSilent(false);
}

// Each case lists what the unit announces, the +BCS lines it should then hear and the expected
// command bytes. In AT+BAC, 1 is CVSD and 2 is mSBC, so "1,2" leads to an offer of codec 2 and a
// first byte of 1, while the other two cases expect no offer and a first byte of 0.
TEST_F(HfgAudioRouterTest, TheAudioLinkNegotiatesTheCodecOnlyWithAUnitThatSupportsIt) {
    const struct {
        const char* name;
        uint32_t features;
        const char* codecs;
        std::vector<std::string> heard;
        std::vector<uint8_t> wbs;  // parameters of the wide-band speech command
    } cases[] = {
        {"codec negotiation, mSBC", btkit::kUnitFeatures, "AT+BAC=1,2", {"+BCS: 2"}, {1, 2, 0}},
        {"codec negotiation, CVSD only", btkit::kUnitFeatures, "AT+BAC=1", {}, {0, 2, 0}},
        {"no codec negotiation", kNoCodecNegotiation, nullptr, {}, {0, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the fixture by hand for each case. The first round discards what the framework
        // set up, and the framework's own TearDown cleans up after the last.
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad, c.features));
        if (c.codecs != nullptr) {
            say(c.codecs);
            // Any reply after the mark shows that the codec list was received, so the call can't
            // overtake it.
            ASSERT_TRUE(spin([&] { return !since().empty(); }));
        }
        btkit::clearVendorCommands();
        // Moves the mark past the lines received so far, so that since() returns only what the
        // call causes.
        m_mark = btkit::hfgUnitReceived(0).size();
        indicate(nad, HfGwIndicator::callSetup, 1);  // the call tone asks for the head unit's audio link
        ASSERT_TRUE(spin([&] { return route() == "2"; }));
        settle();
        std::vector<std::string> heard;
        for (const auto& line : since()) {
            // rfind with position 0 matches only at the start of the line, so other lines the unit
            // receives, such as indicators, are skipped.
            if (line.rfind("+BCS", 0) == 0) {
                heard.push_back(line);
            }
        }
        EXPECT_EQ(heard, c.heard);
        // With an offer outstanding the link has to wait, so none may be open until the unit
        // confirms with AT+BCS=2. The other cases open it without this exchange.
        if (!c.heard.empty()) {
            EXPECT_TRUE(btkit::calls("CMGR_CreateAudioLink").empty()) << "opened before the unit answered";
            say("AT+BCS=2");
            settle();
        }
        ASSERT_TRUE(spin([] { return !btkit::calls("CMGR_CreateAudioLink").empty(); }));
        const auto vendor = btkit::vendorCommands();
        ASSERT_FALSE(vendor.empty());
        EXPECT_EQ(vendor.front().opcode, 0xFC7E);
        EXPECT_EQ(vendor.front().parms, c.wbs);
    }
}

// There are two slots. headUnit takes 0, handset takes 1, and third then displaces handset from 1.
// A displaced channel is looked up as 65535, and getFree() gives -1 while both slots are taken.
TEST(HfgAudioRouterInstances, AThirdLinkTakesOverTheSecondInstanceAndTheDisplacedChannelIsIgnored) {
    btkit::reset();
    tarn::armi::IoService io;
    AudioSwitch audioSwitch{io};
    HfgAudioRouter router(io);
    HfgChannel headUnit{}, handset{}, third{};
    router.onHfConnectionReq(&headUnit, hf::HfDeviceType::headunit);
    router.onHfConnectionReq(&handset, hf::HfDeviceType::headset);
    router.onHfConnectionReq(&third, hf::HfDeviceType::headunit);
    EXPECT_EQ(router.getInst(&headUnit), 0u);
    EXPECT_EQ(router.getInst(&third), 1u);
    EXPECT_EQ(router.getInst(&handset), 65535u);
    EXPECT_EQ(router.getFree(), -1);
    // Starts at 9, which is neither slot, so a result of 1 must have been written by
    // isAcceptAllowed.
    unsigned index = 9;
    ASSERT_TRUE(router.isAcceptAllowed(index));
    EXPECT_EQ(index, 1u);  // the newest request carries the accept condition

    // Events of the displaced channel change nothing of the instance that now holds the slot.
    HfgCallbackParms parms{};
    parms.p.codecs = 3;
    // These four calls name the displaced handset. If one were applied by slot number, it would
    // hit third, which is why the slot and the accept condition are checked again afterwards.
    router.onHfUnitCodecs(&handset, &parms);
    router.onSelectedCodecInd(&handset, &parms);
    router.onServiceDisconnected(&handset, &parms);
    router.onCallHangUp(&handset);
    EXPECT_EQ(router.getInst(&third), 1u);
    EXPECT_TRUE(router.isAcceptAllowed(index));
    EXPECT_EQ(index, 1u);
    // The same disconnect from the channel that does hold slot 1 frees it and ends the accept
    // condition with it.
    router.onServiceDisconnected(&third, &parms);
    EXPECT_EQ(router.getFree(), 1);
    EXPECT_FALSE(router.isAcceptAllowed(index));
    btkit::reset();
}

}  // namespace
