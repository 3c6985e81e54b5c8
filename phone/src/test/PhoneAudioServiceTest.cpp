// The phone audio service: link and graph events, the fast reconnection and the router.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "phone/src/HfAudioRouter.h"
#include "phone/src/test/PhoneAudioFixture.h"

namespace {

using namespace phonetest;

TEST_F(PhoneAudioServiceTest, IncomingAudioBuildsTheGraphAcceptsAndReportsTheLink) {
    m_service.setSpeechType(kPhoneAddress, Voice::WBS);  // the gateway selected mSBC
    injectCmgr(CMEVENT_AUDIO_LINK_REQ);
    const std::string phone = kPhoneAddress.toString();
    ASSERT_TRUE(broadcast("EventIdConnectionRequest " + phone + " type=2 errorCode=0"));
    EXPECT_EQ(count("CMGR_AcceptAudioLink"), 0u);

    acceptAudio(Voice::WBS);  // wide band toward the head unit over the transparent eSCO link
    ASSERT_TRUE(broadcast("EventIdConnected " + phone + " type=2 errorCode=0"));
    EXPECT_EQ(btkit::calls("CMGR_AcceptAudioLink").at(0).args.back(), 0);
    EXPECT_EQ(btkit::csrGraph().connections.size(), 4u);

    injectCmgr(CMEVENT_AUDIO_LINK_DIS, BLT_ESCO, BSAM_TRANSPARENT, 0x13);
    ASSERT_TRUE(broadcast("EventIdDisconnected " + phone + " type=2 errorCode=19"));
    ASSERT_TRUE(runUntil([] { return btkit::csrGraph().operators.empty(); }));
}

TEST_F(PhoneAudioServiceTest, FailedGraphSetUpRefusesTheLinkAndTellsTheClient) {
    btkit::queueCsrStatus("CSR_SendCreateOpCap", {1});
    injectCmgr(CMEVENT_AUDIO_LINK_REQ);
    acceptAudio(Voice::WBS);
    ASSERT_TRUE(broadcast("EventIdDisconnected " + kPhoneAddress.toString() + " type=2 errorCode=13"));
    auto accepts = btkit::calls("CMGR_AcceptAudioLink");
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_EQ(accepts[0].args.back(), 0x0D);
    for (const auto& b : m_listener.broadcasts) {
        EXPECT_EQ(b.rfind("EventIdConnected", 0), std::string::npos);
    }
}

TEST_F(PhoneAudioServiceTest, FastReconnectionDropsTheLinkAfter100msUnreported) {
    tarn_time_set_scale(1);
    injectCmgr(CMEVENT_AUDIO_LINK_REQ);
    rejectAudio(0);
    EXPECT_TRUE(m_service.fastReconnection());
    settle();  // the link comes up without the graph
    EXPECT_TRUE(btkit::csrGraph().operators.empty());
    ASSERT_TRUE(runUntil([&] { return tarn_time_waiters() > 0; }));

    // The seam clock also runs in real time: the margin before the deadline absorbs a loaded machine.
    tarn_time_advance_ms(70);
    settle();
    EXPECT_EQ(count("CMGR_RemoveAudioLink"), 0u);
    tarn_time_advance_ms(30);
    ASSERT_TRUE(runUntil([&] { return count("CMGR_RemoveAudioLink") == 1; }));
    ASSERT_TRUE(runUntil([&] { return !m_service.fastReconnection(); }));
    settle();
    for (const auto& b : m_listener.broadcasts) {
        EXPECT_EQ(b.find("EventIdConnected"), std::string::npos) << b;
        EXPECT_EQ(b.find("EventIdDisconnected"), std::string::npos) << b;
    }
    tarn_time_set_scale(0);
}

TEST_F(PhoneAudioServiceTest, AcceptDuringFastReconnectionDropsAtOnceAndAsksAgain200msLater) {
    injectCmgr(CMEVENT_AUDIO_LINK_REQ);
    rejectAudio(0);
    settle();
    ASSERT_TRUE(runUntil([&] { return tarn_time_waiters() > 0; }));  // the link is up, the drop armed
    m_listener.emitted.clear();
    btkit::clearCalls();

    acceptAudio(Voice::NBS);
    EXPECT_EQ(count("CMGR_RemoveAudioLink"), 1u);               // at once; the 100 ms wait is cancelled
    EXPECT_TRUE(btkit::calls("CSR_SendStreamConfig").empty());  // the graph is not set up
    tarn_time_advance_ms(150);  // a margin for the real time that passes as well
    settle();
    EXPECT_TRUE(m_listener.emitted.empty());
    tarn_time_advance_ms(50);
    ASSERT_TRUE(runUntil([&] { return !m_listener.emitted.empty(); }));
    EXPECT_EQ(m_listener.emitted,
              (std::vector<std::string>{"EventIdConnectionRequest " + kPhoneAddress.toString()}));
    EXPECT_EQ(count("CMGR_RemoveAudioLink"), 1u);  // the 100 ms wait did not fire as well
}

// The link accepted for a fast reconnection fails (the phone gives up, the controller refuses) or
// never comes: no link-down follows, and the fast reconnection still ends.
class FastReconnectionLinkTest : public PhoneAudioServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FastReconnectionLinkTest, ALinkThatNeverComesUpLeavesTheNextCallTheNormalPath) {
    const bool fails = GetParam();  // else the link never reports
    injectCmgr(CMEVENT_AUDIO_LINK_REQ);
    if (fails) {
        btkit::queueOutcomes("CMGR_AcceptAudioLink", {{BT_STATUS_FAILED, 0x10}});
    } else {
        btkit::setCompletion("CMGR_AcceptAudioLink", false);
    }
    rejectAudio(0);
    settle();
    if (!fails) {
        EXPECT_TRUE(m_service.fastReconnection());
        btkit::setCompletion("CMGR_AcceptAudioLink", true);
        tarn_time_advance_ms(PhoneAudioService::kLinkUpBoundMs);
    }
    ASSERT_TRUE(runUntil([&] { return !m_service.fastReconnection(); }));
    for (const auto& b : m_listener.broadcasts) {
        EXPECT_EQ(b.find("EventIdConnected"), std::string::npos) << b;
        EXPECT_EQ(b.find("EventIdDisconnected"), std::string::npos) << b;  // the client refused it
    }
    ASSERT_NO_FATAL_FAILURE(expectNextCallHasAudio());
}

