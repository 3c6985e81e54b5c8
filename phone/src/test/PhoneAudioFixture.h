// The phone audio service over its socket, with the SCO link and the audio graph on the stand-in
// kit (pumped on the test's thread) and the fast-reconnection waits on the time seam's clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "phone/src/PhoneAudioService.h"
#include "proxies/PhoneAudioProxy.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/CsrControl.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/tarn_time.h"

namespace phonetest {

using AudioI = PhoneAudioInterface;
using Voice = BtDspInterface::VoiceType;

const BD_ADDR kPhoneLink = btkit::makeAddress(0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F);
const bt::BtAddress kPhoneAddress(kPhoneLink);

inline std::string describe(const util::Event& event) {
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

// The service, its client and the phone's ACL on the stand-in kit; start() before use, stop() after.
class PhoneAudioRig {
public:
    void start() {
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
    void stop() {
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
                    uint8_t errCode = 0, BtStatus status = BT_STATUS_SUCCESS) {
        btkit::CmgrInjection in;
        in.address = kPhoneLink;
        in.event = event;
        in.linkType = linkType;
        in.airMode = airMode;
        in.errCode = errCode;
        in.status = status;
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

    // The phone asks for audio again and the client accepts: the request is passed on, the graph
    // is built and started, the link accepted once and reported up.
    void expectNextCallHasAudio() {
        btkit::clearCalls();
        m_listener.broadcasts.clear();
        injectCmgr(CMEVENT_AUDIO_LINK_REQ);
        const std::string phone = kPhoneAddress.toString();
        ASSERT_TRUE(broadcast("EventIdConnectionRequest " + phone + " type=2 errorCode=0"));
        acceptAudio(Voice::NBS);
        ASSERT_TRUE(runUntil([&] {
            for (const auto& b : m_listener.broadcasts)
                if (b.rfind("EventIdConnected " + phone, 0) == 0)
                    return true;
            return false;
        })) << "no audio link reported";
        const auto accepts = btkit::calls("CMGR_AcceptAudioLink");
        ASSERT_EQ(accepts.size(), 1u);
        EXPECT_EQ(accepts[0].args.back(), 0);
        EXPECT_EQ(count("CMGR_RemoveAudioLink"), 0u);
        const auto graph = btkit::csrGraph();
        EXPECT_FALSE(graph.connections.empty()) << "no audio graph";
        ASSERT_FALSE(graph.operators.empty()) << "no audio graph";
        for (const auto& op : graph.operators) {
            EXPECT_TRUE(op.second.started) << "operator " << op.first;
        }
        EXPECT_FALSE(m_service.fastReconnection());
    }

    asio::io_service m_io;
    tarn::armi::AsioLocalSocketAcceptor m_acceptor{m_io, AudioI::socketPath};
    PhoneAudioService m_service{m_acceptor, m_io};
    PhoneAudioProxy m_client{m_io, "PhoneAudio", AudioI::socketPath};
    Listener m_listener;
};

class PhoneAudioServiceTest : public ::testing::Test, public PhoneAudioRig {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }
};

}  // namespace phonetest
