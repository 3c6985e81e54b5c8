// kelvane's adapter service in the test process, on the modem library and the simulated module,
// with three clients on its socket. Every request kind the library completes later (the list
// below: each pending-answer place of the service) is asked by the three clients at once: while
// the library answers at once, while it answers late (its thread held at the library lock, which
// the service's calls on this thread take again), and never (a library restart while every kind is
// held). Each request gets exactly one answer; of a kind that waits for the library, exactly one
// client gets the library's answer and the others "in progress" (115) at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_clbook.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/module/gsm_inet.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "nad/src/NadAdapterService.h"
#include "nad/src/test/KelvaneFixture.h"
#include "proxies/NadAdapterProxy.h"
#include "simulator/modem/CallModel.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/NetworkModel.h"
#include "simulator/modem/PacketModel.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/LoopThread.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;
using Types = NadAdapterInterface;

// The answers one request got.
struct Answers {
    int total = 0;
    int busy = 0;  // "in progress"
};

// A completion of any method that counts its answers.
auto counted(Answers& answers) {
    return [&answers](const auto&... args) {
        const tarn::armi::ErrorCode& ec = std::get<sizeof...(args) - 1>(std::tie(args...));
        ++answers.total;
        answers.busy += ec == tarn::armi::operationInProgress() ? 1 : 0;
    };
}

// The link a kind needs to wait for the library: as it is, down (a connect), up (a disconnect).
enum class Link { kAny, kDown, kUp };

struct Kind {
    const char* name;
    // In the fixture's state (SIM ready, registered, an access point, data permitted, the link as
    // needed) the request waits for the module; the others are answered at once: by the library
    // within the call, by its refusal or by the method's own rule.
    bool waits;
    Link link;
    std::function<void(NadAdapterProxy&, Answers&)> ask;
};

Types::ProviderConnectionConfiguration accessPoint(const std::string& name = "internet.example") {
    Types::ProviderConnectionConfiguration c;
    c.providerConnectionName = "car";
    c.accessPointName = name;
    c.pdpType = 1;
    return c;
}

// Every request of the service whose answer waits for a completion of the library.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> list = {
        {"getCallingLineIdentification", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.getCallingLineIdentification(counted(a)); }},
        {"setCallingLineIdentification", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) {
             c.setCallingLineIdentification(Types::CallingLineIdentification::NumberDisplayed, counted(a));
         }},
        {"getCallWaitingToneActive", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.getCallWaitingToneActive(counted(a)); }},
        {"setCallWaitingTone", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.setCallWaitingTone(true, counted(a)); }},
        {"setCallForwarding", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) {
             Types::CallForwardingConfiguration f;
             f.forwardingType = Types::CallForwardingType(0);
             f.isEnabled = true;
             f.forwardingNumber = "+4930123456";
             c.setCallForwarding(f, counted(a));
         }},
        {"getCallForwarding", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) {
             c.getCallForwarding(Types::CallForwardingType(1), counted(a));
         }},
        {"getNetworkOperatingModes", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.getNetworkOperatingModes(counted(a)); }},
        // The per-SIM parameters are the library's own: it completes them within the call.
        {"isDataConnectionPermitted", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.isDataConnectionPermitted(counted(a)); }},
        {"setDataConnectionPermission", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.setDataConnectionPermission(true, counted(a)); }},
        {"isRoamingDataConnectionPermitted", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.isRoamingDataConnectionPermitted(counted(a)); }},
        {"setRoamingDataConnectionPermission", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.setRoamingDataConnectionPermission(true, counted(a)); }},
        {"isNetworkRoamingPermitted", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.isNetworkRoamingPermitted(counted(a)); }},
        {"setNetworkRoamingPermission", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.setNetworkRoamingPermission(true, counted(a)); }},
        {"isAutomaticConnectionEstablishmentEnabled", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.isAutomaticConnectionEstablishmentEnabled(counted(a)); }},
        {"setAutomaticConnectionEstablishmentEnabled", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) {
             c.setAutomaticConnectionEstablishmentEnabled(true, counted(a));
         }},
        {"requestNetworkProviderList", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.requestNetworkProviderList(counted(a)); }},
        {"setNetworkProvider", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.setNetworkProvider("", counted(a)); }},
        {"setBtAddressAsContactSource", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) {
             c.setBtAddressAsContactSource("001122334455", true, counted(a));
         }},
        {"getBtAddressOfContactSource", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.getBtAddressOfContactSource(counted(a)); }},
        {"setAudioSapmlingRate", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) {
             c.setAudioSapmlingRate(Types::SamplingRate::Rate16kHz, counted(a));
         }},
        // Answered "inactive" at once while a re-entry runs.
        {"requestReenterSIMPin", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.requestReenterSIMPin(counted(a)); }},
        // Refused by the library while the SIM asks for no PIN or PUK.
        {"enterSimPin", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.enterSimPin("1234", counted(a)); }},
        {"enterSimPuk", false, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.enterSimPuk("12345678", "1234", counted(a)); }},
        {"setInternetAccessPoint", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) { c.setInternetAccessPoint(accessPoint(), counted(a)); }},
        {"connectInternet", true, Link::kDown,
         [](NadAdapterProxy& c, Answers& a) { c.connectInternet(counted(a)); }},
        {"disconnectInternet", true, Link::kUp,
         [](NadAdapterProxy& c, Answers& a) { c.disconnectInternet(counted(a)); }},
        // Last: the module leaves the network for a moment.
        {"setNetworkOperatingModes", true, Link::kAny,
         [](NadAdapterProxy& c, Answers& a) {
             c.setNetworkOperatingModes({Types::NetworkOperatingMode(4)}, counted(a));
         }},
    };
    return list;
}

