// The in-controller audio graph against the stand-in kit's CSR model, driven step by step.
#include "phone/src/AudioStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/CsrControl.h"
#include "testing/WaitUntil.h"

namespace {

using Voice = BtDspInterface::VoiceType;
using Report = std::pair<BtDspInterface::Events, util::Status>;

constexpr uint16_t kScoHandle = 0x0101;

// A graph's edges by what they join: "pcm", "sco", "op<capability>" or "res<conversion rate>".
std::set<std::string> edges(const btkit::CsrGraph& g) {
    // An id without an operator is a plain endpoint, named by its type. The at() calls throw on an
    // id the model does not know, so a dangling connection fails the test instead of being
    // skipped.
    auto name = [&](uint16_t id) -> std::string {
        const uint16_t op = btkit::csrOperatorOf(id);
        if (op == 0) {
            return g.endpointTypes.at(id) == 2 ? "pcm" : "sco";
        }
        const auto& o = g.operators.at(op);
        // Capability 9 is the resampler. A graph can hold two of them, so they are told apart by
        // their configured conversion.
        if (o.capability != 9) {
            return "op" + std::to_string(o.capability);
        }
        for (const auto& m : o.messages) {
            // The conversion is the second word of the two-word message that starts with 2: {2,
            // 48} gives "res48". A resampler that was not configured shows up as "res?".
            if (m.size() == 2 && m[0] == 2) {
                return "res" + std::to_string(m[1]);
            }
        }
        return "res?";
    };
    std::set<std::string> out;
    // The edge reads source>sink, so a reversed connection does not match the expected set.
    for (const auto& c : g.connections) {
        out.insert(name(c.first) + ">" + name(c.second));
    }
    return out;
}

// A multiset, because the two resamplers share capability 9 and both must be counted, as in {3, 4,
// 9, 9}.
std::multiset<uint16_t> startedCapabilities(const btkit::CsrGraph& g) {
    std::multiset<uint16_t> out;
    for (const auto& o : g.operators) {
        if (o.second.started) {
            out.insert(o.second.capability);
        }
    }
    return out;
}

class AudioStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        btkit::csrReset();
        // Queues the kit's events until pump is called, which lets a test look at the stream
        // between a request and its completion.
        btkit::setPumped(true);
        // Connected before initialize, so a report from the initialisation would be recorded too.
        m_stream.connect([this](BtDspInterface::Events e, util::Status s) { m_reports.emplace_back(e, s); });
        ASSERT_TRUE(m_stream.initialize());
        settle();
        // 5 is the state the stream reaches once its initialisation has completed; the tests start
        // from there.
        ASSERT_EQ(m_stream.state(), 5);
        // Drops the calls made by the initialisation, so the counts in a test cover its own
        // requests.
        btkit::clearCalls();
    }
    // The stream goes first, while the kit it uses is still set up; the resets then leave nothing
    // for the next test.
    void TearDown() override {
        m_stream.destroy();
        btkit::csrReset();
        btkit::reset();
    }
    // An event handled in one round can queue further requests, so this pumps until a round finds
    // nothing left.
    static void settle() {
        while (btkit::pump() > 0) {
        }
    }
    // Set-up for the types, then the start on a link of the negotiated type.
    void callUp(Voice requested, Voice negotiated) {
        m_stream.setNegotiatedSpeechType(negotiated);
        m_stream.setRequestedSpeechType(requested);
        m_stream.set();
        settle();
        m_stream.start(kScoHandle, negotiated);
        settle();
    }
    std::size_t count(const char* function) { return btkit::calls(function).size(); }

    ph::AudioStream m_stream{0};
    std::vector<Report> m_reports;
};

