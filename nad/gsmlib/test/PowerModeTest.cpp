// The base module's power changes (flight mode, full function, power off): each change asked is
// answered once, by its own command's end or by its own 150 s guard, with the power mode the module
// last confirmed, whatever other changes, the start's power check or a close come between. The
// engine runs by hand on a memory port; the guard's time is moved on through the time seam.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "nad/gsmlib/test/MemPort.h"
#include "nad/gsmlib/test/ModuleAnswers.h"
#include "util/tarn_time.h"

namespace powermode {
namespace {

const char kPort[] = "/dev/ttyMEM";

// What a step of a scenario does.
struct Step {
    enum Kind {
        kAsk,      // `who` asks for `mode`
        kEnd,      // the module answers OK to the oldest power command it holds
        kAdvance,  // the time seam moves on by `ms`
        kCheck,    // the start's power check: full function, no completion
        kClose,    // the base module closes
    };
    Kind kind;
    int who = 0;
    int mode = 0;
    uint64_t ms = 0;
};

Step ask(int who, int mode) {
    return {Step::kAsk, who, mode, 0};
}
Step end() {
    return {Step::kEnd};
}
Step advance(uint64_t ms) {
    return {Step::kAdvance, 0, 0, ms};
}
constexpr uint64_t kGuard = 150000;

// An answer: at which step it came, to whom, and the power mode it gave (the code is always -1).
struct Answer {
    std::size_t step;
    int who;
    int mode;
    bool operator==(const Answer& o) const { return step == o.step && who == o.who && mode == o.mode; }
    friend std::ostream& operator<<(std::ostream& out, const Answer& a) {
        return out << "{step " << a.step << ", who " << a.who << ", mode " << a.mode << "}";
    }
};

std::vector<Answer> g_answers;
std::size_t g_step = 0;

template <int Who>
void answered(int mode, int code) {
    EXPECT_EQ(code, -1);
    g_answers.push_back({g_step, Who, mode});
}
gsm_pin_cb_t completionOf(int who) {
    static const gsm_pin_cb_t kCompletions[] = {answered<0>, answered<1>, answered<2>};
    return kCompletions[who];
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<Answer> answers;
};

// Who: 0 A, 1 B, 2 P. Modes: 0 power off, 1 flight mode, 2 full function.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = {
        {"a second change while the first's command runs",
         {ask(0, 1), ask(1, 2), end(), end()},
         {{2, 0, 1}, {3, 1, 2}}},
        {"the guard answers; the command's late end answers nobody, not the next change",
         {ask(0, 2), advance(kGuard), ask(1, 1), end(), end()},
         {{1, 0, 2}, {4, 1, 1}}},
        {"a guard that ends before full function gives the mode confirmed last",
         {ask(0, 1), end(), ask(1, 2), advance(kGuard)},
         {{1, 0, 1}, {3, 1, 1}}},
        {"the start's power check leaves a change under way as it is",
         {ask(0, 1), {Step::kCheck}, end(), end()},
         {{2, 0, 1}}},
        {"a power-off takes neither another change's guard nor its answer",
         {ask(0, 1), advance(kGuard - 50000), ask(2, 0), advance(50000), end(), end()},
         {{3, 0, 2}, {5, 2, 0}}},
        {"a power-off has a guard of its own", {ask(2, 0), advance(kGuard)}, {{1, 2, 2}}},
        {"a close answers each change once, in flight mode",
         {ask(0, 2), ask(1, 1), {Step::kClose}, end(), end()},
         {{2, 0, 1}, {2, 1, 1}}},
    };
    return table;
}

class PowerModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The guard's deadline is in real time: only the seam's advance may reach it.
        tarn_time_set_scale(1.0);
        g_answers.clear();
        g_step = 0;
        held.clear();
        mem = gsmtest::MemPort();
        InitAtEngine();
        ASSERT_NE(gsmtest::attachMemPort(mem, kPort), nullptr);
        {
            OswLibLock lock;
            ASSERT_NE(InitBase(kPort), nullptr);
        }
        open = true;
        for (int n = 0; n < 3000 && gsm_GetPinState() != SIM_READY; n += 10) {
            run(10);
        }
        ASSERT_EQ(gsm_GetPinState(), SIM_READY);
        run(100);
    }
    void TearDown() override {
        close();
        eng_DestroyIOInterface(kPort);
        DeinitAtEngine();
        tarn_time_set_scale(0);
    }

    void close() {
        if (open) {
            OswLibLock lock;
            CloseBase();
            open = false;
        }
    }

    static bool isPowerCommand(const std::string& line) {
        for (const char* prefix : {"AT+CFUN=1\r", "AT+CFUN=4\r", "AT+CPWROFF\r"}) {
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // Ticks, answering every command as a typical module does, but the power commands, which it
    // holds in the order they came.
    void run(int n) {
        for (int i = 0; i < n; ++i) {
            for (std::size_t eol = mem.written.find('\n'); eol != std::string::npos;
                 eol = mem.written.find('\n')) {
                const std::string line = mem.written.substr(0, eol + 1);
                mem.written.erase(0, eol + 1);
                if (isPowerCommand(line)) {
                    held.push_back(line);
                    continue;
                }
                for (const auto& b : gsmtest::moduleAnswers()) {
                    if (line.rfind(b.prefix, 0) == 0) {
                        mem.toEngine += b.reply;
                        break;
                    }
                }
            }
            gsmtest::ticks(1);
        }
    }

    void play(const Step& step) {
        switch (step.kind) {
            case Step::kAsk:
                EXPECT_EQ(gsm_SetPwrMode(step.mode, completionOf(step.who)), 0);
                break;
            case Step::kEnd:
                ASSERT_FALSE(held.empty()) << "no power command written";
                held.pop_front();
                mem.toEngine += gsmtest::ok();
                break;
            case Step::kAdvance:
                tarn_time_advance_ms(step.ms);
                break;
            case Step::kCheck:
                EXPECT_EQ(gsm_SetPwrMode(2, nullptr), 0);
                break;
            case Step::kClose:
                close();
                break;
        }
        run(40);
    }

    gsmtest::MemPort mem;
    std::deque<std::string> held;
    bool open = false;
};

TEST_F(PowerModeTest, EachChangeIsAnsweredOnceByItsOwnCommandOrItsOwnGuard) {
    for (const Scenario& s : scenarios()) {
        SCOPED_TRACE(s.name);
        TearDown();
        SetUp();
        for (g_step = 0; g_step < s.steps.size(); ++g_step) {
            ASSERT_NO_FATAL_FAILURE(play(s.steps[g_step]));
        }
        // A little more: an answer given twice or late comes now.
        run(100);
        EXPECT_EQ(g_answers, s.answers);
    }
}

// What cannot be taken is refused at once and never answered: a change beyond the eight under way,
// and one whose command finds the queue full.
TEST_F(PowerModeTest, AChangeThatCannotBeTakenIsRefusedAndNeverAnswered) {
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(gsm_SetPwrMode(1, completionOf(0)), 0) << i;
    }
    EXPECT_EQ(gsm_SetPwrMode(1, completionOf(1)), -1);
    run(40);
    for (g_step = 0; g_step < 8; ++g_step) {
        ASSERT_NO_FATAL_FAILURE(play(end()));
    }
    EXPECT_EQ(g_answers.size(), 8u);
    while (gsm_SendATCmd("AT", nullptr) == 0) {
    }
    EXPECT_EQ(gsm_SetPwrMode(1, completionOf(2)), -1);
    EXPECT_EQ(gsm_SetPwrMode(2, nullptr), -1);
    for (int i = 0; i < 40; ++i) {
        run(40);
    }
    for (const Answer& a : g_answers) {
        EXPECT_EQ(a.who, 0);
    }
}

}  // namespace
}  // namespace powermode
