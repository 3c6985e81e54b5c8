// kelvane as a process on the simulated module (multiplexer on a pty) under a fake supervisor,
// with real client stubs: start-up to registration, the modem gateway's dial and call events,
// the adapter's connect refusal, the firmware information file, and a module that dies under
// pending requests.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hf/HfGwEvent.h"
#include "nad/src/test/KelvaneFixture.h"
#include "proxies/HfAudioGatewayProxy.h"
#include "proxies/NadAdapterProxy.h"

namespace {

using namespace std::chrono_literals;
using nadtest::Clock;

// Call events: "ind value" events of call, callSetup and callHeld as "setup=2" and the like,
// the others by their id text.
std::vector<std::string> gatewayEvents(const std::vector<std::shared_ptr<util::Event>>& events) {
    static const char* const kNames[] = {"call", "signal", "service", "roaming", "batt", "setup", "held"};
    std::vector<std::string> out;
    for (const auto& e : events) {
        const auto& gw = static_cast<const hf::HfGwEvent&>(*e);
        if (gw.getEventId() == hf::HfGwEvents::indValue) {
            const auto& v = gw.getParcels().get<hf::HfGwIndicatorValue>("indval");
            if (v.getIndicator() != hf::HfGwIndicator::call &&
                v.getIndicator() != hf::HfGwIndicator::callSetup &&
                v.getIndicator() != hf::HfGwIndicator::callHeld) {
                continue;
            }
            out.push_back(std::string(kNames[static_cast<int>(v.getIndicator())]) + "=" +
                          std::to_string(v.getValue()));
        } else {
            out.push_back(gw.getEventIdAsStr());
        }
    }
    return out;
}

std::vector<int> internetStatuses(const std::vector<std::shared_ptr<util::Event>>& events) {
    std::vector<int> out;
    for (const auto& e : events) {
        const auto& c = static_cast<const nad::ConnectionEvent&>(*e);
        if (c.getEventId() == nad::ConnectionEvents::EventIdInternetConnectionStatus) {
            out.push_back(static_cast<int>(c.getParcels().get<nad::InternetConnectionStatus>("status")));
        }
    }
    return out;
}

// The last connection status broadcast, -1 before any.
int lastStatus(const std::vector<std::shared_ptr<util::Event>>& events) {
    auto statuses = internetStatuses(events);
    return statuses.empty() ? -1 : statuses.back();
}

using nadtest::Recorder;

class KelvaneModem : public nadtest::KelvaneModem {
protected:
    // Sets an access point for the SIM and the data permission, as the head unit does.
    void prepareData(NadAdapterProxy& nad, bool permitted) {
        NadAdapterInterface::ProviderConnectionConfiguration configuration;
        configuration.providerConnectionName = "car";
        configuration.accessPointName = "internet.example";
        configuration.pdpType = 1;
        ASSERT_EQ(ask<nad::Status>([&](auto done) { nad.setInternetAccessPoint(configuration, done); }),
                  nad::Status::Ok);
        bool answered = false;
        nad.setDataConnectionPermission(permitted, [&](const tarn::armi::ErrorCode& ec) {
            EXPECT_FALSE(ec);
            answered = true;
        });
        ASSERT_TRUE(testkit::runUntil(
            io, [&] { return answered; }, 10s));
    }

