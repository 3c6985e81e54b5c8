// The supervisor's road through wickmor (alive, reset, shutdown), the platform boundary,
// the command line, and requests that must neither stall nor end the program.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>

#include "icc/src/test/WickmorFixture.h"
#include "testing/HeldRegistration.h"
#include "util/SysPath.h"

namespace icctest {
namespace {

// The vehicle's request is passed to the supervisor as event 1. The confirmation, message 4, must
// wait until SIGTERM ends the program, and the platform record must then hold sync before halt and
// no reboot.
TEST_F(Wickmor, ShutdownRequestIsBroadcastThenSyncConfirmAndHaltAfterSigterm) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connectSupervisorClient());
    ASSERT_NO_FATAL_FAILURE(activate());
    ASSERT_TRUE(callSupervisor(false));
    ASSERT_TRUE(vehicle.waitForId(2, 5));  // the supervisor's alive signal

    vehicle.send(4);
    // The vehicle repeats its request while no confirmation came: each is passed on; the
    // confirmation answers the last.
    uint16_t seq = vehicle.requestShutdown().value();
    // The events are gathered by handlers on this test's io, so the wait has to run it.
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return !supervisorEvents.empty(); }, 10s))
        << wickmor.output();
    // Handled after both requests; the supervisor's reply comes after any event sent before it.
    ASSERT_TRUE(request(6)) << wickmor.output();
    ASSERT_TRUE(callSupervisor(false)) << wickmor.output();
    // With the supervisor connected each of the two requests gives its own event; the next test
    // shows two requests merging into one while it is away.
    EXPECT_EQ(supervisorEvents, (std::vector<int32_t>{1, 1}));
    EXPECT_FALSE(vehicle.waitForId(4, 0, 50ms));  // confirmed only at the end

    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
    auto confirmation = vehicle.waitForId(4);
    ASSERT_TRUE(confirmation);
    // The number is that of the second request, so a confirmation tied to the first would fail
    // here.
    EXPECT_EQ(confirmation->header.rSeq, seq);
    EXPECT_EQ(confirmation->header.rStatus, 0);
    auto record = platformRecord();
    // A record line is the action, a blank and its arguments. These actions have none, which
    // leaves the trailing blank.
    auto sync = std::find(record.begin(), record.end(), "sync ");
    auto halt = std::find(record.begin(), record.end(), "halt ");
    ASSERT_NE(sync, record.end());
    // Needed before the comparison: a missing halt would leave the iterator at end(), and sync
    // would still compare as earlier.
    ASSERT_NE(halt, record.end());
    EXPECT_LT(sync, halt);
    EXPECT_EQ(countLines(record, "reboot "), 0u);
}

// vigilux closes its link after a failed alive call and opens it again on a later cycle: a
// shutdown request in between reaches it once it is back, and a repeat reaches it again.
TEST_F(Wickmor, ShutdownRequestThatMetNoSupervisorReachesTheNextOne) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connectSupervisorClient());
    ASSERT_NO_FATAL_FAILURE(activate());
    ASSERT_TRUE(callSupervisor(false));
    // This closes the supervisor's link to wickmor. Wickmor's own link to vigilux stays up; losing
    // that one brings a reset request, as a later test shows.
    supervisor->close();

    vehicle.requestShutdown();
    vehicle.requestShutdown();
    ASSERT_TRUE(request(6)) << wickmor.output();  // handled after both
    ASSERT_TRUE(supervisor->open());
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return !supervisorEvents.empty(); }, 10s))
        << wickmor.output();
    // A full round trip after the first event: a second event for the repeated request would have
    // arrived before this reply.
    ASSERT_TRUE(callSupervisor(false)) << wickmor.output();
    EXPECT_EQ(supervisorEvents, (std::vector<int32_t>{1}));  // once for the two

    // The link is up again, so this request goes out as an event of its own and brings the count
    // to two.
    uint16_t seq = vehicle.requestShutdown().value();
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return supervisorEvents.size() == 2; }, 10s))
        << wickmor.output();
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
    auto confirmation = vehicle.waitForId(4);
    ASSERT_TRUE(confirmation) << wickmor.output();
    EXPECT_EQ(confirmation->header.rSeq, seq);
    // The whole record is compared, so a log trigger or a reboot beside the two actions would fail
    // as well.
    EXPECT_EQ(platformRecord(), (std::vector<std::string>{"sync ", "halt "}));
}