TEST_F(AudioStreamTest, GraphForEachRequestedAndNegotiatedPair) {
    struct Case {
        Voice requested;
        Voice negotiated;
        uint32_t pcmRate;
        std::set<std::string> graph;
        std::multiset<uint16_t> started;
    };
    // The negotiated type picks the operators (3 and 4 for NBS, 5 and 6 for WBS), the requested
    // type the PCM rate. When they differ, a resampler joins each direction: with WBS requested on
    // an NBS link, the 16000 Hz PCM side goes through res48 before op3, and res3 brings the
    // received audio back up.
    const Case cases[] = {
        {Voice::NBS, Voice::NBS, 8000, {"pcm>op3", "op3>sco", "sco>op4", "op4>pcm"}, {3, 4}},
        {Voice::WBS, Voice::WBS, 16000, {"pcm>op5", "op5>sco", "sco>op6", "op6>pcm"}, {5, 6}},
        {Voice::WBS,
         Voice::NBS,
         16000,
         {"pcm>res48", "res48>op3", "op3>sco", "sco>op4", "op4>res3", "res3>pcm"},
         {3, 4, 9, 9}},
        {Voice::NBS,
         Voice::WBS,
         8000,
         {"pcm>res3", "res3>op5", "op5>sco", "sco>op6", "op6>res48", "res48>pcm"},
         {5, 6, 9, 9}},
    };
    for (const auto& c : cases) {
        const std::string name =
            std::string(BtDspInterface::toString(c.requested)) + "/" + BtDspInterface::toString(c.negotiated);
        // The cases share one stream, so reports and calls are cleared to keep the counts per
        // case.
        m_reports.clear();
        btkit::clearCalls();
        callUp(c.requested, c.negotiated);
        // One report in total: the set-up is reported, while the successful start adds nothing.
        EXPECT_EQ(m_reports, (std::vector<Report>{{BtDspInterface::setup_complete, util::Status::success}}))
            << name;
        EXPECT_TRUE(m_stream.started()) << name;
        auto graph = btkit::csrGraph();
        EXPECT_EQ(edges(graph), c.graph) << name;
        EXPECT_EQ(startedCapabilities(graph), c.started) << name;
        for (const auto& rate : graph.sampleRates) {
            EXPECT_EQ(rate.second, c.pcmRate) << name;
        }
        const bool resamplers = c.requested != c.negotiated;
        // Two speech operators, plus two resamplers if the types differ.
        EXPECT_EQ(count("CSR_SendCreateOpCap"), resamplers ? 4u : 2u) << name;

        // The stop takes down the whole graph with the requests that fit it.
        m_stream.stop();
        settle();
        EXPECT_EQ(m_stream.state(), 0) << name;
        EXPECT_FALSE(m_stream.started()) << name;
        graph = btkit::csrGraph();
        EXPECT_TRUE(graph.operators.empty()) << name;
        EXPECT_TRUE(graph.connections.empty()) << name;
        // Four operators are stopped with the Ex request and two with the plain one, and the other
        // form must not appear.
        EXPECT_EQ(count("CSR_SendStopOperatorsEx"), resamplers ? 1u : 0u) << name;
        EXPECT_EQ(count("CSR_SendStopOperators"), resamplers ? 0u : 1u) << name;
        // The requests are fewer than the connections: 4 for the 6 edges with resamplers, 2 for
        // the 4 without.
        EXPECT_EQ(count("CSR_SendStreamDisconnect"), resamplers ? 4u : 2u) << name;
        EXPECT_EQ(m_reports.size(), 1u) << name;  // neither start nor stop report
    }
}