    // Registered; the client open with its events recorded, an access point set and data permitted.
    void openWithData(NadAdapterProxy& nad, Recorder<NadAdapterProxy>& events) {
        ASSERT_TRUE(waitRegistered()) << kelvane.output() << modem.output();
        nad.addServiceListener(&events);
        ASSERT_TRUE(nad.open());
        ASSERT_NO_FATAL_FAILURE(prepareData(nad, true));
    }
};

using CmeResult = HfAudioGatewayInterface::CmeResult;

TEST_F(KelvaneModem, StartsOnTheModuleDialsOnMux1AndReportsCallsInOrder) {
    ASSERT_TRUE(waitRegistered()) << kelvane.output() << modem.output();
    auto registered = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::printf("[ MEASURE  ] start to registered: %lld ms\n", static_cast<long long>(registered.count()));
    EXPECT_NE(modem.output().find("modemsim: Mux"), std::string::npos) << "multiplexer not started";
    EXPECT_GE(diagnostic.count("updateNadStatus"), 2u);
    EXPECT_TRUE(
        diagnostic.calls("updateNadStatus").back().arg<util::ParcelCollection>().get<bool>("simInserted"));

    HfAudioGatewayProxy hf(io, "HfAudioGateway", HfAudioGatewayInterface::nadServiceSocketPath);
    Recorder<HfAudioGatewayProxy> events;
    hf.addServiceListener(&events);
    ASSERT_TRUE(hf.open());

    // Link down: answered at once, nothing sent to the modem.
    std::vector<CmeResult> answers;
    auto keep = [&](const CmeResult& r, const tarn::armi::ErrorCode& ec) {
        EXPECT_FALSE(ec);
        answers.push_back(r);
    };
    hf.answerCall(keep);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answers.size() == 1; }, 10s));
    EXPECT_EQ(answers[0], CmeResult(util::Status::noConnection, hf::CmeError::no));

    util::Status link = util::Status::failed;
    bool linked = false;
    hf.createServiceLink("", [&](util::Status s, const tarn::armi::ErrorCode& ec) {
        EXPECT_FALSE(ec);
        link = s;
        linked = true;
    });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return linked; }, 30s))
        << kelvane.output();
    EXPECT_EQ(link, util::Status::success);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return events.events.size() >= 2; }, 10s));
    // Roaming, then service, as the link comes up.
    auto indicator = [&](size_t i) {
        return static_cast<const hf::HfGwEvent&>(*events.events[i])
            .getParcels()
            .get<hf::HfGwIndicatorValue>("indval");
    };
    EXPECT_EQ(indicator(0).getIndicator(), hf::HfGwIndicator::roaming);
    EXPECT_EQ(indicator(0).getValue(), 0);
    EXPECT_EQ(indicator(1).getIndicator(), hf::HfGwIndicator::service);
    EXPECT_EQ(indicator(1).getValue(), 1);
    events.events.clear();

    hf.enableCallerIdNotification(true, keep);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answers.size() == 2; }, 10s));

    // A text that is no dial string: an error at once, no made-up call set-up.
    hf.dialNumber("12;AT+CFUN=0", keep);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answers.size() == 3; }, 10s));
    EXPECT_EQ(answers[2], CmeResult(util::Status::failed, hf::CmeError::unknown));
    answers.pop_back();

    // Dial: the command on Mux1, the answer deferred until the module's OK.
    auto dialled = Clock::now();
    hf.dialNumber("+4930123", keep);
    ASSERT_TRUE(modem.waitForOutput("modemsim: Mux1 ATD+4930123;", 10s)) << modem.output();
    auto latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - dialled);
    std::printf("[ MEASURE  ] dial to ATD on the pty: %lld us (engine tick 20 ms)\n",
                static_cast<long long>(latency.count()));
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answers.size() == 3; }, 30s))
        << kelvane.output();
    EXPECT_EQ(answers[2].first, util::Status::success);

    // The module's call-list reports in the order call, callSetup, callHeld.
    auto waitEvents = [&](size_t n) {
        return testkit::runUntil(
            io, [&] { return gatewayEvents(events.events).size() >= n; }, 20s);
    };
    ASSERT_TRUE(waitEvents(1)) << kelvane.output();
    ASSERT_EQ(control("alert 1"), "OK");
    ASSERT_TRUE(waitEvents(2)) << kelvane.output();
    ASSERT_EQ(control("answer 1"), "OK");
    ASSERT_TRUE(waitEvents(4)) << kelvane.output();
    ASSERT_EQ(control("hangup 1"), "OK");
    ASSERT_TRUE(waitEvents(6)) << kelvane.output();
    auto seen = gatewayEvents(events.events);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"setup=2", "setup=3", "call=1", "setup=0"}));
    // NO CARRIER and the emptied call list are two module reports; their order is the module's.
    EXPECT_NE(std::find(seen.begin() + 4, seen.end(), "no carrier"), seen.end());
    EXPECT_NE(std::find(seen.begin() + 4, seen.end(), "call=0"), seen.end());
    events.events.clear();

    // An incoming call: callSetup 1, then RING with the caller id on the periodic tick.
    ASSERT_EQ(control("ring +4930555"), "OK 1");
    ASSERT_TRUE(waitEvents(3)) << kelvane.output();
    seen = gatewayEvents(events.events);
    EXPECT_EQ(seen[0], "setup=1");
    EXPECT_EQ(seen[1], "ring ind");
    EXPECT_EQ(seen[2], "caller id notify");
    for (const auto& e : events.events) {
        const auto& gw = static_cast<const hf::HfGwEvent&>(*e);
        if (gw.getEventId() == hf::HfGwEvents::callerIdNotify) {
            EXPECT_EQ(gw.getParcels().get<std::string>("number"), "+4930555");
        }
    }
    hf.removeServiceListener(&events);
}

