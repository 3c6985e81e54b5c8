// The modem's call lists as indicator reports: order (call, callSetup, callHeld), made-up
// set-up indications, held status and swaps; the failed-fallback check.
#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "nad/src/CallState.h"

namespace {

using G = hf::HfGwIndicator;

struct Slot {
    int index;
    int state;
};

gsm_calllist_t listOf(std::initializer_list<Slot> slots) {
    gsm_calllist_t list{};
    for (auto& entry : list.entries) {
        entry.state = CALL_FREE;
    }
    for (const Slot& s : slots) {
        list.entries[s.index].state = s.state;
        list.entries[s.index].type = 129;
        std::snprintf(list.entries[s.index].number, sizeof(list.entries[s.index].number), "+49301%d",
                      s.index);
        ++list.count;
    }
    return list;
}

std::string text(const std::vector<nad::IndicatorReport>& reports) {
    std::ostringstream out;
    for (const auto& r : reports) {
        static const char* const kNames[] = {"call", "signal", "service", "roaming", "batt", "setup", "held"};
        out << kNames[static_cast<int>(r.first)] << "=" << int(r.second) << " ";
    }
    return out.str();
}

struct Step {
    gsm_calllist_t list;
    bool dialAccepted;
    const char* reports;
};

void play(const char* name, const std::vector<Step>& steps) {
    SCOPED_TRACE(name);
    nad::CallState state;
    nad::GwIndicators stored;
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(++n);
        auto outcome = state.process(step.list, step.dialAccepted, stored);
        EXPECT_EQ(text(outcome.reports), step.reports);
    }
}

TEST(CallState, EventOrderTable) {
    play("outgoing call answered: setup 2, 3, then call before setup 0",
         {{listOf({{1, CALL_DIALING}}), true, "setup=2 "},
          {listOf({{1, CALL_ALERTING}}), false, "setup=3 "},
          {listOf({{1, CALL_ACTIVE}}), false, "call=1 setup=0 "},
          {listOf({}), false, "call=0 "}});
    play("incoming call answered and ended", {{listOf({{1, CALL_INCOMING}}), false, "setup=1 "},
                                              {listOf({{1, CALL_ACTIVE}}), false, "call=1 setup=0 "},
                                              {listOf({}), false, "call=0 "}});
    play("accepted dial without a call list entry: setup 2 then 0",
         {{listOf({}), true, "setup=2 setup=0 "}, {listOf({}), false, ""}});
    play("waiting call held and swapped: callHeld 1 again on the swap",
         {{listOf({{1, CALL_ACTIVE}}), false, "call=1 "},
          {listOf({{1, CALL_ACTIVE}, {2, CALL_WAITING}}), false, "setup=1 "},
          {listOf({{1, CALL_HELD}, {2, CALL_ACTIVE}}), false, "setup=0 held=1 "},
          {listOf({{1, CALL_ACTIVE}, {2, CALL_HELD}}), false, "held=1 "},
          {listOf({{2, CALL_HELD}}), false, "held=2 "},
          {listOf({}), false, "call=0 held=0 "}});
    play("one reported change per indicator, in the order call, callSetup, callHeld",
         {{listOf({{1, CALL_HELD}, {2, CALL_DIALING}}), false, "call=1 setup=2 held=2 "},
          {listOf({{1, CALL_HELD}, {2, CALL_ALERTING}}), false, "setup=3 "},
          {listOf({{1, CALL_HELD}, {2, CALL_ACTIVE}}), false, "setup=0 held=1 "}});
}

TEST(CallState, CallListItemsFollowTheSlots) {
    nad::CallState state;
    nad::GwIndicators stored;
    auto outcome = state.process(listOf({{2, CALL_INCOMING}, {5, CALL_HELD}}), false, stored);
    ASSERT_EQ(outcome.calls.size(), 2u);
    EXPECT_EQ(outcome.calls[0].index, 2);
    EXPECT_EQ(outcome.calls[0].state, hf::CallStatus::incoming);
    EXPECT_EQ(outcome.calls[0].number, "+493012");
    EXPECT_EQ(outcome.calls[0].type, 129);
    EXPECT_EQ(outcome.calls[1].index, 5);
    EXPECT_EQ(outcome.calls[1].state, hf::CallStatus::held);
    EXPECT_EQ(stored.call, 1);
    EXPECT_EQ(stored.callSetup, 1);
    EXPECT_EQ(stored.callHeld, 2);
}

TEST(CallState, FailedFallbackRejectsWhenLteComesBackWhileDialling) {
    struct Row {
        std::vector<int> classes;
        std::vector<bool> rejects;
    };
    const Row rows[] = {
        {{7, 2, 3, 7}, {false, false, false, true}},
        {{7, 2, 7}, {false, false, false}},
        {{7, 7, 2, 2, 3, 7}, {false, false, false, false, false, true}},
    };
    for (const Row& row : rows) {
        nad::FallbackCheck check;
        for (size_t i = 0; i < row.classes.size(); ++i) {
            EXPECT_EQ(check.onRadioClass(row.classes[i], CALL_DIALING), row.rejects[i]) << i;
        }
    }
    // Without a dialling call nothing is rejected, and the history starts again.
    nad::FallbackCheck check;
    EXPECT_FALSE(check.onRadioClass(2, CALL_ACTIVE));
    EXPECT_FALSE(check.onRadioClass(7, CALL_ACTIVE));
    EXPECT_FALSE(check.onRadioClass(7, CALL_DIALING));
}

}  // namespace