TEST_F(AudioStreamTest, SetWithMatchingOperatorsAnswersAtOnceAndAChangedTypeRebuilds) {
    m_stream.setNegotiatedSpeechType(Voice::WBS);
    m_stream.setRequestedSpeechType(Voice::WBS);
    m_stream.set();
    settle();
    ASSERT_EQ(m_reports.size(), 1u);
    btkit::clearCalls();

    // Same operators: nothing sent, the callback at once; a changed requested type alone keeps them.
    m_stream.setRequestedSpeechType(Voice::NBS);
    // Checked without settle in between, which shows that the report comes from within the call
    // and not from a later event.
    EXPECT_EQ(m_stream.set(), util::Status::success);
    EXPECT_EQ(m_reports.size(), 2u);
    EXPECT_TRUE(btkit::calls().empty());

    // Another negotiated type: stop and destroy first, the callback only at the end.
    m_stream.set(Voice::NBS);
    // Still two reports before pumping, so the rebuild does not announce itself early.
    EXPECT_EQ(m_reports.size(), 2u);
    settle();
    EXPECT_EQ(m_reports.size(), 3u);
    EXPECT_EQ(m_reports.back(), Report(BtDspInterface::setup_complete, util::Status::success));
    // One request removes both old operators.
    EXPECT_EQ(count("CSR_SendDestroyOperators"), 1u);
    std::multiset<uint16_t> caps;
    for (const auto& o : btkit::csrGraph().operators) {
        caps.insert(o.second.capability);
    }
    // The requested type became NBS above, so with NBS negotiated the types agree and no
    // resamplers appear.
    EXPECT_EQ(caps, (std::multiset<uint16_t>{3, 4}));
}

TEST_F(AudioStreamTest, StartOnALinkOfAnotherTypeRebuildsForTheLinkWithoutSetupReport) {
    m_stream.setNegotiatedSpeechType(Voice::WBS);
    m_stream.setRequestedSpeechType(Voice::NBS);
    m_stream.set();
    settle();
    // Removes the set-up's own report, so the empty list below proves that the rebuild at the
    // start stays silent.
    m_reports.clear();
    m_stream.start(kScoHandle, Voice::NBS);
    settle();
    EXPECT_TRUE(m_reports.empty());
    EXPECT_TRUE(m_stream.started());
    // The set-up had built operators 5 and 6 with resamplers. The link is NBS like the requested
    // type, so both resamplers are gone as well.
    EXPECT_EQ(edges(btkit::csrGraph()), (std::set<std::string>{"pcm>op3", "op3>sco", "sco>op4", "op4>pcm"}));

    // Without operators the graph is built for the link's type too.
    m_stream.stop();
    settle();
    // The stop has removed the operators, so the start has to create them itself. The requested
    // type is still NBS, and a WBS link brings the resamplers back.
    m_stream.start(kScoHandle, Voice::WBS);
    settle();
    EXPECT_TRUE(m_stream.started());
    EXPECT_EQ(startedCapabilities(btkit::csrGraph()), (std::multiset<uint16_t>{5, 6, 9, 9}));
}

TEST_F(AudioStreamTest, FadeOutHoldsTheStartAndSilencesTheReceivePath) {
    // Set before the graph exists, so the start finds the fade already active.
    m_stream.fadeOut(true);
    callUp(Voice::WBS, Voice::NBS);
    EXPECT_FALSE(m_stream.started());
    // 25 is the state in which the finished graph waits for the fade to be lifted.
    EXPECT_EQ(m_stream.state(), 25);
    EXPECT_TRUE(btkit::calls("CSR_SendStartOperatorsEx").empty());

    m_stream.fadeOut(false);
    settle();
    EXPECT_TRUE(m_stream.started());
    auto starts = btkit::calls("CSR_SendStartOperatorsEx");
    ASSERT_EQ(starts.size(), 1u);
    // The held start goes out as a single request naming the four operators.
    EXPECT_EQ(starts[0].args.size(), 4u);

    // While running: messages 3 (enable) and 4 (disable) to the receive operator only.
    m_stream.fadeOut(true);
    m_stream.fadeOut(false);
    settle();
    for (const auto& o : btkit::csrGraph().operators) {
        std::vector<std::vector<uint16_t>> fades;
        for (const auto& m : o.second.messages) {
            // Fade messages consist of a single word; longer ones, such as the resampler
            // configuration, are left out.
            if (m.size() == 1) {
                fades.push_back(m);
            }
        }
        // On an NBS link the receive operator has capability 4. The comparison covers the messages
        // sent to it so far, so the fade that held the start must have sent none.
        EXPECT_EQ(fades, o.second.capability == 4 ? (std::vector<std::vector<uint16_t>>{{3}, {4}})
                                                  : std::vector<std::vector<uint16_t>>{});
    }
}

