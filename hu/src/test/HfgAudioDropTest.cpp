// The phone's call audio through the audio router against a phone side and a head unit that drop,
// fail, stay silent or come back at each step where the router waits for them: the phone's request
// gets one answer, and the next call has audio (the head unit's link up, the phone asked and
// accepted, the PCM bus on the phone).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "bt/HuDeviceDb.h"
#include "hf/HfGwEvent.h"
#include "hu/src/HfRouter.h"
#include "hu/src/test/KitLoop.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/HfAudioGatewayInterface.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/PhoneAudioInterface.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/HfgPeer.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;
using hutest::kHeadUnit;
using I = HfAudioGatewayInterface;
using Gateway = testkit::FakeService<I>;
using util::ConnectionMode;
using util::Status;

const bt::BtAddress kPhoneAudio("00:1A:7D:DA:71:13");

// One run: a phone call on the phone side, the head unit connected without codec negotiation.
class Rig {
public:
    Rig() {
        btkit::reset();
        btkit::setPumped(true);
        m_route = testkit::prepare(AudioSwitch::routePath);
        std::ofstream(m_route) << "x";
        // No sound device: a ring tone, should one start, goes nowhere.
        const std::string config = testkit::root() + "/asoundrc-drop";
        std::ofstream(config) << "pcm.!default {\n type null\n}\n";
        setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        phone.on("createServiceLink").reply(Status::success);
        phone.on("disconnectServiceLink").reply(Status::success);
        phone.on("getGatewayFeatures").reply(I::FeaturesResult{Status::success, {hf::HfGwFeature::threeWay}});
        phone.on("getGatewayIndicators").reply(I::IndicatorsResult{Status::success, {}});
        phone.on("getGatewayHoldFeatures").reply(I::HoldFeaturesResult{Status::success, {}});
        phone.on("enableExtendedErrors").reply(I::CmeResult{Status::success, hf::CmeError::no});
        phone.on("answerCall").reply(I::CmeResult{Status::success, hf::CmeError::no});
        phone.on("listCurrentCalls").reply(I::CallListResult{Status::success, hf::CmeError::no, {}});
        phone.on("queryNetworkOperator").reply(I::TextResult{Status::success, hf::CmeError::no, "Net"});
        modem.on("setAudioSapmlingRate").reply(nad::Status{});
        for (const char* method : {"fadeOut", "acceptAudio", "rejectAudio", "confirmCodec"}) {
            phoneAudio.on(method).replyDone();
        }
        phoneAudio.on("connectAudio").reply(0ul);
        phoneAudio.on("disconnectAudio").reply(0ul);
    }
    ~Rig() {
        router.reset();
        unsetenv("ALSA_CONFIG_PATH");
        btkit::reset();
    }
    void start() {
        ASSERT_TRUE(audioSwitch.initialize(ConnectionMode::phone));
        router = std::make_unique<HfRouter>(io, notifier, false);
        ASSERT_TRUE(router->activate(ConnectionMode::phone, true));
        ASSERT_EQ(router->createServiceLink(ConnectionMode::phone, kPhoneAudio, false, false), 2u);
        ASSERT_TRUE(spin([&] { return router->isConnected(); }));
        btkit::hfgUnitConnect(0, kHeadUnit, hutest::kNoCodecNegotiation);
        ASSERT_TRUE(spin([] { return btkit::hfgUnitConnected(0); }));
        hf::HfGwEvent event(hf::HfGwEvents::indValue);
        event.getParcels().add<hf::HfGwIndicatorValue>("indval") =
            hf::HfGwIndicatorValue(hf::HfGwIndicator::call, 1);
        phone.broadcast(event);
        settle();
    }
    template <class Pred>
    bool spin(Pred pred, std::chrono::milliseconds timeout = 10s) {
        return hutest::spinKit(io, pred, timeout);
    }
    void settle() {
        spin([] { return false; }, 100ms);
    }
    std::string route() {
        std::ifstream in(m_route);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void phoneEvent(bt::AudioEvents::EventId id) {
        bt::AudioEvent event(id);
        auto& p = event.getParcels();
        p.add<bt::BtAddress>("btaddr") = kPhoneAudio;
        p.add<uint8_t>("type") = 2;
        p.add<uint8_t>("errorCode") = 0;
        phoneAudio.broadcast(event);
    }
    void huLink(CmgrEvent event, BtStatus status = BT_STATUS_SUCCESS, uint8_t errCode = 0) {
        btkit::CmgrInjection in;
        in.address = kHeadUnit;
        in.event = event;
        in.status = status;
        in.errCode = errCode;
        btkit::injectCmgr(in);
        settle();
    }
    bool huAudioUp() const { return router->getAudioRouter().isAudioUp(0); }
    std::size_t answers() { return phoneAudio.count("acceptAudio") + phoneAudio.count("rejectAudio"); }

    testkit::LoopThread peers;
    Gateway phone{peers, I::phoneServiceSocketPath};
    Gateway nad{peers, I::nadServiceSocketPath};
    testkit::FakeService<NadAdapterInterface> modem{peers};
    testkit::FakeService<PhoneAudioInterface> phoneAudio{peers};
    tarn::armi::IoService io;
    SystemEventNotifier notifier;
    HuDeviceDb db{io, testkit::root() + "/db/"};
    AudioSwitch audioSwitch{io};
    std::unique_ptr<HfRouter> router;

private:
    std::string m_route;
};

// What the router can wait for: how the test sees that it waits now (the peer asked, not answered yet),
// and the peer's answer that moves it on. A normal run records which of them it meets, in turn.
struct Step {
    const char* name;
    enum Wait { headUnitLink, phoneAccept, phoneUp } wait;
    std::function<bool(Rig&, std::size_t answered)> waiting;
    std::function<void(Rig&)> answer;
};

const Step kSteps[] = {
    {"the head unit's link for the phone", Step::headUnitLink,
     [](Rig& r, std::size_t answered) {
         return btkit::calls("CMGR_CreateAudioLink").size() > answered && !r.huAudioUp();
     },
     [](Rig& r) { r.huLink(CMEVENT_AUDIO_LINK_CON); }},
    {"the phone's audio accepted", Step::phoneAccept,
     [](Rig& r, std::size_t answered) { return r.phoneAudio.count("acceptAudio") > answered; },
     [](Rig& r) { r.phoneEvent(bt::AudioEvents::EventIdConnected); }},
    {"the phone's audio up", Step::phoneUp,
     [](Rig& r, std::size_t answered) { return answered == 0 && r.route() == "1"; },
     [](Rig& r) { r.phoneEvent(bt::AudioEvents::EventIdDisconnected); }},
};

enum class Fault { none, phoneDrops, linkFails, noEvent, comesBack };

const char* name(Fault f) {
    switch (f) {
        case Fault::none:
            return "none";
        case Fault::phoneDrops:
            return "the phone's audio drops";
        case Fault::linkFails:
            return "the head unit's audio link fails";
        case Fault::noEvent:
            return "the phone says nothing";
        case Fault::comesBack:
            return "the phone drops and asks again at once";
    }
    return "?";
}

bool applies(const Step& step, Fault fault) {
    return fault != Fault::noEvent || step.wait == Step::phoneAccept;
}

void inject(Rig& r, const Step& step, Fault fault) {
    switch (fault) {
        case Fault::none:
            break;
        case Fault::phoneDrops:
            r.phoneEvent(bt::AudioEvents::EventIdDisconnected);
            break;
        case Fault::comesBack:
            r.phoneEvent(bt::AudioEvents::EventIdDisconnected);
            r.phoneEvent(bt::AudioEvents::EventIdConnectionRequest);
            break;
        case Fault::linkFails:
            if (step.wait == Step::headUnitLink) {
                r.huLink(CMEVENT_AUDIO_LINK_CON, BT_STATUS_FAILED, 0x10);
            } else {
                r.huLink(CMEVENT_AUDIO_LINK_DIS, BT_STATUS_SUCCESS, 0x08);
            }
            break;
        case Fault::noEvent:
            tarn_time_advance_ms(tarn_time_scaled_ms(HfgAudioRouter::kPhoneAudioBoundMs));
            r.settle();
            break;
    }
}

class HfgAudioDropTest : public ::testing::Test {
protected:
    void TearDown() override { btkit::setCompletion("CMGR_CreateAudioLink", true); }