TEST_F(KelvaneModem, ConnectInternetIsRefusedWhileDataIsNotPermitted) {
    ASSERT_TRUE(waitRegistered()) << kelvane.output() << modem.output();
    NadAdapterProxy nad(io, "NadAdapter");
    Recorder<NadAdapterProxy> events;
    nad.addServiceListener(&events);
    ASSERT_TRUE(nad.open());
    // An access point is set, so that only the permission refuses.
    ASSERT_NO_FATAL_FAILURE(prepareData(nad, false));
    ASSERT_FALSE(ask<bool>([&](auto done) { nad.isDataConnectionPermitted(done); }));
    events.events.clear();

    bool answered = false;
    nad.connectInternet([&](const tarn::armi::ErrorCode& ec) {
        EXPECT_FALSE(ec);
        answered = true;
    });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answered && internetStatuses(events.events).size() >= 2; }, 10s));
    // Connecting, then refused: data connections not permitted (18).
    EXPECT_EQ(internetStatuses(events.events), (std::vector<int>{3, 18})) << kelvane.output();
    // The log line may reach the pipe after the events.
    EXPECT_TRUE(kelvane.waitForOutput("data connection is not permited")) << kelvane.output();
    nad.removeServiceListener(&events);
}

// Without a SIM no permission can be written: each setter is answered with an error, and the
// permission in force stays.
class KelvaneWithoutSim : public KelvaneModem {
protected:
    KelvaneWithoutSim() { simMode = "absent"; }
};

TEST_F(KelvaneWithoutSim, APermissionNotWrittenIsAnsweredWithAnError) {
    NadAdapterProxy nad(io, "NadAdapter");
    ASSERT_TRUE(nad.open());
    for (bool roaming : {false, true}) {
        SCOPED_TRACE(roaming);
        std::optional<bool> failed;
        auto done = [&](const tarn::armi::ErrorCode& ec) { failed = static_cast<bool>(ec); };
        if (roaming) {
            nad.setRoamingDataConnectionPermission(true, done);
        } else {
            nad.setDataConnectionPermission(true, done);
        }
        ASSERT_TRUE(testkit::runUntil(
            io, [&] { return failed.has_value(); }, 20s))
            << kelvane.output();
        EXPECT_TRUE(*failed);
    }
    EXPECT_FALSE(ask<bool>([&](auto done) { nad.isDataConnectionPermitted(done); }));
    EXPECT_NE(
        ask<nad::RoamingPermissionStatus>([&](auto done) { nad.isRoamingDataConnectionPermitted(done); }),
        nad::RoamingPermissionStatus::PERMITTED);
}

