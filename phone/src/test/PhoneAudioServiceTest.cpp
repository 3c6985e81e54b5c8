// The phone audio service over its socket, with the SCO link and the audio graph on the stand-in
// kit (pumped on the test's thread) and the fast-reconnection waits on the time seam's clock.
#include "phone/src/PhoneAudioService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "phone/src/HfAudioRouter.h"
#include "proxies/PhoneAudioProxy.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/CsrControl.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/tarn_time.h"

namespace {

using AudioI = PhoneAudioInterface;
using Voice = BtDspInterface::VoiceType;

const BD_ADDR kPhoneLink = btkit::makeAddress(0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F);
const bt::BtAddress kPhoneAddress(kPhoneLink);

std::string describe(const util::Event& event) {
    const auto* a = dynamic_cast<const bt::AudioEvent*>(&event);
    if (a == nullptr) {
        return "other";
    }
    const auto& p = a->getParcels();
    std::string out = a->getEventIdAsStr();
    if (p.contains("btaddr")) {
        out += " " + p.get<bt::BtAddress>("btaddr").toString();
    }
    for (const char* name : {"type", "errorCode", "rmfeatures"}) {
        if (p.contains(name)) {
            out += std::string(" ") + name + "=" + std::to_string(p.get<uint8_t>(name));
        }
    }
    if (p.contains("codec")) {
        out += " codec=" + std::to_string(p.get<uint16_t>("codec"));
    }
    return out;
}

// Broadcasts the client receives and in-process events of the service, as text.
struct Listener : PhoneAudioProxy::ServiceListener, util::EventEmitter::EventListener {
    void onServiceEvent(const util::Event& event) override { broadcasts.push_back(describe(event)); }
    void onEvent(const util::Event& event) override { emitted.push_back(describe(event)); }
    std::vector<std::string> broadcasts;
    std::vector<std::string> emitted;
};

class PhoneAudioServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        btkit::csrReset();
        btkit::setPumped(true);
        btkit::RemoteDesc desc;
        desc.address = kPhoneLink;
        btkit::addDevice(desc);
        ASSERT_TRUE(m_service.initialize());
        m_service.start();
        m_service.connect(&m_listener, "test");
        m_client.addServiceListener(&m_listener);
        ASSERT_TRUE(m_client.open());
        // One answered call: the service has taken the client, so no broadcast misses it.
        bool answered = false;
        m_client.fadeOut(false, [&](const tarn::armi::ErrorCode&) { answered = true; });
        ASSERT_TRUE(runUntil([&] { return answered; }));
        injectCmgr(CMEVENT_DATA_LINK_CON_IND);  // the phone's ACL: the SCO connection binds to it
        btkit::clearCalls();
    }
    void TearDown() override {
        m_service.disconnect(&m_listener);
        m_client.close();
        btkit::csrReset();
        btkit::reset();
    }
    // Runs the kit and the loop until `done` (at most 10 s).
    template <class F>
    bool runUntil(F done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            btkit::pump();
            m_io.restart();
            m_io.poll();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void settle() {
        for (int i = 0; i < 20; ++i) {
            btkit::pump();
            m_io.restart();
            m_io.poll();
        }
    }
    void injectCmgr(CmgrEvent event, uint8_t linkType = BLT_ESCO, uint8_t airMode = BSAM_TRANSPARENT,
                    uint8_t errCode = 0) {
        btkit::CmgrInjection in;
        in.address = kPhoneLink;
        in.event = event;
        in.linkType = linkType;
        in.airMode = airMode;
        in.errCode = errCode;
        btkit::injectCmgr(in);
        settle();
    }
    bool broadcast(const std::string& text) {
        return runUntil([&] {
            for (const auto& b : m_listener.broadcasts)
                if (b == text)
                    return true;
            return false;
        });
    }
    std::size_t count(const char* function) { return btkit::calls(function).size(); }
    void acceptAudio(Voice type) {
        bool done = false;
        m_client.acceptAudio(kPhoneAddress, type, [&](const tarn::armi::ErrorCode&) { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    void rejectAudio(uint8_t reason) {
        bool done = false;
        m_client.rejectAudio(kPhoneAddress, reason, [&](const tarn::armi::ErrorCode&) { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }

    asio::io_service m_io;
    tarn::armi::AsioLocalSocketAcceptor m_acceptor{m_io, AudioI::socketPath};
    PhoneAudioService m_service{m_acceptor, m_io};
    PhoneAudioProxy m_client{m_io, "PhoneAudio", AudioI::socketPath};
    Listener m_listener;
};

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