    // One run: the steps before `at` answered normally, the fault at `at` (the end: none), then the
    // next call. Returns the steps at which the router waited, as it met them.
    std::vector<std::string> run(std::size_t at, Fault fault) {
        std::vector<std::string> waited;
        Rig r;
        r.start();
        if (HasFatalFailure()) {
            return waited;
        }
        // The head unit's link comes up when the test says so.
        btkit::setCompletion("CMGR_CreateAudioLink", false);
        r.phoneEvent(bt::AudioEvents::EventIdConnectionRequest);  // the phone asks for audio
        std::size_t requests = 1;
        std::size_t answered[std::size(kSteps)] = {};
        const Step* cut = nullptr;
        // The audio of this call ends with the phone's.
        while (answered[Step::phoneUp] == 0) {
            const Step* step = nullptr;
            const bool found = r.spin([&] {
                for (const Step& candidate : kSteps) {
                    if (candidate.waiting(r, answered[candidate.wait])) {
                        step = &candidate;
                        return true;
                    }
                }
                return false;
            });
            if (!found) {
                ADD_FAILURE() << "the router waits for nothing it is known to wait for, after "
                              << testing::PrintToString(waited);
                break;
            }
            waited.push_back(step->name);
            if (waited.size() - 1 == at) {
                inject(r, *step, fault);
                requests += fault == Fault::comesBack ? 1 : 0;
                cut = step;
                break;
            }
            step->answer(r);
            ++answered[step->wait];
        }
        // The peer that did not fail still answers what it was asked.
        btkit::setCompletion("CMGR_CreateAudioLink", true);
        if (cut != nullptr) {
            const Step::Wait wait = cut->wait;
            if (wait == Step::headUnitLink && fault != Fault::linkFails && !r.huAudioUp()) {
                r.huLink(CMEVENT_AUDIO_LINK_CON);
            } else if (wait == Step::phoneAccept && fault == Fault::linkFails) {
                r.phoneEvent(bt::AudioEvents::EventIdConnected);
            }
        }
        r.settle();

        // Each live request of the phone got one answer; one the phone dropped before its answer at
        // most one.
        const bool oneDied = at == 0 && (fault == Fault::phoneDrops || fault == Fault::comesBack);
        const std::size_t live = requests - (oneDied ? 1 : 0);
        EXPECT_TRUE(r.spin([&] { return r.answers() >= live; }));
        r.settle();
        EXPECT_GE(r.answers(), live);
        EXPECT_LE(r.answers(), requests);
        if (fault == Fault::comesBack) {
            r.phoneEvent(bt::AudioEvents::EventIdConnected);  // back, the phone goes on as usual
            r.settle();
        }

        // The next call: the phone's audio (if any) ends, the head unit's link opens for the call,
        // the router asks the phone for audio, accepts the phone's request and routes the PCM bus.
        if (r.route() == "1") {
            r.phoneEvent(bt::AudioEvents::EventIdDisconnected);
            r.settle();
        }
        if (r.huAudioUp()) {
            r.huLink(CMEVENT_AUDIO_LINK_DIS, BT_STATUS_SUCCESS, 0x13);
        }
        EXPECT_FALSE(r.huAudioUp());
        const std::size_t asked = r.phoneAudio.count("connectAudio");
        const std::size_t accepted = r.phoneAudio.count("acceptAudio");
        btkit::hfgUnitSend(0, "ATA");  // the head unit takes the call's audio
        EXPECT_TRUE(r.spin([&] { return r.huAudioUp(); })) << "no head unit link";
        EXPECT_TRUE(r.spin([&] { return r.phoneAudio.count("connectAudio") > asked; }, 1s))
            << "the phone is not asked for audio";
        r.phoneEvent(bt::AudioEvents::EventIdConnectionRequest);
        EXPECT_TRUE(r.spin([&] { return r.phoneAudio.count("acceptAudio") > accepted; }))
            << "the phone's request is not accepted";
        r.phoneEvent(bt::AudioEvents::EventIdConnected);
        EXPECT_TRUE(r.spin([&] { return r.route() == "1"; }));
        return waited;
    }
};

TEST_F(HfgAudioDropTest, EachStepSurvivesAPeerDroppingFailingOrComingBack) {
    // The normal run records where the router waits.
    const auto waits = run(SIZE_MAX, Fault::none);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(waits.empty());
    std::printf("%zu steps: %s\n", waits.size(), testing::PrintToString(waits).c_str());
    for (std::size_t at = 0; at < waits.size(); ++at) {
        const Step& step = *std::find_if(std::begin(kSteps), std::end(kSteps),
                                         [&](const Step& s) { return waits[at] == s.name; });
        for (Fault fault : {Fault::phoneDrops, Fault::linkFails, Fault::noEvent, Fault::comesBack}) {
            if (!applies(step, fault)) {
                continue;
            }
            SCOPED_TRACE(waits[at] + ": " + name(fault));
            run(at, fault);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

}  // namespace