// The stop is made with SIGINT, whose number 2 stands in the expected output. No shutdown was
// requested before it, so neither a confirmation nor a platform action may follow.
TEST_F(Wickmor, SigtermWithoutShutdownRequestNeitherSyncsNorHalts) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    EXPECT_EQ(wickmor.stop(SIGINT), 0) << wickmor.output();
    EXPECT_NE(wickmor.output().find("signalHandler() signal 2 - exit icc service now"), std::string::npos);
    EXPECT_FALSE(vehicle.waitForId(4, 0, 50ms));
    EXPECT_TRUE(platformRecord().empty());
}

// Each reset call of the supervisor gives a message 3 to the vehicle, while the log is triggered
// for the first one alone.
TEST_F(Wickmor, ResetRequestsReachTheVehicleAndOnlyTheFirstTriggersTheLog) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connectSupervisorClient());
    // Before activation the device is closed: the alive signal is dropped, yet answered.
    ASSERT_TRUE(callSupervisor(false));
    ASSERT_NO_FATAL_FAILURE(activate());
    auto startup = vehicle.received();
    // Fixes the base for the counts below: activation itself leaves five frames with the vehicle.
    ASSERT_EQ(startup.size(), 5u);
    EXPECT_EQ(startup[0].header.seq, 1);  // the dropped message used up seq 0

    ASSERT_TRUE(callSupervisor(true));
    ASSERT_TRUE(callSupervisor(true));
    ASSERT_TRUE(vehicle.waitFor([](const RpmsgFrame& f) { return f.header.id == 3; }, 6));
    // Five startup frames and two resets make seven, so neither reset was swallowed or sent twice.
    EXPECT_EQ(vehicle.received().size(), 7u);
    EXPECT_EQ(countLines(platformRecord(), "log-trigger SVC"), 1u);
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// The link is cut with no shutdown event before it, so the loss counts as a failure: the vehicle
// gets message 3 and wickmor itself runs on. The next test covers the announced case.
TEST_F(Wickmor, LosingTheSupervisorRequestsAResetUnlessShutdownApproaches) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    vigilux.disconnectAll();
    ASSERT_TRUE(vehicle.waitForId(3)) << wickmor.output();
    EXPECT_TRUE(wickmor.running());
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// Event 2 closes the link to the supervisor: the supervisor sees it end while wickmor still
// runs, and that close of wickmor's own making is neither an error nor a reason to reset.
TEST_F(Wickmor, ShutdownApproachingClosesTheSupervisorLinkWithoutError) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    // Shows that there is a link to close; without it the later wait for no clients could pass on
    // a registration that was never made.
    ASSERT_EQ(vigilux.clientCount(), 1u);
    vigilux.broadcast(tarn::vigilux::VigiluxInterface::SystemShutdownApproaching);
    ASSERT_TRUE(wickmor.waitForOutput("shutdown in progress - ignoring!")) << wickmor.output();
    EXPECT_TRUE(vigilux.waitForNoClients()) << wickmor.output();
    EXPECT_TRUE(wickmor.running());
    EXPECT_FALSE(vehicle.waitForId(3, 0, 50ms));
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
    // Searched line by line, because an error counts here only when the same line names vigilux.
    std::istringstream lines(wickmor.output());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.find("ERROR") != std::string::npos && line.find("vigilux") != std::string::npos)
            << line;
    }
}

// A clean end takes wickmor's socket files away: a peer then finds no file.
TEST_F(Wickmor, CleanShutdownLeavesNoSocketFile) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    const std::vector<std::string> paths{"/tmp/ExternalWatchdogService_ExternalWatchdog",
                                         "/tmp/IccService_Diagnostic"};
    for (const std::string& path : paths) {
        // The files must exist while wickmor runs, otherwise their absence after the stop would
        // prove nothing.
        EXPECT_EQ(access(util::sysPath(path).c_str(), F_OK), 0) << path;
    }
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
    for (const std::string& path : paths) {
        EXPECT_NE(access(util::sysPath(path).c_str(), F_OK), 0) << path;
        tarn::armi::net::local::stream_protocol::socket peer(io);
        tarn::armi::ErrorCode ec;
        peer.connect(tarn::armi::net::local::stream_protocol::endpoint(util::sysPath(path)), ec);
        // The error tells the two cases apart: a socket file left behind with no listener would
        // give ECONNREFUSED, a removed one gives ENOENT.
        EXPECT_EQ(ec.value(), ENOENT) << path << ": " << ec.message();
    }
}