INSTANTIATE_TEST_SUITE_P(AcceptTimeoutOrNoEvent, FastReconnectionLinkTest, ::testing::Bool());

// A link the client accepted that fails to come up ends with one report, so the client's accept ends.
TEST_F(PhoneAudioServiceTest, AnAcceptedLinkThatFailsIsReportedDownOnce) {
    injectCmgr(CMEVENT_AUDIO_LINK_REQ);
    btkit::queueOutcomes("CMGR_AcceptAudioLink", {{BT_STATUS_FAILED, 0x10}});
    acceptAudio(Voice::NBS);
    const std::string phone = kPhoneAddress.toString();
    ASSERT_TRUE(broadcast("EventIdDisconnected " + phone + " type=2 errorCode=16"));
    tarn_time_advance_ms(PhoneAudioService::kLinkUpBoundMs);  // the bound no longer runs
    settle();
    std::size_t downs = 0;
    for (const auto& b : m_listener.broadcasts) {
        downs += b.rfind("EventIdDisconnected", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(downs, 1u);
    ASSERT_NO_FATAL_FAILURE(expectNextCallHasAudio());
}

// An accepted link given up after its bound, which the client heard end: should it still come up, it
// is released and neither its coming nor its going reaches the client; should it fail, nothing does.
// Either way the next link the gateway opens is announced as usual.
class LateAcceptedLinkTest : public PhoneAudioServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LateAcceptedLinkTest, ALinkAfterItsBoundIsReleasedUnannounced) {
    const bool comesUp = GetParam();  // else it fails
    const std::string phone = kPhoneAddress.toString();
    injectCmgr(CMEVENT_AUDIO_LINK_REQ);
    btkit::setCompletion("CMGR_AcceptAudioLink", false);
    acceptAudio(Voice::NBS);
    ASSERT_TRUE(runUntil([&] { return count("CMGR_AcceptAudioLink") == 1; }));
    tarn_time_advance_ms(PhoneAudioService::kLinkUpBoundMs);
    ASSERT_TRUE(broadcast("EventIdDisconnected " + phone + " type=2 errorCode=0"));
    btkit::setCompletion("CMGR_AcceptAudioLink", true);
    btkit::clearCalls();
    m_listener.broadcasts.clear();
    if (comesUp) {
        injectCmgr(CMEVENT_AUDIO_LINK_CON, BLT_ESCO, BSAM_CVSD);
        ASSERT_TRUE(runUntil([&] { return count("CMGR_RemoveAudioLink") == 1; }));
        ASSERT_TRUE(runUntil([] { return btkit::csrGraph().operators.empty(); }));  // the link is down
    } else {
        injectCmgr(CMEVENT_AUDIO_LINK_CON, BLT_ESCO, BSAM_CVSD, 0x10, BT_STATUS_FAILED);
    }
    settle();
    EXPECT_EQ(m_listener.broadcasts, std::vector<std::string>{});

    btkit::clearCalls();
    injectCmgr(CMEVENT_AUDIO_LINK_CON, BLT_ESCO, BSAM_CVSD);  // the gateway's own link
    ASSERT_TRUE(broadcast("EventIdConnected " + phone + " type=2 errorCode=0"));
    injectCmgr(CMEVENT_AUDIO_LINK_DIS, BLT_ESCO, BSAM_CVSD, 0x13);
    ASSERT_TRUE(broadcast("EventIdDisconnected " + phone + " type=2 errorCode=19"));
    EXPECT_EQ(count("CMGR_RemoveAudioLink"), 0u);
    ASSERT_NO_FATAL_FAILURE(expectNextCallHasAudio());
}

INSTANTIATE_TEST_SUITE_P(ComesUpOrFails, LateAcceptedLinkTest, ::testing::Bool());

// A give-up whose link the kit never reports ends with that link, a new exchange or its bound: the
// link of a later exchange (the head unit moving a call to the car, the phone opening audio for a
// call later on) is announced, and so is its end.
struct LaterExchange {
    const char* name;
    std::function<void(PhoneAudioRig&)> happens;
};

const LaterExchange kLaterExchanges[] = {
    {"HeadUnitAsksForAudio",
     [](PhoneAudioRig& r) {
         bool done = false;
         r.m_client.connectAudio(kPhoneAddress, Voice::NBS,
                                 [&](const AudioI::BtStatus&, const tarn::armi::ErrorCode&) { done = true; });
         ASSERT_TRUE(r.runUntil([&] { return done; }));
     }},
    {"PhoneLinkAfterTheBound",
     [](PhoneAudioRig& r) {
         tarn_time_advance_ms(PhoneAudioService::kLateLinkBoundMs);
         r.settle();
     }},
};

class GivenUpLinkTest : public PhoneAudioServiceTest, public ::testing::WithParamInterface<LaterExchange> {};

TEST_P(GivenUpLinkTest, NeverTakesTheLinkOfALaterExchange) {
    const std::string phone = kPhoneAddress.toString();
    injectCmgr(CMEVENT_AUDIO_LINK_REQ);
    btkit::setCompletion("CMGR_AcceptAudioLink", false);
    acceptAudio(Voice::NBS);
    tarn_time_advance_ms(PhoneAudioService::kLinkUpBoundMs);
    ASSERT_TRUE(broadcast("EventIdDisconnected " + phone + " type=2 errorCode=0"));
    btkit::setCompletion("CMGR_AcceptAudioLink", true);
    btkit::clearCalls();
    m_listener.broadcasts.clear();

    ASSERT_NO_FATAL_FAILURE(GetParam().happens(*this));
    injectCmgr(CMEVENT_AUDIO_LINK_CON, BLT_ESCO, BSAM_CVSD);
    EXPECT_TRUE(broadcast("EventIdConnected " + phone + " type=2 errorCode=0"));
    injectCmgr(CMEVENT_AUDIO_LINK_DIS, BLT_ESCO, BSAM_CVSD, 0x13);
    EXPECT_TRUE(runUntil([&] {
        return std::any_of(
            m_listener.broadcasts.begin(), m_listener.broadcasts.end(),
            [&](const std::string& b) { return b.rfind("EventIdDisconnected " + phone, 0) == 0; });
    })) << "its end is not announced";
}

INSTANTIATE_TEST_SUITE_P(Exchanges, GivenUpLinkTest, ::testing::ValuesIn(kLaterExchanges),
                         [](const ::testing::TestParamInfo<LaterExchange>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PhoneAudioServiceTest, RejectWithAReasonRefusesTheLinkAndClearsTheFlag) {
    injectCmgr(CMEVENT_AUDIO_LINK_REQ);
    rejectAudio(0);
    rejectAudio(0x0D);
    EXPECT_FALSE(m_service.fastReconnection());
    EXPECT_EQ(btkit::calls("CMGR_AcceptAudioLink").back().args.back(), 0x0D);
}

TEST_F(PhoneAudioServiceTest, RemoteFeaturesGiveTheEscoCapability) {
    struct Case {
        std::vector<std::pair<int, uint8_t>> bits;  // byte, mask
        int value;
    };
    const Case cases[] = {
        {{}, 0}, {{{3, 0x80}}, 1}, {{{5, 0x20}}, 3}, {{{5, 0x40}}, 3}, {{{3, 0x80}, {5, 0x60}}, 3}};
    for (const auto& c : cases) {
        m_listener.broadcasts.clear();
        BtEvent event{};
        event.eType = BTEVENT_REMOTE_FEATURES;
        event.p.remoteFeatures.remDev = btkit::findRemote(kPhoneLink);
        for (const auto& b : c.bits) {
            event.p.remoteFeatures.features[b.first] |= b.second;
        }
        btkit::inject(event);
        ASSERT_TRUE(broadcast("EventIdRemFeatures rmfeatures=" + std::to_string(c.value)));
    }
}

TEST_F(PhoneAudioServiceTest, AclEventsBindAndUnbind) {
    // Up with an error binds nothing; down unbinds whatever its error.
    BtEvent up{};
    up.eType = BTEVENT_LINK_CONNECT_CNF;
    up.errCode = 4;
    up.p.remDev = btkit::findRemote(kPhoneLink);
    btkit::inject(up);
    settle();
    EXPECT_EQ(count("CMGR_CreateDataLink"), 0u);
    injectCmgr(CMEVENT_DATA_LINK_DIS, BLT_ESCO, BSAM_CVSD, 0x08);
    EXPECT_EQ(count("CMGR_RemoveDataLink"), 1u);
}

TEST_F(PhoneAudioServiceTest, MethodsAnswerAndEmitTheirRequests) {
    std::vector<std::string> replies;
    m_client.connectAudio(kPhoneAddress, Voice::WBS, [&](unsigned long v, const tarn::armi::ErrorCode& ec) {
        replies.push_back("connect " + std::to_string(v) + "/" + std::to_string(ec.value()));
    });
    m_client.disconnectAudio(
        bt::BtAddress("01:02:03:04:05:06"), [&](unsigned long v, const tarn::armi::ErrorCode& ec) {
            replies.push_back("disconnect " + std::to_string(v) + "/" + std::to_string(ec.value()));
        });
    m_client.confirmCodec(Voice::NBS, [&](const tarn::armi::ErrorCode& ec) {
        replies.push_back("confirm " + std::to_string(ec.value()));
    });
    ASSERT_TRUE(runUntil([&] { return replies.size() == 3; }));
    EXPECT_EQ(replies, (std::vector<std::string>{"connect 0/0", "disconnect 0/0", "confirm 0"}));
    EXPECT_EQ(m_listener.emitted,
              (std::vector<std::string>{"EventIdConnectionRequest " + kPhoneAddress.toString(),
                                        "EventIdDisconnectionRequest", "EventIdSelectedCodec"}));
}

// The router acts on the service's requests on its own channel and feeds codec decisions back.
class RouterHandler : public HfAudioRouter::AudioCommandHandler {
public:
    int createAudioLink(HfChannel*) override { return 0; }
    int completeCodecNegotiation(HfChannel*) override { return ++completions; }
    int completions = 0;
};

TEST_F(PhoneAudioServiceTest, RouterFollowsRequestsAndCodecSelection) {
    HfChannel channel{};
    RouterHandler handler;
    {
        HfAudioRouter router(channel, handler);
        bool done = false;
        m_client.confirmCodec(Voice::WBS, [&](const tarn::armi::ErrorCode&) { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        EXPECT_EQ(handler.completions, 1);
        m_client.connectAudio(bt::BtAddress("01:02:03:04:05:06"), Voice::WBS,
                              [](unsigned long, const tarn::armi::ErrorCode&) {});
        ASSERT_TRUE(runUntil([&] { return count("HF_CreateAudioLink") == 1; }));
        m_client.disconnectAudio(kPhoneAddress, [](unsigned long, const tarn::armi::ErrorCode&) {});
        ASSERT_TRUE(runUntil([&] { return count("HF_DisconnectAudioLink") == 1; }));
        // Without a gateway address the codec changes nothing.
        router.onSelectedCodecInd(&channel, 2);
        router.onGatewayFeaturesEvent(&channel, 0);
        settle();
        EXPECT_TRUE(m_listener.broadcasts.empty());
    }
    // Destroyed: no longer listening.
    bool done = false;
    m_client.confirmCodec(Voice::WBS, [&](const tarn::armi::ErrorCode&) { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(handler.completions, 1);
}

}  // namespace
