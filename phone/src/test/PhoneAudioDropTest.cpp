// The phone's audio connection against a phone that drops, fails or comes back at each step where
// the service waits for it: the service lives on, its client hears once how each accept ended, and
// the next call has audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "phone/src/test/PhoneAudioFixture.h"

namespace {

using namespace phonetest;

struct Path {
    const char* name;
    bool accepts;  // the client accepts with the graph; else it asks for a fast reconnection
};

const Path kPaths[] = {{"accept", true}, {"fast reconnection", false}};

void linkEvent(PhoneAudioRig& r, CmgrEvent event, uint8_t errCode = 0, BtStatus status = BT_STATUS_SUCCESS) {
    r.injectCmgr(event, BLT_ESCO, BSAM_CVSD, errCode, status);
}

std::size_t broadcastsOf(PhoneAudioRig& r, const char* prefix) {
    return static_cast<std::size_t>(
        std::count_if(r.m_listener.broadcasts.begin(), r.m_listener.broadcasts.end(),
                      [&](const std::string& b) { return b.rfind(prefix, 0) == 0; }));
}

// What the service can wait for: how the test sees that it waits now (asked, not answered yet), and
// the answer that moves it on. A normal run records which of them it meets, in turn.
struct Step {
    enum Wait { request, accepted, up, waitCount };
    const char* name;
    Wait wait;
    enum Link { none, pending, linkUp } link;
    std::function<bool(PhoneAudioRig&, const Path&, const std::size_t* answered)> waiting;
    std::function<void(PhoneAudioRig&, const Path&)> answer;
};

const Step kSteps[] = {
    {"request at the client", Step::request, Step::none,
     [](PhoneAudioRig& r, const Path&, const std::size_t* answered) {
         return broadcastsOf(r, "EventIdConnectionRequest") > answered[Step::request];
     },
     [](PhoneAudioRig& r, const Path& path) { path.accepts ? r.acceptAudio(Voice::NBS) : r.rejectAudio(0); }},
    {"accepted link at the phone", Step::accepted, Step::pending,
     [](PhoneAudioRig& r, const Path&, const std::size_t* answered) {
         return r.count("CMGR_AcceptAudioLink") > answered[Step::accepted];
     },
     [](PhoneAudioRig& r, const Path&) { linkEvent(r, CMEVENT_AUDIO_LINK_CON); }},
    {"link up", Step::up, Step::linkUp,
     [](PhoneAudioRig& r, const Path& path, const std::size_t* answered) {
         if (path.accepts) {
             return broadcastsOf(r, "EventIdConnected") > answered[Step::up];
         }
         // A fast link is not announced: once up, the service waits to drop it.
         return answered[Step::accepted] > 0 && answered[Step::up] == 0 && r.m_service.fastReconnection();
     },
     [](PhoneAudioRig& r, const Path& path) {
         if (path.accepts) {
             linkEvent(r, CMEVENT_AUDIO_LINK_DIS, 0x13);
             return;
         }
         tarn_time_advance_ms(PhoneAudioService::kReconnectDropMs);
         ASSERT_TRUE(r.runUntil([&] { return !r.m_service.fastReconnection(); }));
     }},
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
    // end: none), the client's own answer still given, then the next call. Returns the steps at which
    // the service waited, as it met them.
    std::vector<std::string> run(const Path& path, std::size_t at, Fault fault) {
        std::vector<std::string> waited;
        PhoneAudioRig r;
        r.start();
        // The phone's link follows the accept only when the test says so.
        btkit::setCompletion("CMGR_AcceptAudioLink", false);
        r.injectCmgr(CMEVENT_AUDIO_LINK_REQ, BLT_ESCO, BSAM_CVSD);
        std::size_t answers[Step::waitCount] = {};
        std::size_t answeredFrom = 0;  // broadcasts from here on answer the client's decision
        // The audio of this request ends with its link.
        while (answers[Step::up] == 0) {
            const Step* step = nullptr;
            const bool found = r.runUntil([&] {
                for (const Step& candidate : kSteps) {
                    if (candidate.waiting(r, path, answers)) {
                        step = &candidate;
                        return true;
                    }
                }
                return false;
            });
            if (!found) {
                ADD_FAILURE() << "the service waits for nothing it is known to wait for, after "
                              << testing::PrintToString(waited);
                break;
            }
            waited.push_back(step->name);
            const bool cut = waited.size() - 1 == at;
            if (cut) {
                inject(r, *step, fault);
            }
            if (step->wait == Step::request) {
                r.settle();
                answeredFrom = r.m_listener.broadcasts.size();
                step->answer(r, path);  // the client answers its request whatever befell the phone
            } else if (!cut) {
                step->answer(r, path);
            }
            ++answers[step->wait];
            if (cut) {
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
        const auto waits = run(path, SIZE_MAX, Fault::none);
        ASSERT_FALSE(HasFailure());
        ASSERT_FALSE(waits.empty());
        std::printf("%s: %zu steps: %s\n", path.name, waits.size(), testing::PrintToString(waits).c_str());
        for (std::size_t at = 0; at < waits.size(); ++at) {
            const Step& step = *std::find_if(std::begin(kSteps), std::end(kSteps),
                                             [&](const Step& s) { return waits[at] == s.name; });
            for (Fault fault : {Fault::phoneDrops, Fault::linkFails, Fault::noEvent, Fault::comesBack}) {
                if (!applies(step, fault)) {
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