// SIGTERM while the supervisor holds its answer to the registration is the normal stop: no
// supervisor was lost, and the board is not reset.
TEST_F(Wickmor, SigtermDuringTheRegistrationStopsWithoutAReset) {
    // The rule already in place has to go first, or it would answer the registration before the
    // held one is reached.
    vigilux.clearRules("registerProgram");
    vigilux.on("registerProgram").never();
    ASSERT_TRUE(wickmor.start(WICKMOR_PATH, {"--debug"}));
    // SIGTERM may be sent only once the call has arrived, so that it falls while the answer is
    // outstanding.
    ASSERT_TRUE(vigilux.waitFor("registerProgram", 1, 20s)) << wickmor.output();
    EXPECT_EQ(wickmor.stop(SIGTERM, testkit::kStopAtOnce), 0) << wickmor.output();
    // This text would mean that the interrupted registration had been taken for a lost supervisor.
    EXPECT_EQ(wickmor.output().find("could not connect to vigilux service"), std::string::npos)
        << wickmor.output();
    for (const std::string& line : platformRecord()) {
        EXPECT_EQ(line.find("reboot"), std::string::npos) << line;
    }
}

// The registration fails before activation, when the device to the vehicle is still closed. The
// reset cannot go out as a message, so wickmor triggers the log, syncs and reboots through the
// platform, in that order, and exits with 0.
TEST_F(Wickmor, WithoutSupervisorTheBoardIsRestartedThroughThePlatform) {
    vigilux.stop();
    ASSERT_TRUE(wickmor.start(WICKMOR_PATH, {"--debug"}));
    EXPECT_EQ(wickmor.waitExit(), 0) << wickmor.output();
    EXPECT_NE(wickmor.output().find("could not send system reset command to asr core"), std::string::npos);
    auto record = platformRecord();
    EXPECT_EQ(record, (std::vector<std::string>{"log-trigger SVC", "sync ", "reboot "}));
}

TEST_F(Wickmor, CommandLine) {
    struct Case {
        std::string argument;
        bool accepted;
    };
    // The option is matched as a prefix: "--no-wlanx" passes because it begins with "--no-wlan",
    // while "--no-wla" is too short and "x--no-wlan" has the text in the wrong place.
    for (const Case& c : {Case{"--no-wlan", true}, Case{"--no-wlanx", true}, Case{"-no-wlan", false},
                          Case{"x--no-wlan", false}, Case{"--no-wla", false}}) {
        testkit::DaemonProcess p;
        ASSERT_TRUE(p.start(WICKMOR_PATH, {"--debug", c.argument}));
        if (c.accepted) {
            // Reaching the loop shows that the argument was taken; a refused one ends the process
            // with status 1 before that.
            ASSERT_TRUE(p.waitForOutput("enter io_service loop")) << c.argument << p.output();
            EXPECT_EQ(p.stop(SIGTERM), 0);
        } else {
            EXPECT_EQ(p.waitExit(), 1) << c.argument;
            EXPECT_NE(p.output().find("Unknown command line parameter, exiting!"), std::string::npos);
        }
    }
}

// Both services are stopped before the start, so activation succeeds only if it does not need
// them. The network list, message 19, is then answered with error 2.
TEST_F(Wickmor, WithoutWlanNoModemOrWlanServiceIsUsed) {
    nad.stop();
    wlan.stop();
    ASSERT_NO_FATAL_FAILURE(start({"--debug", "--no-wlan"}));
    ASSERT_NO_FATAL_FAILURE(activate());
    auto reply = request(19);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.rStatus, 2);
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

TEST_F(Wickmor, UnreachablePeerEndsActivation) {
    hu.stop();
    ASSERT_NO_FATAL_FAILURE(start());
    // The event is broadcast directly, because activation is meant to fail here and end the
    // program.
    vigilux.broadcast(tarn::vigilux::VigiluxInterface::AllProgramsRegistered);
    // The status is 0 even for this failure, so only the output below tells it from a normal stop.
    EXPECT_EQ(wickmor.waitExit(), 0);
    EXPECT_NE(wickmor.output().find("Exception in main(): failed to activate rpmsg proxy module"),
              std::string::npos)
        << wickmor.output();
}