// Up and down again on the module: the module's detach ends the context, and the
// disconnection is reported as soon as it says so.
TEST_F(KelvaneModem, InternetConnectsAndDisconnectsOnTheModule) {
    NadAdapterProxy nad(io, "NadAdapter");
    Recorder<NadAdapterProxy> events;
    ASSERT_NO_FATAL_FAILURE(openWithData(nad, events));
    auto reached = [&](int status) {
        auto statuses = internetStatuses(events.events);
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    };
    nad.connectInternet([](const tarn::armi::ErrorCode&) {});
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return reached(2); }, 30s))
        << kelvane.output();

    events.events.clear();
    nad.disconnectInternet([](const tarn::armi::ErrorCode&) {});
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return reached(0); }, 20s))
        << kelvane.output() << modem.output();
    EXPECT_EQ(internetStatuses(events.events).front(), 1);  // disconnecting first
    nad.removeServiceListener(&events);
}

// A disconnect that leaves the link up is answered failed, one that took it down or found it down
// done, each once: a detach the module refuses; a second disconnect while the first waits for the
// module (its detach waits while the registration is in an extended state); a link that is down.
TEST_F(KelvaneModem, ADisconnectThatLeavesTheLinkUpIsAnsweredFailed) {
    NadAdapterProxy nad(io, "NadAdapter");
    Recorder<NadAdapterProxy> events;
    ASSERT_NO_FATAL_FAILURE(openWithData(nad, events));
    auto last = [&] { return lastStatus(events.events); };
    // A second client: the stub sends one call of a method at a time.
    NadAdapterProxy other(io, "NadAdapter");
    ASSERT_TRUE(other.open());
    // Each disconnect's answers: false for done, true for failed.
    std::vector<std::vector<bool>> answers;
    auto disconnect = [&](NadAdapterProxy& client) {
        answers.emplace_back();
        client.disconnectInternet([&answers, i = answers.size() - 1](const tarn::armi::ErrorCode& ec) {
            answers[i].push_back(static_cast<bool>(ec));
        });
    };
    auto answered = [&](std::size_t i) { return !answers[i].empty(); };
    nad.connectInternet([](const tarn::armi::ErrorCode&) {});
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return last() == 2; }, 30s))
        << kelvane.output();

    ASSERT_EQ(control("detach 100"), "OK");
    events.events.clear();
    disconnect(nad);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answered(0) && last() == 2; }, 30s))
        << kelvane.output();
    EXPECT_EQ(answers[0], std::vector<bool>{true}) << "the module kept the link";

    ASSERT_EQ(control("detach ok"), "OK");
    ASSERT_EQ(control("register 7"), "OK");
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return last() == 13; }, 10s))
        << kelvane.output();
    // The extended state comes with the answer of a registration query: the query after the next
    // one is asked once the library has read it.
    auto queries = [&] {
        const std::string out = modem.output();
        std::size_t n = 0;
        for (auto at = out.find(" AT+CREG?"); at != std::string::npos; at = out.find(" AT+CREG?", at + 1)) {
            ++n;
        }
        return n;
    };
    const std::size_t before = queries();
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return queries() >= before + 2; }, 20s))
        << modem.output();
    disconnect(nad);
    disconnect(other);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answered(1) && answered(2) && last() == 0; }, 30s))
        << kelvane.output();
    EXPECT_EQ(answers[2], std::vector<bool>{true}) << "the second, while the first was under way";
    EXPECT_EQ(answers[1], std::vector<bool>{false}) << kelvane.output();

    disconnect(other);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answered(3); }, 10s))
        << kelvane.output();
    EXPECT_EQ(answers[3], std::vector<bool>{false}) << "the link is down";
    testkit::runUntil(
        io, [] { return false; }, 200ms);
    for (const auto& a : answers) {
        EXPECT_EQ(a.size(), 1u);
    }
    nad.removeServiceListener(&events);
}

