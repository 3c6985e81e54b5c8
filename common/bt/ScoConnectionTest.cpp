/*
 * Drives a ScoConnection against the simulated connection manager, with a recorder in place of the
 * audio path. Events go in through inject, and the outcome of an accept or disconnect is looked
 * for after a further pump, so each test controls when the link changes state. The checks read
 * three records: the kit calls the simulator logged, what the path was told, and the events the
 * callback received. Clearing a record before a step limits later checks to what that step caused.
 */
#include "bt/ScoConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/btkit/BtKitControl.h"

namespace {

// Records what the link does to the audio path.
class RecordingDsp : public BtDspInterface {
public:
    bool initialize() override { return true; }
    void setNegotiatedSpeechType(VoiceType type) override { negotiated.push_back(type); }
    void setRequestedSpeechType(VoiceType) override {}
    util::Status set(VoiceType) override { return util::Status::success; }
    util::Status set() override { return util::Status::success; }
    util::Status start(uint16_t handle, VoiceType type) override {
        started.push_back({handle, type});
        return util::Status::success;
    }
    util::Status stop() override {
        ++stops;
        return util::Status::success;
    }
    // Kept so that a test can fire path completions itself, and can see that the destructor of the
    // link has replaced the callback with an empty one.
    void connect(Callback c) override { callback = std::move(c); }
    util::Status destroy() override { return util::Status::success; }

    struct Start {
        uint16_t handle;
        VoiceType type;
    };
    std::vector<VoiceType> negotiated;
    std::vector<Start> started;
    int stops = 0;
    Callback callback;
};

struct Seen {
    bt::ScoConnection::ScoEvents event;
    util::Status status;
    uint8_t errCode;
    uint8_t linkType;
};

const BD_ADDR kPhone = btkit::makeAddress(0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F);

class ScoConnectionTest : public ::testing::Test {
protected:
    // The device has to exist in the simulator before bind looks for it, and the callback is set
    // before bind so that it is in place for the first event. The closing pump delivers whatever
    // binding queued, so that it does not mix with the events of the test.
    void SetUp() override {
        btkit::reset();
        btkit::setPumped(true);
        btkit::RemoteDesc desc;
        desc.address = kPhone;
        desc.state = BDS_CONNECTED;
        desc.aclHandle = 0x2A;
        btkit::addDevice(desc);
        m_sco = std::make_unique<bt::ScoConnection>(m_dsp, 0);
        m_sco->connect([this](bt::ScoConnection::ScoEvents e, bt::BtAddress& a, util::Status s, uint8_t err,
                              uint8_t type) {
            EXPECT_EQ(a, bt::BtAddress(kPhone));
            m_seen.push_back({e, s, err, type});
        });
        ASSERT_TRUE(m_sco->bind(bt::BtAddress(kPhone), true));
        btkit::pump();
    }
    // The link goes first: its destructor still deregisters its handler with the simulator, and
    // its callback writes to m_seen, which as the later member would otherwise be destroyed before
    // it.
    void TearDown() override {
        m_sco.reset();
        btkit::reset();
    }
    void inject(CmgrEvent event, uint8_t linkType = BLT_ESCO, uint8_t airMode = BSAM_CVSD,
                BtStatus status = BT_STATUS_SUCCESS, uint8_t errCode = 0) {
        btkit::CmgrInjection in;
        in.address = kPhone;
        in.event = event;
        in.linkType = linkType;
        in.airMode = airMode;
        in.status = status;
        in.errCode = errCode;
        btkit::injectCmgr(in);
        btkit::pump();
    }
    // The parameter set the next accepted request goes out with.
    long long acceptedParms() {
        // There is deliberately no pump after the accept: the link outcome stays pending, and the
        // caller decides when it arrives. The result -1 means that accept set no parameters at
        // all.
        btkit::clearCalls();
        inject(CMEVENT_AUDIO_LINK_REQ);
        EXPECT_EQ(m_sco->accept(), util::Status::pending);
        auto parms = btkit::calls("CMGR_SetAudioDefaultParms");
        return parms.empty() ? -1 : parms.back().args.at(0);
    }

