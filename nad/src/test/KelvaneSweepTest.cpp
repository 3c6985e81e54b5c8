// kelvane on a module that misbehaves at one step of the library's start-up at a time, at the first
// start and at a restart: a step the library waits for in a clean start (a line before frame mode, a
// SABM) is answered with silence, garbage or a DM, or preceded by an unasked UA or DISC on the
// channel opened last; from that step on the port also refuses kelvane's writes for a while, as flow
// control holds back a serial line. After each: kelvane runs, a request is answered, the library
// comes back, a dial answered as done is a call the module has, and, once the port has refused
// writes for a while again with a request under way, every command the library reported written
// reached the module. kelvane runs at an eighth of real time.
#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nad/src/test/KelvaneFixture.h"
#include "proxies/HfAudioGatewayProxy.h"
#include "proxies/NadAdapterProxy.h"

namespace {

using namespace std::chrono_literals;
using CmeResult = HfAudioGatewayInterface::CmeResult;
using nadtest::Clock;

// A start-up step as the module saw it, and which of the steps with its text it was.
struct Step {
    std::string text;
    int occurrence;
};

// The steps the module reported from the offset of its output on.
std::vector<Step> stepsIn(const std::string& output, std::size_t from) {
    static const std::string kPrefix = "modemsim: step ";
    std::vector<Step> steps;
    std::istringstream lines(output.substr(std::min(from, output.size())));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(kPrefix, 0) != 0) {
            continue;
        }
        std::string text = line.substr(kPrefix.size());
        int seen = static_cast<int>(
            std::count_if(steps.begin(), steps.end(), [&](const Step& s) { return s.text == text; }));
        steps.push_back({text, seen + 1});
    }
    return steps;
}