// A request whose head-unit call still waits is refused, and the program lives on.
TEST_F(Wickmor, RepeatedRequestWhileItsCallWaitsIsRefused) {
    hu.on("setIlluminationData").never();
    hu.on("bthStartAudioTest").never();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    // The held call keeps this request open, so the next message 33 meets it still waiting.
    uint16_t first = vehicle.send(33, {0, 0, 1, 1, 1, 1}).value();
    ASSERT_TRUE(hu.waitFor("setIlluminationData", 1));
    auto second = request(33, {0, 0, 2, 2, 2, 2});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header.rStatus, 2);
    // 23 and 25 share one method of the head-unit service.
    vehicle.send(23);
    ASSERT_TRUE(hu.waitFor("bthStartAudioTest", 1));
    auto other = request(25);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->header.rStatus, 2);
    // Refusing the second request must not have disturbed the first: its answer still arrives
    // under its own sequence number.
    ASSERT_TRUE(hu.release("setIlluminationData", testkit::FakeReply::done()));
    auto answered = vehicle.waitForReply(33, first);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->header.rStatus, 0);
    EXPECT_TRUE(wickmor.running());
    // The audio test call is still unanswered at this point, and the stop must be clean in spite
    // of it.
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// Message 21 is answered 0 as soon as the deletion is under way, message 30 only once the service
// has answered. A repeat during either gets 4.
TEST_F(Wickmor, RequestsRefusedWhileTheirKindRuns) {
    hu.on("deletePairingWithHU").never();
    hu.on("bthKeypadTest").once().never();
    hu.on("bthKeypadTest").reply(int(-1));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());
    EXPECT_EQ(request(21)->header.rStatus, 0);
    ASSERT_TRUE(hu.waitFor("deletePairingWithHU", 1));
    EXPECT_EQ(request(21)->header.rStatus, 4);
    ASSERT_TRUE(hu.release("deletePairingWithHU", testkit::FakeReply::value(int(0))));
    // The release alone does not show that wickmor has seen the answer; a request sent too early
    // would still be refused with 4.
    ASSERT_TRUE(wickmor.waitForOutput("deletePairingWithHU(): 0"));
    // The held rule stands first and would catch the next call too, so it is removed before the
    // new one is added.
    hu.clearRules("deletePairingWithHU");
    hu.on("deletePairingWithHU").reply(int(0));
    EXPECT_EQ(request(21)->header.rStatus, 0);

    uint16_t keypad = vehicle.send(30, {1}).value();
    ASSERT_TRUE(hu.waitFor("bthKeypadTest", 1));
    EXPECT_EQ(request(30, {1})->header.rStatus, 4);
    ASSERT_TRUE(hu.release("bthKeypadTest", testkit::FakeReply::value(int(-1))));
    // The service's -1 is also reported as 4, the same status as a refused repeat.
    EXPECT_EQ(vehicle.waitForReply(30, keypad)->header.rStatus, 4);
    EXPECT_EQ(request(30, {1})->header.rStatus, 4);  // the service answered -1 again
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// The rules are used up in order: a held call, a good list, a list with a short id and one with a
// non-numeric id. make_pair copies the list, so the later changes to entry 3 do not reach the
// earlier replies.
TEST_F(Wickmor, VisibleNetworks) {
    std::vector<NadAdapterInterface::NetworkProvider> list;
    for (int i = 0; i < 25; ++i) {
        NadAdapterInterface::NetworkProvider p;
        p.id = i == 0 ? "262011" : "26202";
        p.name = i == 0 ? "A name longer than nineteen" : "Net";
        list.push_back(p);
    }
    nad.on("requestNetworkProviderList").once().never();
    nad.on("requestNetworkProviderList").once().reply(std::make_pair(nad::Status::Ok, list));
    list[3].id = "26";  // short
    nad.on("requestNetworkProviderList").once().reply(std::make_pair(nad::Status::Ok, list));
    list[3].id = "2620x";  // not numeric
    nad.on("requestNetworkProviderList").reply(std::make_pair(nad::Status::Ok, list));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(activate());

    uint16_t first = vehicle.send(19).value();
    ASSERT_TRUE(nad.waitFor("requestNetworkProviderList", 1));
    EXPECT_EQ(request(19)->header.rStatus, 1);
    ASSERT_TRUE(nad.release("requestNetworkProviderList",
                            testkit::FakeReply::value(std::make_pair(nad::Status::NoNetwork, list))));
    EXPECT_EQ(vehicle.waitForReply(19, first)->header.rStatus, 2);

    auto reply = request(19);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->header.rStatus, 0);
    // One count byte and 20 entries of 24 bytes: 1 + 20 * 24 = 481. The count byte still gives all
    // 25 networks, though only 20 are carried.
    ASSERT_EQ(reply->payload.size(), 481u);
    EXPECT_EQ(reply->payload[0], 25);
    // The name field has 20 bytes. The constructor takes the first 19 characters, ending in the
    // blank after "than", and the zero byte fills the last place.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply->payload[1]), 20),
              std::string("A name longer than n", 19) + '\0');
    // The id "262011" is split after three digits into 262 and 11, each sent as two bytes, low
    // byte first.
    EXPECT_EQ(reply->payload[21] | reply->payload[22] << 8, 262);
    EXPECT_EQ(reply->payload[23] | reply->payload[24] << 8, 11);
    // Entry 19 begins at 1 + 24 * 19 and its second number 22 bytes later, at 479; "26202" gives 2
    // there.
    EXPECT_EQ(reply->payload[24 * 19 + 23], 2);  // the twentieth entry
    // One bad id among 25 refuses the whole list, first for the short id, then for the letter.
    EXPECT_EQ(request(19)->header.rStatus, 2);
    EXPECT_EQ(request(19)->header.rStatus, 2);
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