    // Declared before m_sco so that it outlives the link, which holds a pointer to it.
    RecordingDsp m_dsp;
    std::unique_ptr<bt::ScoConnection> m_sco;
    std::vector<Seen> m_seen;
};

TEST_F(ScoConnectionTest, WideBandLinkStartsThePathAndKeepsTheTransparentSet) {
    m_sco->setSpeechType(BtDspInterface::WBS);
    btkit::clearCalls();
    inject(CMEVENT_AUDIO_LINK_REQ);
    ASSERT_EQ(m_sco->accept(), util::Status::pending);
    EXPECT_EQ(btkit::calls("CMGR_SetAudioChannelType").at(0).args.at(0), 3);
    EXPECT_EQ(btkit::calls("CMGR_SetAudioDefaultParms").at(0).args.at(0), 7);
    btkit::pump();  // the model brings a transparent eSCO link up for set 7
    ASSERT_EQ(m_dsp.started.size(), 1u);
    EXPECT_EQ(m_dsp.started[0].type, BtDspInterface::WBS);
    EXPECT_EQ(m_dsp.started[0].handle, 0x0100);
    // While the link is up, both a new connect and another accept are refused, with different
    // statuses.
    EXPECT_EQ(m_sco->connect(BtDspInterface::WBS), util::Status::inUse);
    EXPECT_EQ(m_sco->accept(), util::Status::failed);

    ASSERT_EQ(m_sco->disconnect(), util::Status::pending);
    btkit::pump();
    EXPECT_EQ(m_dsp.stops, 1);
    ASSERT_EQ(m_seen.size(), 3u);
    EXPECT_EQ(m_seen[0].event, bt::ScoConnection::AcceptReq);
    EXPECT_EQ(m_seen[1].event, bt::ScoConnection::Connected);
    EXPECT_EQ(m_seen[1].status, util::Status::success);
    EXPECT_EQ(m_seen[1].linkType, BLT_ESCO);
    EXPECT_EQ(m_seen[2].event, bt::ScoConnection::Disconnected);
    EXPECT_EQ(m_seen[2].errCode, 0x16);
    // The set that worked survives the disconnect: the next request is again answered with 7.
    EXPECT_EQ(acceptedParms(), 7);
}

TEST_F(ScoConnectionTest, InvalidParametersFallBackFromSevenToSixToFive) {
    m_sco->setSpeechType(BtDspInterface::WBS);
    // Drops what setup and setSpeechType reported, so that the counts below cover the fallback
    // alone.
    m_dsp.negotiated.clear();
    // Set tried, and how often the path has been told narrow band after its failure.
    const struct {
        long long parms;
        std::size_t narrowBand;
    } steps[] = {{7, 0}, {6, 1}, {5, 2}};
    for (const auto& step : steps) {
        // Queued ahead of the accept that is to fail. Each failure moves the next request one set
        // down: 7 fails and 6 is tried without a word to the path, 6 fails and the path is told
        // narrow band, 5 fails and it is told so again.
        btkit::queueOutcomes("CMGR_AcceptAudioLink", {{BT_STATUS_FAILED, 0x1E}});
        EXPECT_EQ(acceptedParms(), step.parms);
        btkit::pump();
        ASSERT_FALSE(m_seen.empty());
        // A failed setup is also reported as Connected; the status and error code tell it from a
        // link that came up.
        EXPECT_EQ(m_seen.back().event, bt::ScoConnection::Connected);
        EXPECT_EQ(m_seen.back().errCode, 0x1E);
        EXPECT_NE(m_seen.back().status, util::Status::success);
        // Wide band is given up once the set is down to a narrow-band one.
        EXPECT_EQ(m_dsp.negotiated.size(), step.narrowBand);
    }
    EXPECT_EQ(m_dsp.negotiated.back(), BtDspInterface::NBS);
    EXPECT_TRUE(m_dsp.started.empty());

    // The air mode rejected goes straight to the narrow-band set.
    m_sco->setSpeechType(BtDspInterface::WBS);
    // Setting wide band again has lifted the set from 5 back to 7. With this error code the next
    // request skips 6.
    btkit::queueOutcomes("CMGR_AcceptAudioLink", {{BT_STATUS_FAILED, 0x1D}});
    EXPECT_EQ(acceptedParms(), 7);
    btkit::pump();
    EXPECT_EQ(acceptedParms(), 5);
}

TEST_F(ScoConnectionTest, PlainScoRequestFallsBackToSetOneAndNarrowBand) {
    m_sco->setSpeechType(BtDspInterface::WBS);
    m_dsp.negotiated.clear();
    inject(CMEVENT_AUDIO_LINK_REQ, BLT_SCO);
    ASSERT_EQ(m_seen.size(), 1u);
    EXPECT_EQ(m_seen[0].event, bt::ScoConnection::AcceptReq);
    EXPECT_EQ(m_seen[0].linkType, BLT_SCO);
    // Narrow band is reported once, already when the request arrives and before accept is called.
    EXPECT_EQ(m_dsp.negotiated, std::vector<BtDspInterface::VoiceType>{BtDspInterface::NBS});
    btkit::clearCalls();
    ASSERT_EQ(m_sco->accept(), util::Status::pending);
    EXPECT_EQ(btkit::calls("CMGR_SetAudioDefaultParms").at(0).args.at(0), 1);
    EXPECT_EQ(btkit::calls("CMGR_SetAudioChannelType").at(0).args.at(0), 1);
}

TEST_F(ScoConnectionTest, FastReconnectionLeavesThePathAlone) {
    // Reason 0 does not refuse: the link comes up and is reported, but the path is neither started
    // nor stopped.
    inject(CMEVENT_AUDIO_LINK_REQ);
    ASSERT_EQ(m_sco->rejectAudio(0), util::Status::pending);
    btkit::pump();
    ASSERT_EQ(m_sco->disconnect(), util::Status::pending);
    btkit::pump();
    EXPECT_TRUE(m_dsp.started.empty());
    EXPECT_EQ(m_dsp.stops, 0);
    ASSERT_EQ(m_seen.size(), 3u);
    EXPECT_EQ(m_seen[1].event, bt::ScoConnection::Connected);
    EXPECT_EQ(m_seen[2].event, bt::ScoConnection::Disconnected);

    // A reason refuses the request.
    inject(CMEVENT_AUDIO_LINK_REQ);
    EXPECT_EQ(m_sco->rejectAudio(0x0D), util::Status::success);
    EXPECT_EQ(btkit::calls("CMGR_AcceptAudioLink").back().args.at(0), 0x0D);
}

TEST_F(ScoConnectionTest, PathCompletionsAndLinkEventsStopWithTheInstance) {
    // Fired without any link, as completions are passed on with their status whatever the link
    // state.
    m_dsp.callback(BtDspInterface::setup_complete, util::Status::success);
    m_dsp.callback(BtDspInterface::start_complete, util::Status::failed);
    ASSERT_EQ(m_seen.size(), 2u);
    EXPECT_EQ(m_seen[0].event, bt::ScoConnection::DspSetupComplete);
    EXPECT_EQ(m_seen[1].event, bt::ScoConnection::DspStartComplete);
    EXPECT_EQ(m_seen[1].status, util::Status::failed);

    btkit::clearCalls();
    m_sco.reset();
    EXPECT_EQ(btkit::calls("CMGR_DeregisterHandler").size(), 1u);
    EXPECT_FALSE(m_dsp.callback);
    // The device is still there, but the event no longer reaches the callback, so the count stays
    // at 2.
    inject(CMEVENT_AUDIO_LINK_REQ);
    EXPECT_EQ(m_seen.size(), 2u);
}

TEST(ScoVoiceSettings, NamesTheBits) {
    struct Case {
        uint16_t settings;
        // The leading x shows that names are appended. 0x0063 is 0x0060 plus the two low bits,
        // which add both law names and TRAN; the two bits of 0x0300 add the law names alone.
        const char* text;
    } cases[] = {{0x0060, "x2's 16bit "}, {0x0063, "x2's 16bit uLaw aLaw TRAN"}, {0x0300, "xuLaw aLaw "}};
    for (const auto& c : cases) {
        std::string text = "x";
        EXPECT_EQ(bt::ScoConnection::vSettings2String(c.settings, text), c.text);
        EXPECT_EQ(text, c.text);
    }
    BtScoConnect link{0x100, BLT_ESCO, BSAM_TRANSPARENT, 0x63};
    EXPECT_EQ(bt::ScoConnection::getVoiceType(link), BtDspInterface::WBS);
    // The air mode is still transparent, so the link type alone turns the answer to narrow band.
    link.scoLinkType = BLT_SCO;
    EXPECT_EQ(bt::ScoConnection::getVoiceType(link), BtDspInterface::NBS);
}

}  // namespace