// The first call uses four operators and the second two. The stop must follow the current graph
// and not what remains of the earlier call.
TEST_F(AudioStreamTest, LaterCallWithoutResamplersStopsWithTwoOperatorRequests) {
    callUp(Voice::WBS, Voice::NBS);
    m_stream.stop();
    settle();
    callUp(Voice::NBS, Voice::NBS);
    // Placed after both calls, so the counts belong to the last stop alone.
    btkit::clearCalls();
    m_stream.stop();
    settle();
    EXPECT_EQ(count("CSR_SendStopOperators"), 1u);
    EXPECT_EQ(count("CSR_SendDestroyOperators"), 1u);
    EXPECT_EQ(count("CSR_SendStreamDisconnect"), 2u);
    EXPECT_EQ(m_stream.state(), 0);
}

// Every failed step ends the request with a failure report; none stalls.
TEST_F(AudioStreamTest, AFailedStepReportsFailure) {
    struct Case {
        const char* name;
        const char* function;
        // One status is used up per call of the function: {0, 0, 1} lets two calls succeed and
        // fails the third. For CSR_SendCreateOpCap the order is send operator, receive operator,
        // send resampler, receive resampler.
        std::vector<uint16_t> statuses;
        bool start;  // the failure hits the start, not the set-up
    };
    const Case cases[] = {
        {"pcmSourceConfig", "CSR_SendStreamConfig", {1}, false},
        {"pcmSinkConfig", "CSR_SendStreamConfig", {0, 1}, false},
        {"sendOperator", "CSR_SendCreateOpCap", {1}, false},
        {"receiveOperator", "CSR_SendCreateOpCap", {0, 1}, false},
        {"sendResampler", "CSR_SendCreateOpCap", {0, 0, 1}, false},
        {"receiveResampler", "CSR_SendCreateOpCap", {0, 0, 0, 1}, false},
        {"resamplerRate", "CSR_SendBccmd", {1}, false},
        {"scoSource", "CSR_SendGetSource", {1}, true},
        {"streamConnect", "CSR_SendStreamConnect", {0, 0, 1}, true},
        {"operatorStart", "CSR_SendStartOperatorsEx", {1}, true},
    };
    for (const auto& c : cases) {
        // Brings the stream back from the failure state of the previous case. It comes before the
        // statuses are queued, so the stop's own requests do not use them up.
        m_stream.stop();
        settle();
        m_reports.clear();
        btkit::queueCsrStatus(c.function, c.statuses);
        // NBS negotiated with WBS requested gives the graph with resamplers, which the resampler
        // cases and the Ex start request depend on.
        m_stream.setNegotiatedSpeechType(Voice::NBS);
        m_stream.setRequestedSpeechType(Voice::WBS);
        m_stream.set();
        settle();
        if (c.start) {
            // A failure meant for the start must leave the set-up successful, so its one report is
            // required and then cleared.
            ASSERT_EQ(m_reports.size(), 1u) << c.name;
            m_reports.clear();
            m_stream.start(kScoHandle, Voice::NBS);
            settle();
        }
        const auto event = c.start ? BtDspInterface::start_complete : BtDspInterface::setup_complete;
        // Compares the whole list, so a second report or a success beside the failure is caught
        // too.
        EXPECT_EQ(m_reports, (std::vector<Report>{{event, util::Status::failed}})) << c.name;
        EXPECT_FALSE(m_stream.started()) << c.name;
        // Set-up and start failures end in the same state, 14.
        EXPECT_EQ(m_stream.state(), 14) << c.name;
    }
}

