// The phone's audio connection against a phone that drops, fails or comes back at each step where
// the service waits for it: the service lives on, its client hears once how each accept ended, and
// the next call has audio.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "phone/src/test/PhoneAudioFixture.h"

namespace {

using namespace phonetest;

// A step where the service waits for the phone, and the phone's answer that moves it on.
struct Step {
    std::string name;
    enum Link { none, pending, up } link;
    std::function<void(PhoneAudioRig&)> answer;
};

struct Path {
    const char* name;
    bool accepts;  // the client accepts with the graph; else it asks for a fast reconnection
    std::vector<Step> steps;
};

void linkEvent(PhoneAudioRig& r, CmgrEvent event, uint8_t errCode = 0, BtStatus status = BT_STATUS_SUCCESS) {
    r.injectCmgr(event, BLT_ESCO, BSAM_CVSD, errCode, status);
}

const Path kPaths[] = {
    {"accept",
     true,
     {{"request at the client", Step::none, [](PhoneAudioRig& r) { r.acceptAudio(Voice::NBS); }},
      {"accepted link at the phone", Step::pending,
       [](PhoneAudioRig& r) { linkEvent(r, CMEVENT_AUDIO_LINK_CON); }},
      {"link up", Step::up, [](PhoneAudioRig& r) { linkEvent(r, CMEVENT_AUDIO_LINK_DIS, 0x13); }}}},
    {"fast reconnection",
     false,
     {{"request at the client", Step::none, [](PhoneAudioRig& r) { r.rejectAudio(0); }},
      {"fast link at the phone", Step::pending,
       [](PhoneAudioRig& r) { linkEvent(r, CMEVENT_AUDIO_LINK_CON); }},
      {"fast link up", Step::up,
       [](PhoneAudioRig& r) {
           tarn_time_advance_ms(PhoneAudioService::kReconnectDropMs);
           ASSERT_TRUE(r.runUntil([&] { return !r.m_service.fastReconnection(); }));
       }}}},
};

enum class Fault { none, phoneDrops, linkFails, noEvent, comesBack };

const char* name(Fault f) {
    switch (f) {
        case Fault::none:
            return "none";
        case Fault::phoneDrops:
            return "the phone drops";
        case Fault::linkFails:
            return "the audio link fails";
        case Fault::noEvent:
            return "no event";
        case Fault::comesBack:
            return "the phone comes back at once";
    }
    return "?";
}

bool applies(const Step& step, Fault fault) {
    switch (fault) {
        case Fault::linkFails:
            return step.link != Step::none;
        case Fault::noEvent:
            return step.link == Step::pending;
        default:
            return true;
    }
}

void inject(PhoneAudioRig& r, const Step& step, Fault fault) {
    switch (fault) {
        case Fault::none:
            break;
        case Fault::phoneDrops:
            linkEvent(r, CMEVENT_DATA_LINK_DIS, 0x08);
            break;
        case Fault::comesBack:
            linkEvent(r, CMEVENT_DATA_LINK_DIS, 0x08);
            linkEvent(r, CMEVENT_DATA_LINK_CON_IND);
            break;
        case Fault::linkFails:
            if (step.link == Step::pending) {
                linkEvent(r, CMEVENT_AUDIO_LINK_CON, 0x10, BT_STATUS_FAILED);
            } else {
                linkEvent(r, CMEVENT_AUDIO_LINK_DIS, 0x08);
            }
            break;
        case Fault::noEvent:
            tarn_time_advance_ms(PhoneAudioService::kLinkUpBoundMs);
            r.settle();
            break;
    }
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

class PhoneAudioDropTest : public ::testing::Test {
protected:
    void TearDown() override { btkit::setCompletion("CMGR_AcceptAudioLink", true); }

    // One run on a fresh service: the steps before `at` answered normally, the fault at `at` (the
    // end: none), the client's own answer still given, then the next call. Returns the steps at
    // which the service waited.
    std::vector<std::string> run(const Path& path, std::size_t at, Fault fault) {
        std::vector<std::string> waited;
        PhoneAudioRig r;
        r.start();
        // The phone's link follows the accept only when the test says so.
        btkit::setCompletion("CMGR_AcceptAudioLink", false);
        r.injectCmgr(CMEVENT_AUDIO_LINK_REQ, BLT_ESCO, BSAM_CVSD);
        EXPECT_TRUE(
            r.broadcast("EventIdConnectionRequest " + kPhoneAddress.toString() + " type=2 errorCode=0"));
        std::size_t answeredFrom = 0;  // broadcasts from here on answer the client's decision
        for (std::size_t i = 0; i < path.steps.size(); ++i) {
            const Step& step = path.steps[i];
            waited.push_back(step.name);
            if (step.link == Step::pending) {
                EXPECT_TRUE(r.runUntil([&] { return r.count("CMGR_AcceptAudioLink") == 1; })) << step.name;
            }
            if (i == at) {
                inject(r, step, fault);
            }
            if (i == 0) {
                r.settle();
                answeredFrom = r.m_listener.broadcasts.size();
                step.answer(r);  // the client answers its request whatever befell the phone
            } else if (i != at) {
                step.answer(r);
            }
            if (i == at) {
                break;
            }
        }
        btkit::setCompletion("CMGR_AcceptAudioLink", true);
        r.settle();

        // The service lives on and answers.
        bool answered = false;
        r.m_client.fadeOut(false, [&](const tarn::armi::ErrorCode&) { answered = true; });
        EXPECT_TRUE(r.runUntil([&] { return answered; }));

        // Once the phone's link has settled, the client heard once how its decision ended: an accept
        // ends with the link down (after it was up or not), a fast reconnection is never reported.
        std::vector<std::string> heard;
        for (std::size_t i = answeredFrom; i < r.m_listener.broadcasts.size(); ++i) {
            const std::string& b = r.m_listener.broadcasts[i];
            if (startsWith(b, "EventIdConnected")) {
                heard.push_back("up");
            } else if (startsWith(b, "EventIdDisconnected")) {
                heard.push_back("down");
            }
        }
        if (path.accepts) {
            EXPECT_TRUE(heard == std::vector<std::string>{"down"} ||
                        heard == (std::vector<std::string>{"up", "down"}))
                << testing::PrintToString(heard);
        } else {
            EXPECT_TRUE(heard.empty()) << testing::PrintToString(heard);
        }
        EXPECT_FALSE(r.m_service.fastReconnection());

        if (fault == Fault::phoneDrops) {
            r.injectCmgr(CMEVENT_DATA_LINK_CON_IND);  // the phone comes back later
        }
        EXPECT_NO_FATAL_FAILURE(r.expectNextCallHasAudio());
        r.stop();
        return waited;
    }
};

TEST_F(PhoneAudioDropTest, EachStepSurvivesThePhoneDroppingFailingOrComingBack) {
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        // The normal run records where the service waits for the phone or its client.
        const auto waits = run(path, path.steps.size(), Fault::none);
        ASSERT_EQ(waits.size(), path.steps.size());
        for (std::size_t at = 0; at < waits.size(); ++at) {
            for (Fault fault : {Fault::phoneDrops, Fault::linkFails, Fault::noEvent, Fault::comesBack}) {
                if (!applies(path.steps[at], fault)) {
                    continue;
                }
                SCOPED_TRACE(waits[at] + ": " + name(fault));
                run(path, at, fault);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

}  // namespace