constexpr int kClients = 3;

// The three clients' answers to one kind.
using Round = std::array<Answers, kClients>;

class PendingAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.25);
        // The library keeps its local database below the working directory.
        ASSERT_EQ(chdir(nadtest::dataFolder().c_str()), 0);
        modem.addModel(std::make_shared<modemsim::CallModel>(modem));
        modem.addModel(std::make_shared<modemsim::NetworkModel>());
        auto packet = std::make_shared<modemsim::PacketModel>(modem);
        packet->setReportActivation(true);
        modem.addModel(packet);
        ASSERT_TRUE(nadtest::startReadyModem(modem, params));
        params.features =
            GSM_FEAT_BASE | GSM_FEAT_AUDIO | GSM_FEAT_CALLS | GSM_FEAT_NET | GSM_FEAT_LOCALCL | GSM_FEAT_INET;
        ASSERT_TRUE(service.initialize(true));
        ASSERT_TRUE(service.start());
        for (auto& client : clients) {
            ASSERT_TRUE(client->open());
        }
        ASSERT_EQ(gsm_Init(&params), 0);
        started = true;
        ASSERT_TRUE(testkit::runUntil(
            io, [] { return gsm_IsModemFinalconfigured() != 0 && gsm_GetNetStat() == 1; }, 30s));
        // An access point and data permitted: a connect goes to the library.
        clients[0]->setInternetAccessPoint(accessPoint(), counted(prepared[0]));
        clients[1]->setDataConnectionPermission(true, counted(prepared[1]));
        ASSERT_TRUE(testkit::runUntil(
            io, [&] { return prepared[0].total == 1 && prepared[1].total == 1; }, 20s));
    }

    void TearDown() override {
        if (started) {
            nadtest::closeLibrary();
        }
        modem.stop();
        tarn_time_set_scale(0);
    }

    // Registered, and the link as the kind needs it (a connect or disconnect answered may still wait
    // for the module's report; one asked here may meet a library that is not ready for it).
    bool ready(const Kind& kind) {
        if (!testkit::runUntil(
                io, [] { return gsm_GetNetStat() == 1; }, 20s)) {
            return false;
        }
        if (kind.link == Link::kAny) {
            return true;
        }
        const bool up = kind.link == Link::kUp;
        auto asNeeded = [up] { return (gsm_GetConnectionStatus() != 0) == up; };
        for (int attempt = 0; attempt < 5 && !testkit::runUntil(io, asNeeded, 1s); ++attempt) {
            Answers& moved = rounds.emplace_back()[0];
            if (up) {
                clients[0]->connectInternet(counted(moved));
            } else {
                clients[0]->disconnectInternet(counted(moved));
            }
            testkit::runUntil(
                io, [&] { return moved.total == 1; }, 10s);
        }
        return asNeeded();
    }

    void askAll(const Kind& kind, Round& round) {
        for (int i = 0; i < kClients; ++i) {
            kind.ask(*clients[i], round[i]);
        }
    }

    static int answered(const Round& round) {
        int n = 0;
        for (const auto& a : round) {
            n += a.total > 0 ? 1 : 0;
        }
        return n;
    }

    // Each request answered once; of a kind that waits, one with the library's answer and the
    // others "in progress"; of any kind, one at least not refused as in progress.
    static void expectOwnAnswers(const Kind& kind, const Round& round, bool waited) {
        int carried = 0;
        for (int i = 0; i < kClients; ++i) {
            EXPECT_EQ(round[i].total, 1) << kind.name << ": client " << i;
            carried += round[i].total - round[i].busy;
        }
        if (waited) {
            EXPECT_EQ(carried, 1) << kind.name << ": answers not refused as in progress";
        } else {
            EXPECT_GE(carried, 1) << kind.name << ": answers not refused as in progress";
        }
    }

    // A little more of the loop: an answer given twice would come now.
    void settle() {
        testkit::runUntil(
            io, [] { return false; }, 200ms);
    }

    // A round of answers for each kind, kept as long as the clients: calls still pending when they
    // close are completed then.
    std::vector<Round*> newRounds() {
        std::vector<Round*> out;
        for (std::size_t k = 0; k < kinds().size(); ++k) {
            out.push_back(&rounds.emplace_back());
        }
        return out;
    }

    tarn::armi::IoService io;
    modemsim::ModemSim modem{"/dev/ttyACM0"};
    gsm_params_t params{};
    bool started = false;
    std::deque<Round> rounds;
    Answers prepared[2];
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, NadAdapterInterface::socketPath};
    DiagnosticProxy diagnostic{io, "Diagnostic"};
    NetConfProxy netConf{io, "NetConf"};
    NadAdapterService service{acceptor, diagnostic, netConf, io};
    std::array<std::unique_ptr<NadAdapterProxy>, kClients> clients{
        std::make_unique<NadAdapterProxy>(io, "NadAdapter"),
        std::make_unique<NadAdapterProxy>(io, "NadAdapter"),
        std::make_unique<NadAdapterProxy>(io, "NadAdapter")};
};