TEST_F(AudioStreamTest, ConfigurationRequestOfTheDspIsAnsweredWithItsWord) {
    m_stream.setNegotiatedSpeechType(Voice::NBS);
    m_stream.setRequestedSpeechType(Voice::NBS);
    btkit::setCompletion("CSR_SendCreateOpCap", false);  // the set-up waits in "CreateOpSrc"
    m_stream.set();
    settle();
    // The word sits at positions 5 and 6, low byte first: 0x34 0x12 becomes 0x1234 in the answer.
    btkit::injectCsrHqRequest({0, 1, 2, 3, 4, 0x34, 0x12, 9});
    btkit::injectCsrHqRequest({0, 1, 2});  // too short: not answered
    settle();
    auto answers = btkit::calls("CSR_SendHqDspConfigRsp");
    // Two requests went in, and the short one must not add an answer.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].args, (std::vector<long long>{0x1234, 0, 0}));
}

// Events on a stack thread against calls from this thread: calls and events take turns (no
// deadlock, nothing torn), and the owner's callback runs outside the stream's lock, so it may call
// the stream again.
TEST(AudioStreamThreads, CallsAndStackThreadEventsTakeTurns) {
    btkit::reset();
    btkit::csrReset();
    // A stack thread of its own: the kit's queue runs there, beside this thread's calls.
    btkit::setPumped(true);
    std::atomic<bool> running{true};
    std::thread stack([&] {
        while (running) {
            // The pause keeps the thread from spinning on an empty queue.
            if (btkit::pump() == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    ph::AudioStream stream(0);
    // Calls back into the stream on purpose: if the callback ran with the lock held, this call
    // could not proceed.
    stream.connect([&](BtDspInterface::Events, util::Status) { stream.fadeOut(false); });
    ASSERT_TRUE(stream.initialize());
    // Waits by time, since the events are handled on the other thread and settle is not used here.
    ASSERT_TRUE(testkit::waitUntil([&] { return stream.state() == 5; }, std::chrono::seconds(10)));
    for (int i = 0; i < 50; ++i) {
        // The remainders by 2 and 3 repeat after six rounds and cover the four pairs of types:
        // round 0 is NBS/NBS, 1 is WBS/WBS, and 2 and 3 are the mixed ones.
        const Voice type = i % 2 ? Voice::WBS : Voice::NBS;
        stream.setRequestedSpeechType(i % 3 ? Voice::WBS : Voice::NBS);
        stream.set(type);
        stream.fadeOut(true);
        stream.start(kScoHandle, type);
        stream.fadeOut(false);
        // Stops in ten of the fifty rounds; the others change the types on a stream that was not
        // stopped first.
        if (i % 5 == 0) {
            stream.stop();
        }
    }
    stream.stop();
    running = false;
    // Joined before this thread pumps, so the queue is not drained from two threads at once.
    stack.join();
    // Handles what the last stop left in the queue when the other thread ended.
    while (btkit::pump() > 0) {
    }
    // Reaching here is the point: no deadlock, nothing torn (the sanitizers watch).
    stream.destroy();
    btkit::csrReset();
    btkit::reset();
}

TEST(AudioStreamInit, NoContextLeavesTheStreamIdle) {
    btkit::reset();
    // Makes the kit's CSR_Init fail, so the stream gets no context.
    btkit::setResult("CSR_Init", BT_STATUS_FAILED);
    ph::AudioStream stream(0);
    EXPECT_FALSE(stream.initialize());
    EXPECT_EQ(stream.state(), 0);
    // Stopping a stream that was not initialised must return a failure instead of starting
    // requests.
    EXPECT_EQ(stream.stop(), util::Status::failed);
    // Also clears the forced result, which would otherwise reach later tests.
    btkit::reset();
}

}  // namespace