// The module answers the detach with error 148 and keeps the link: the library completes the
// disconnect as done and no report follows, so the status stays "disconnecting". Asked for the
// status, kelvane works it out again: connected (it used to report "disconnecting" for good).
TEST_F(KelvaneModem, ADisconnectingThatOutlivesItsAnswerIsWorkedOutWhenAsked) {
    NadAdapterProxy nad(io, "NadAdapter");
    Recorder<NadAdapterProxy> events;
    ASSERT_NO_FATAL_FAILURE(openWithData(nad, events));
    auto last = [&] { return lastStatus(events.events); };
    nad.connectInternet([](const tarn::armi::ErrorCode&) {});
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return last() == 2; }, 30s))
        << kelvane.output();
    ASSERT_EQ(control("detach 148"), "OK");
    bool disconnected = false;
    nad.disconnectInternet([&](const tarn::armi::ErrorCode&) { disconnected = true; });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return disconnected; }, 30s))
        << kelvane.output();
    testkit::runUntil(
        io, [] { return false; }, 300ms);
    ASSERT_EQ(last(), 1) << "no report after the answer";
    const std::size_t before = internetStatuses(events.events).size();
    bool answered = false;
    nad.getInternetConnectionStatus([&](const tarn::armi::ErrorCode&) { answered = true; });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answered && internetStatuses(events.events).size() > before; }, 10s));
    EXPECT_EQ(last(), 2) << kelvane.output();
    nad.removeServiceListener(&events);
}

// A connected link moves between the home network and roaming: the status follows (2, 13, 2).
TEST_F(KelvaneModem, ConnectedLinkReportsRoamingWhenTheRegistrationChanges) {
    NadAdapterProxy nad(io, "NadAdapter");
    Recorder<NadAdapterProxy> events;
    ASSERT_NO_FATAL_FAILURE(openWithData(nad, events));
    bool roamingData = false;
    nad.setRoamingDataConnectionPermission(true, [&](const tarn::armi::ErrorCode&) { roamingData = true; });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return roamingData; }, 10s));
    auto last = [&] { return lastStatus(events.events); };
    nad.connectInternet([](const tarn::armi::ErrorCode&) {});
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return last() == 2; }, 30s))
        << kelvane.output();
    for (int registration : {5, 1}) {
        SCOPED_TRACE(registration);
        const int expected = registration == 5 ? 13 : 2;
        EXPECT_EQ(control("register " + std::to_string(registration)), "OK");
        EXPECT_TRUE(testkit::runUntil(
            io, [&] { return last() == expected; }, 10s))
            << kelvane.output();
    }
    nad.removeServiceListener(&events);
}

// The firmware text of the module replaces the whole information file, however long the
// text before it was.
class KelvaneFirmwareFile : public KelvaneModem {
protected:
    KelvaneFirmwareFile() {
        std::FILE* f = std::fopen(testkit::prepare(kFile).c_str(), "w");
        if (f != nullptr) {
            std::fputs(kOld, f);
            std::fclose(f);
        }
    }
    static std::string content() {
        std::FILE* f = std::fopen(util::sysPath(kFile).c_str(), "r");
        std::string text;
        if (f != nullptr) {
            char buffer[512];
            size_t n = std::fread(buffer, 1, sizeof(buffer), f);
            text.assign(buffer, n);
            std::fclose(f);
        }
        return text;
    }
    static constexpr const char* kFile = "/tmp/nad_lte_firmware_info";
    static constexpr const char* kOld =
        "an older firmware text, longer than any the module gives: 0123456789 0123456789 0123456789";
};

TEST_F(KelvaneFirmwareFile, FirmwareTextReplacesTheWholeFile) {
    ASSERT_TRUE(testkit::waitUntil([&] { return content() != kOld; }, 60s)) << kelvane.output();
    // The simulated module's revision, and nothing of the older text.
    EXPECT_EQ(content(), "15.90 A01.00");
}

// Keeps the line of a module process open (as a line whose far end is another process does):
// a duplicate of the process's pty master; -1 when it has none.
int holdPtyMaster(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int held = -1;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (pidfd >= 0 && held < 0 && (target == "/dev/ptmx" || target == "/dev/pts/ptmx")) {
            held = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
        }
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    return held;
}

