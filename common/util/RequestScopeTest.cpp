#include <gtest/gtest.h>

#include <asio/io_service.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/RequestScope.h"
#include "util/TimeScale.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;

// Random link and operation histories against a model that keeps, for every tag handed out,
// whether it still stands: a new session ends all, a new or ended operation ends its own.
TEST(RequestScope, TagsStayCurrentExactlyAsLongAsTheirSessionAndOperation) {
    struct Issued {
        util::RequestTag tag;
        bool wholeSession;
        bool live;
    };
    asio::io_service io;
    std::mt19937 rng(7);
    for (int history = 0; history < 50; ++history) {
        util::RequestScope scope(io, "model");
        std::vector<Issued> issued;
        bool running = false;
        auto endOperation = [&] {
            for (auto& i : issued) {
                i.live = i.live && i.wholeSession;
            }
        };
        for (int step = 0; step < 200; ++step) {
            switch (rng() % 5) {
                case 0:
                    scope.newSession();
                    for (auto& i : issued) {
                        i.live = false;
                    }
                    running = false;
                    break;
                case 1:
                    endOperation();
                    issued.push_back({scope.begin(), false, true});
                    running = true;
                    break;
                case 2:
                    scope.end();
                    endOperation();
                    running = false;
                    break;
                case 3:
                    issued.push_back({scope.sessionTag(), true, true});
                    break;
                default:
                    // A request of the running operation; without one its tag is stale at once.
                    issued.push_back({scope.tag(), false, running});
                    break;
            }
            ASSERT_EQ(scope.running(), running);
            for (std::size_t n = 0; n < issued.size(); ++n) {
                ASSERT_EQ(scope.isCurrent(issued[n].tag), issued[n].live)
                    << "history " << history << " step " << step << " tag " << n;
            }
        }
    }
}

TEST(RequestScope, ABoundCompletionRunsOnlyWhileItsTagStands) {
    asio::io_service io;
    auto scope = std::make_unique<util::RequestScope>(io, "bind");
    std::vector<int> applied;
    scope->begin();
    auto first = scope->bind("answer", [&](int value, const std::string&) { applied.push_back(value); });
    auto ofSession = scope->bind(scope->sessionTag(), "answer", [&](int value) { applied.push_back(value); });
    first(1, "x");
    scope->begin();
    first(2, "x");  // an earlier operation's
    ofSession(3);
    auto second = scope->bind("answer", [&](int value) { applied.push_back(value); });
    scope->newSession();
    second(4);
    ofSession(5);
    scope->begin();
    auto third = scope->bind("answer", [&](int value) { applied.push_back(value); });
    scope.reset();
    third(6);  // the scope is gone: nothing runs
    EXPECT_EQ(applied, (std::vector<int>{1, 3}));
}

class RequestScopeSettle : public ::testing::Test {
protected:
    void run() {
        io.restart();
        io.poll();
    }
    util::ScopedTimeScale scale{1.0};
    asio::io_service io;
    util::RequestScope scope{io, "settle"};
    std::vector<std::string> ran;
};

TEST_F(RequestScopeSettle, WorkWaitsForTheCutOperationsEndOrItsBound) {
    struct Case {
        const char* name;
        std::function<void(util::RequestScope&)> ends;  // what brings the owed end
    };
    const std::vector<Case> cases = {
        {"its end arrives", [](util::RequestScope& s) { EXPECT_TRUE(s.settle()); }},
        {"its link goes", [](util::RequestScope& s) { s.newSession(); }},
        {"the bound passes",
         [](util::RequestScope& s) {
             (void)s;
             tarn_time_advance_ms(static_cast<uint64_t>(util::RequestScope::kSettleBound.count()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        const util::RequestTag earlier = scope.begin();
        const util::RequestTag cut = scope.begin();
        scope.cut();
        EXPECT_FALSE(scope.running());
        EXPECT_TRUE(scope.owing());
        EXPECT_TRUE(scope.owedBy(cut));
        EXPECT_FALSE(scope.owedBy(earlier));
        EXPECT_FALSE(scope.owedBy(scope.sessionTag()));
        scope.whenSettled([this] { ran.push_back("replaced"); });
        scope.whenSettled([this] { ran.push_back("next"); });
        tarn_time_advance_ms(static_cast<uint64_t>(util::RequestScope::kSettleBound.count()) - 10);
        run();
        EXPECT_TRUE(ran.empty());
        c.ends(scope);
        for (int i = 0; i < 1000 && ran.empty(); ++i) {
            run();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(ran, std::vector<std::string>{"next"});
        EXPECT_FALSE(scope.owing());
        EXPECT_FALSE(scope.owedBy(cut));
        // Nothing is owed any more: a second end is not consumed, and new work runs at once.
        EXPECT_FALSE(scope.settle());
        scope.whenSettled([this] { ran.push_back("at once"); });
        EXPECT_EQ(ran, (std::vector<std::string>{"next", "at once"}));
        tarn_time_advance_ms(5000);
        run();
        EXPECT_EQ(ran.size(), 2u);
    }
}

// The owed end does not come within the bound: the session ends there. Its tags are stale, what the
// peer still sends is consumed, and the work waits for the next session, which the give-up begins
// (or, when it does not, the give-up runs again a bound later).
TEST_F(RequestScopeSettle, AnEndThatDoesNotComeWithinTheBoundEndsTheSession) {
    const auto bound = static_cast<uint64_t>(util::RequestScope::kSettleBound.count());
    int givenUp = 0;
    scope.setGiveUp([&] { ++givenUp; });
    const util::RequestTag link = scope.sessionTag();
    const util::RequestTag cut = scope.begin();
    scope.cut();
    scope.whenSettled([this] { ran.push_back("next"); });
    tarn_time_advance_ms(bound);
    for (int i = 0; i < 1000 && givenUp == 0; ++i) {
        run();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(givenUp, 1);
    EXPECT_TRUE(scope.ending());
    EXPECT_TRUE(scope.owing());
    EXPECT_FALSE(scope.isCurrent(link));
    EXPECT_FALSE(scope.owedBy(cut));
    // The cut operation's end comes late: it is consumed, and nothing waiting runs on it.
    EXPECT_TRUE(scope.settle());
    run();
    EXPECT_TRUE(ran.empty());
    // A later operation's work waits for the next session too.
    scope.whenSettled([this] { ran.push_back("later"); });
    tarn_time_advance_ms(bound);
    for (int i = 0; i < 1000 && givenUp == 1; ++i) {
        run();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(givenUp, 2);
    EXPECT_TRUE(ran.empty());
    scope.newSession();
    for (int i = 0; i < 1000 && ran.empty(); ++i) {
        run();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ran, std::vector<std::string>{"later"});
    EXPECT_FALSE(scope.ending());
    EXPECT_FALSE(scope.settle());
    tarn_time_advance_ms(2 * bound);
    run();
    EXPECT_EQ(givenUp, 2);
}

TEST_F(RequestScopeSettle, AWaitingWorkOfAScopeThatIsGoneNeverRuns) {
    auto gone = std::make_unique<util::RequestScope>(io, "gone");
    gone->begin();
    gone->cut();
    gone->whenSettled([this] { ran.push_back("late"); });
    gone->settle();
    gone.reset();
    run();
    EXPECT_TRUE(ran.empty());
}

}  // namespace