// Each kind in turn: the library answers late (its thread waits at the library lock until every
// client that will be refused was), then at once.
TEST_F(PendingAnswers, EachKindAskedByThreeClientsAtOnceGetsOneAnswerEach) {
    for (bool late : {true, false}) {
        SCOPED_TRACE(late ? "late" : "at once");
        const std::vector<Round*> phase = newRounds();
        for (std::size_t k = 0; k < kinds().size(); ++k) {
            const Kind& kind = kinds()[k];
            SCOPED_TRACE(kind.name);
            ASSERT_TRUE(ready(kind)) << "registration or link";
            Round& round = *phase[k];
            if (late) {
                OswLibLock held;
                askAll(kind, round);
                // Those refused as in progress are answered while the library waits.
                EXPECT_TRUE(testkit::runUntil(
                    io, [&] { return answered(round) >= kClients - 1; }, 2s));
            } else {
                askAll(kind, round);
            }
            ASSERT_TRUE(testkit::runUntil(
                io, [&] { return answered(round) == kClients; }, 20s));
        }
        settle();
        for (std::size_t k = 0; k < kinds().size(); ++k) {
            expectOwnAnswers(kinds()[k], *phase[k], kinds()[k].waits);
        }
    }
}

// Every kind asked by three clients at once while the library waits; then it restarts (the
// module's own restart path) and never completes them: each request still has one answer. The
// connect and the disconnect are left out: a restart that cuts a connect short locks the library's
// connects for a minute and a half, also for the next test of the process.
TEST_F(PendingAnswers, ALibraryRestartAnswersEachPendingRequestOnce) {
    const std::vector<Round*> phase = newRounds();
    std::vector<std::size_t> asked;
    for (std::size_t k = 0; k < kinds().size(); ++k) {
        if (kinds()[k].link == Link::kAny) {
            asked.push_back(k);
        }
    }
    auto allAnswered = [&](int atLeast) {
        for (std::size_t k : asked) {
            if (answered(*phase[k]) < atLeast) {
                return false;
            }
        }
        return true;
    };
    {
        OswLibLock held;
        for (std::size_t k : asked) {
            askAll(kinds()[k], *phase[k]);
        }
        EXPECT_TRUE(testkit::runUntil(
            io, [&] { return allAnswered(kClients - 1); }, 5s));
        ASSERT_EQ(gsm_Reset(), 0);
    }
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return allAnswered(kClients); }, 20s));
    settle();
    for (std::size_t k : asked) {
        // Kinds the library serves one at a time (the forwarding query and setting, the search
        // and the selection) refuse each other while all are asked at once.
        expectOwnAnswers(kinds()[k], *phase[k], false);
    }
}

// Two clients at once, the library waiting: the one refused as in progress changes nothing of the
// one under way, whose answer and effect are its own (the forwarding type of a query, the access
// point stored).
TEST_F(PendingAnswers, ARequestRefusedAsInProgressChangesNothingOfTheOneUnderWay) {
    using Forwarding = std::pair<nad::Status, Types::CallForwardingConfiguration>;
    std::array<std::optional<Forwarding>, 2> forwarding;
    std::array<Answers, 2> stored;
    const std::array<std::string, 2> names = {"first.example", "second.example"};
    {
        OswLibLock held;
        for (int i = 0; i < 2; ++i) {
            clients[i]->getCallForwarding(
                Types::CallForwardingType(i + 1),
                [&forwarding, i](const Forwarding& f, const tarn::armi::ErrorCode& ec) {
                    if (!ec) {
                        forwarding[i] = f;
                    }
                });
            clients[i]->setInternetAccessPoint(accessPoint(names[i]), counted(stored[i]));
        }
        EXPECT_TRUE(testkit::runUntil(
            io, [&] { return stored[0].busy + stored[1].busy == 1; }, 2s));
    }
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return (forwarding[0] || forwarding[1]) && stored[0].total + stored[1].total == 2; }, 20s));
    for (int i = 0; i < 2; ++i) {
        if (forwarding[i]) {
            EXPECT_EQ(forwarding[i]->second.forwardingType, Types::CallForwardingType(i + 1));
        }
    }
    const int carried = stored[0].busy == 0 ? 0 : 1;
    gsm_apncfg_t record{};
    ASSERT_EQ(gsm_ReadApn(&record), 0);
    EXPECT_EQ(std::string(record.apn), names[carried]);
}

}  // namespace