// kelvane at real time: which of the dial's watchdog and the library's restart answers first
// depends on timers that a scale does not shrink alike.
class KelvaneModemRealTime : public KelvaneModem {
protected:
    KelvaneModemRealTime() { kelvaneTimeScale = "1"; }
};

// The module's process dies (kill -9) while its line stays open, under an owed dial and a
// pending adapter request: each is answered once with an error within the module's
// supervision, the library restarts and kelvane keeps running.
TEST_F(KelvaneModemRealTime, DeadModuleAnswersOwedRequestsOnceAndKelvaneRunsOn) {
    ASSERT_TRUE(waitRegistered()) << kelvane.output() << modem.output();
    HfAudioGatewayProxy hf(io, "HfAudioGateway", HfAudioGatewayInterface::nadServiceSocketPath);
    NadAdapterProxy nad(io, "NadAdapter");
    ASSERT_TRUE(hf.open());
    ASSERT_TRUE(nad.open());
    bool linked = false;
    hf.createServiceLink("", [&](util::Status, const tarn::armi::ErrorCode&) { linked = true; });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return linked; }, 30s))
        << kelvane.output();

    struct Held {
        int fd;
        ~Held() {
            if (fd >= 0) {
                close(fd);
            }
        }
    } line{holdPtyMaster(modem.pid())};
    ASSERT_GE(line.fd, 0);
    auto killed = Clock::now();
    ASSERT_EQ(modem.stop(SIGKILL), 128 + SIGKILL);
    std::vector<CmeResult> dials;
    Clock::time_point dialAnswered, apnAnswered;
    hf.dialNumber("+4930777", [&](const CmeResult& r, const tarn::armi::ErrorCode& ec) {
        EXPECT_FALSE(ec);
        dials.push_back(r);
        dialAnswered = Clock::now();
    });
    std::vector<nad::Status> apn;
    NadAdapterInterface::ProviderConnectionConfiguration configuration;
    configuration.providerConnectionName = "car";
    configuration.accessPointName = "internet.example";
    configuration.pdpType = 1;
    nad.setInternetAccessPoint(configuration, [&](nad::Status s, const tarn::armi::ErrorCode& ec) {
        EXPECT_FALSE(ec);
        apn.push_back(s);
        apnAnswered = Clock::now();
    });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return !dials.empty() && !apn.empty(); }, 90s))
        << kelvane.output();
    auto seconds = [&](Clock::time_point t) { return std::chrono::duration<double>(t - killed).count(); };
    std::printf("[ MEASURE  ] kill -9 to the dial's answer: %.1f s, to the adapter's answer: %.1f s\n",
                seconds(dialAnswered), seconds(apnAnswered));
    // The dial's watchdog (27 s) breaks the dial, which the dead module does not answer either
    // (3 s); five consecutive command time-outs (7 s at most each) and a 2 s pause later the
    // library restarts and answers what is still owed.
    constexpr double kSupervision = 27 + 3 + 5 * 7 + 2;
    EXPECT_LT(seconds(dialAnswered), kSupervision);
    EXPECT_LT(seconds(apnAnswered), kSupervision);
    EXPECT_EQ(dials[0], CmeResult(util::Status::timeout, hf::CmeError::no)) << int(dials[0].first);
    EXPECT_TRUE(apn[0] == nad::Status::NoNetwork || apn[0] == nad::Status::NotSupported) << int(apn[0]);
    // The library reports its error state and restarts; the owed answers stay answered once.
    ASSERT_TRUE(kelvane.waitForOutput("close active HFG sessions", 90s)) << kelvane.output();
    testkit::runUntil(
        io, [] { return false; }, 500ms);
    EXPECT_EQ(dials.size(), 1u);
    EXPECT_EQ(apn.size(), 1u);
    EXPECT_TRUE(kelvane.running()) << kelvane.output();
}

}  // namespace