// The lines of an output from the last line that contains marker on ("" when none does).
std::vector<std::string> linesSinceLast(const std::string& output, const std::string& marker) {
    const std::size_t at = output.rfind(marker);
    std::vector<std::string> lines;
    if (at == std::string::npos) {
        return lines;
    }
    std::istringstream in(output.substr(at));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The command lines per channel that the library reported written since its multiplexer last
// started (AT+EMPTY is a pause, never written), and those the module received since it last went
// into frame mode.
using ChannelLines = std::map<int, std::vector<std::string>>;
ChannelLines reportedWritten(const std::string& kelvaneOutput) {
    static const std::regex kWritten(
        R"re(>OutServ:NxCmd\(Mux([1-5])\)\(id:[0-9]+\)\(t:[0-9]+\)\(prio:[01]\),Cmd:"(.*)")re");
    ChannelLines out;
    for (const auto& line : linesSinceLast(kelvaneOutput, "mux_Thread started")) {
        std::smatch m;
        if (std::regex_search(line, m, kWritten) && m[2].str().find("AT+EMPTY") == std::string::npos) {
            out[std::stoi(m[1].str())].push_back(m[2].str());
        }
    }
    return out;
}
ChannelLines received(const std::string& modemOutput) {
    static const std::regex kReceived(R"(^modemsim: Mux([1-5]) (.*)$)");
    ChannelLines out;
    for (const auto& line : linesSinceLast(modemOutput, "modemsim: step AT+CMUX=")) {
        std::smatch m;
        if (std::regex_search(line, m, kReceived)) {
            out[std::stoi(m[1].str())].push_back(m[2].str());
        }
    }
    return out;
}
// Every line of `sent` is in `got`, in the same order (the module also gets lines the library
// writes without reporting them, such as the break of a dial).
bool inOrder(const std::vector<std::string>& sent, const std::vector<std::string>& got) {
    auto at = got.begin();
    for (const auto& line : sent) {
        at = std::find(at, got.end(), line);
        if (at == got.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

// The module's misbehaviours at a step: any step may go unanswered or be answered with garbage; a
// SABM may be refused, and once a channel is open it may be preceded by a frame the library did not
// ask for on that channel. The n-th step of a phase takes them in turn from the phase's offset on.
std::string answerFor(const std::string& step, std::size_t n, std::size_t phase) {
    static const std::vector<std::string> kLine = {"silent", "garbage"};
    static const std::vector<std::string> kControl = {"silent", "dm", "garbage"};
    static const std::vector<std::string> kChannel = {"silent", "dm", "garbage", "ua", "disc"};
    const auto& answers = step.rfind("SABM ", 0) != 0 ? kLine : step == "SABM 0" ? kControl : kChannel;
    return answers[(n + phase) % answers.size()];
}

class KelvaneSweep : public nadtest::KelvaneModem {
protected:
    KelvaneSweep() { kelvaneTimeScale = "0.125"; }
    // Network reports kelvane sent to the diagnostic service so far.
    std::size_t reports() { return diagnostic.calls("updateCellularNetworkStatus").size(); }
    // After the first `from` reports, kelvane reported the module without service, then registered.
    bool registeredAgain(std::size_t from) {
        auto calls = diagnostic.calls("updateCellularNetworkStatus");
        bool down = false;
        for (std::size_t i = from; i < calls.size(); ++i) {
            auto status = calls[i].arg<util::ParcelCollection>();
            if (!status.contains("serviceStatus")) {
                continue;
            }
            bool registered = status.get<uint8_t>("serviceStatus") == 2;
            if (registered && down) {
                return true;
            }
            down = down || !registered;
        }
        return false;
    }

    // A request that goes to the module is answered, whatever state the library is in.
    void expectAnswered(NadAdapterProxy& nad) {
        NadAdapterInterface::ProviderConnectionConfiguration configuration;
        configuration.providerConnectionName = "car";
        configuration.accessPointName = "internet.example";
        configuration.pdpType = 1;
        bool answered = false;
        nad.setInternetAccessPoint(configuration, [&](nad::Status, const tarn::armi::ErrorCode& ec) {
            EXPECT_FALSE(ec) << ec.message();
            answered = true;
        });
        EXPECT_TRUE(testkit::runUntil(
            io, [&] { return answered; }, 90s))
            << kelvane.output();
    }

    // The library is back: registered again, the gateway's link up, and a dial answered as done is a
    // call the module has; the call ends.
    void expectRecovery(std::size_t from) {
        ASSERT_TRUE(testkit::waitUntil([&] { return registeredAgain(from); }, 90s))
            << kelvane.output() << modem.output();
        HfAudioGatewayProxy hf(io, "HfAudioGateway", HfAudioGatewayInterface::nadServiceSocketPath);
        ASSERT_TRUE(hf.open());
        util::Status link = ask<util::Status>([&](auto done) { hf.createServiceLink("", done); });
        ASSERT_EQ(link, util::Status::success) << kelvane.output();
        auto dial = ask<CmeResult>([&](auto done) { hf.dialNumber("+4930123", done); });
        ASSERT_EQ(dial, CmeResult(util::Status::success, hf::CmeError::no)) << kelvane.output();
        std::string calls = control("calls");
        EXPECT_EQ(calls.rfind("OK 1,0,", 0), 0u) << calls;
        EXPECT_NE(calls.find("+4930123"), std::string::npos) << calls;
        EXPECT_EQ(control("hangup 1"), "OK");
        EXPECT_EQ(control("calls"), "OK");
    }

    // Arms the module's fault at the step, with the port refusing writes for a while from the step
    // on; the module then counts the steps from now.
    void arm(const Step& step, const std::string& answer) {
        ASSERT_EQ(control("stall 300"), "OK");
        std::string armed =
            control("step " + std::to_string(step.occurrence) + " " + answer + " " + step.text);
        ASSERT_EQ(armed, "OK") << step.text << " " << answer;
    }

    // Nothing the running library reported written stayed behind: every command reached the module,
    // in order, on its channel.
    void expectWrittenLeft() {
        const ChannelLines sent = reportedWritten(kelvane.output());
        ASSERT_FALSE(sent.empty()) << kelvane.output();
        for (const auto& [channel, lines] : sent) {
            EXPECT_TRUE(
                testkit::waitUntil([&] { return inOrder(lines, received(modem.output())[channel]); }, 10s))
                << "Mux" << channel << "\n"
                << kelvane.output() << modem.output();
        }
    }

    // The module met the step (and with it the fault) after the offset of its output.
    bool reached(const Step& step, std::size_t from) {
        auto after = stepsIn(modem.output(), from);
        return std::any_of(after.begin(), after.end(), [&](const Step& s) {
            return s.text == step.text && s.occurrence == step.occurrence;
        });
    }

    // The steps of the fixture's clean start.
    std::vector<Step> cleanSteps() {
        EXPECT_TRUE(testkit::waitUntil([&] { return registeredAgain(0); }, 90s)) << kelvane.output();
        auto steps = stepsIn(modem.output(), 0);
        // The probe, the script's lines and a SABM for each channel.
        EXPECT_GE(steps.size(), 11u) << modem.output();
        EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                                [](const Step& s) { return s.text.rfind("SABM ", 0) == 0; }),
                  6)
            << modem.output();
        return steps;
    }
};

// Each step of a clean start once at the first start and once at a restart, the module's answers
// taken in turn (the phases from different offsets), so that each answer meets each phase at several
// steps.
TEST_F(KelvaneSweep, EachStartUpStepMayFailAtTheFirstStartAndAtARestart) {
    const auto steps = cleanSteps();
    for (std::size_t phase = 0; phase < 2; ++phase) {
        const bool restart = phase == 1;
        auto begun = Clock::now();
        for (std::size_t n = 0; n < steps.size(); ++n) {
            const Step& step = steps[n];
            const std::string answer = answerFor(step.text, n, phase);
            SCOPED_TRACE(std::string(restart ? "restart, " : "start, ") + step.text + " #" +
                         std::to_string(step.occurrence) + ": " + answer);
            if (!restart) {
                ASSERT_EQ(kelvane.stop(SIGTERM), 0) << kelvane.output();
                modem.stop(SIGTERM);
                ASSERT_NO_FATAL_FAILURE(startModem());
            }
            std::size_t output = modem.output().size();
            std::size_t from = reports();
            ASSERT_NO_FATAL_FAILURE(arm(step, answer));
            if (restart) {
                // The module reports its settings reset: the library restarts at its next check.
                ASSERT_EQ(control("cmee 0"), "OK");
            } else {
                ASSERT_NO_FATAL_FAILURE(startKelvane());
            }
            ASSERT_TRUE(testkit::waitUntil([&] { return reached(step, output); }, 60s)) << modem.output();
            NadAdapterProxy nad(io, "NadAdapter");
            ASSERT_TRUE(nad.open());
            expectAnswered(nad);
            ASSERT_NO_FATAL_FAILURE(expectRecovery(from));
            // The running library meets a port that refuses writes for a while, with a request.
            ASSERT_EQ(control("refuse 300"), "OK");
            expectAnswered(nad);
            ASSERT_NO_FATAL_FAILURE(expectWrittenLeft());
            ASSERT_TRUE(kelvane.running()) << kelvane.output();
        }
        std::printf("[ MEASURE  ] %s phase: %lld ms\n", restart ? "restart" : "start",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count()));
    }
}

}  // namespace