// A frame that never completes must not hold up the supervisor's traffic, and is dropped.
TEST_F(Wickmor, TruncatedFrameNeitherStallsNorSwallowsLaterFrames) {
    hu.on("getNumberOfPairedDevices").reply(uint8_t(4));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connectSupervisorClient());
    ASSERT_NO_FATAL_FAILURE(activate());
    auto truncated = icc::encodeFrame({33, 900, 0, 0, 0}, {0, 0, 1, 2, 3, 4});
    truncated.resize(13);
    vehicle.sendRaw(truncated);
    // The supervisor must be answered while the rest of the frame is still awaited.
    ASSERT_TRUE(callSupervisor(false)) << wickmor.output();
    ASSERT_TRUE(vehicle.waitForId(2, 5));
    // The next frames may be sent only after the drop, or their first bytes would be taken as the
    // rest of the cut frame.
    ASSERT_TRUE(wickmor.waitForOutput("incomplete message dropped after 13 bytes")) << wickmor.output();
    // Two frames in one write, then one split over three writes.
    auto a = icc::encodeFrame({18, 901, 0, 0, 0}, {});
    auto b = icc::encodeFrame({6, 902, 0, 0, 0}, {});
    Payload both(a);
    both.insert(both.end(), b.begin(), b.end());
    vehicle.sendRaw(both);
    auto c = icc::encodeFrame({20, 903, 0, 0, 0}, {9});
    vehicle.sendRaw(Payload(c.begin(), c.begin() + 3));
    vehicle.sendRaw(Payload(c.begin() + 3, c.begin() + 10));
    vehicle.sendRaw(Payload(c.begin() + 10, c.end()));
    auto countReply = vehicle.waitForReply(18, 901);
    ASSERT_TRUE(countReply);
    EXPECT_EQ(countReply->payload, Payload{4});
    EXPECT_EQ(vehicle.waitForReply(6, 902)->header.rStatus, 2);
    ASSERT_TRUE(hu.waitFor("getPairedDeviceInformation", 1));
    // The 9 is the payload byte of the split frame, so its arrival shows that the three pieces
    // were joined.
    EXPECT_EQ(hu.calls("getPairedDeviceInformation")[0].arg<uint8_t>(), 9);
    EXPECT_FALSE(vehicle.waitForReply(33, 900, 50ms));
    EXPECT_EQ(wickmor.stop(SIGTERM), 0) << wickmor.output();
}

}  // namespace
}  // namespace icctest
