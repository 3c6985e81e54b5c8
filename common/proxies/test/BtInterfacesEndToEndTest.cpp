// One call and one event per interface family, stub to service over a real Unix socket.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hf/HfGwEvent.h"
#include "hf/map/MapEvent.h"
#include "hf/pbap/PbapEvent.h"
#include "proxies/HfAudioGatewayProxy.h"
#include "proxies/MapServerProxy.h"
#include "proxies/PbapServerProxy.h"
#include "proxies/PhoneAdapterProxy.h"
#include "proxies/PhoneAudioProxy.h"
#include "proxies/SapServerProxy.h"
#include "proxies/test/BtFakeServices.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"

using tarn::armi::ErrorCode;

namespace {

// Collects the events a stub receives. It stores clones because the listener only gets a
// reference, while the tests read the events after the loop has run.
template <class Stub>
class EventLog : public Stub::ServiceListener {
public:
    void onServiceEvent(const util::Event& event) override { events.push_back(event.clone()); }
    std::vector<std::shared_ptr<util::Event>> events;
};

// A service and a stub of one interface on the same event loop.
template <class Service, class Stub>
class Link {
public:
    // The order matters: the service listens before the stub opens its connection, and the log is
    // attached before that, so no event can arrive unheard. The explicit path selects the stub's
    // owning constructor, which creates the client transport.
    Link(asio::io_service& io, const char* path, const char* name)
        : acceptor(io, path), service(acceptor), stub(io, name, path) {
        EXPECT_TRUE(service.start());
        stub.addServiceListener(&log);
        EXPECT_TRUE(stub.open());
    }
    // Declared ahead of the service, which is built on it, and therefore also destroyed after it.
    tarn::armi::AsioLocalSocketAcceptor acceptor;
    Service service;
    Stub stub;
    EventLog<Stub> log;
};

// One loop in the test's own thread drives both ends, so handlers never run in parallel and the
// lambdas may write to the test's locals without locks.
class BtInterfacesEndToEnd : public ::testing::Test {
protected:
    // Drives the loop in slices of at most 5 ms until the condition holds or five seconds have
    // passed. The condition is looked at between slices, so further handlers may run after it has
    // become true. A failed assertion here leaves only this helper, not the calling test.
    template <class Pred>
    void runUntil(Pred done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // run_for leaves the loop stopped once it runs out of work; without the restart the
            // next slice would return at once.
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(done());
    }
    asio::io_service io;
};

// Overrides only dialNumber; the other methods keep the recording default answers. An override
// bypasses forwardCall, so dialNumber does not show up in calls.
class HfGateway : public bttest::FakeHfAudioGateway {
public:
    using FakeHfAudioGateway::FakeHfAudioGateway;
    void dialNumber(const std::string& number, Completion<CmeResult> done) override {
        dialled = number;
        hf::HfGwEvent event(hf::HfGwEvents::indValue);
        event.getParcels().add<hf::HfGwIndicatorValue>("indval") =
            hf::HfGwIndicatorValue(hf::HfGwIndicator::callSetup, 2);
        // The event goes out before the answer. The test waits for the answer alone and then
        // expects the event in its log; the other way round it could look too early.
        broadcastEvent(event);
        done({util::Status::success, hf::CmeError::no}, ErrorCode());
    }
    std::string dialled;
};

// Follows a number to the service and an event back: the service must hold "+4912345", and the
// stub's log exactly one event.
TEST_F(BtInterfacesEndToEnd, HandsFreeGatewayDialsAndBroadcasts) {
    Link<HfGateway, HfAudioGatewayProxy> link(io, HfAudioGatewayInterface::nadServiceSocketPath,
                                              "HfAudioGateway");
    bool answered = false;
    link.stub.dialNumber("+4912345", [&](const HfAudioGatewayInterface::CmeResult& r, const ErrorCode& ec) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(r.second, hf::CmeError::no);
        answered = true;
    });
    runUntil([&] { return answered; });
    EXPECT_EQ(link.service.dialled, "+4912345");
    // ASSERT, since the next lines index the list.
    ASSERT_EQ(link.log.events.size(), 1u);
    ASSERT_EQ(link.log.events[0]->getClassId(), 9u);
    // The event arrives as its base type; the cast gives null if it was rebuilt as another class,
    // and the assertion then stops before the dereference.
    auto* event = dynamic_cast<hf::HfGwEvent*>(link.log.events[0].get());
    ASSERT_NE(event, nullptr);
    // The text shows that the parcel survived the trip: callSetup with value 2 reads as an
    // outgoing call being set up.
    EXPECT_EQ(event->toString(),
              "id[ind value], indicator[id[callSetup], value[an outgoing call set up is ongoing]]");
}

// Echoes the address and the setting next to a fixed 7, so that one answer shows both the
// arguments arriving and the whole tuple returning.
class PhoneAdapter : public bttest::FakePhoneAdapter {
public:
    using FakePhoneAdapter::FakePhoneAdapter;
    void getDeviceSetting(const std::string& address, rdp::DeviceSetting setting,
                          Completion<SettingResult> done) override {
        done(SettingResult{address, setting, 7, util::Status::success}, ErrorCode());
    }
};

// Keeps the arguments of acceptAudio for the test to compare after the answer.
class PhoneAudio : public bttest::FakePhoneAudio {
public:
    using FakePhoneAudio::FakePhoneAudio;
    void acceptAudio(const bt::BtAddress& address, VoiceType type, Completion<> done) override {
        accepted = address;
        voice = type;
        done(ErrorCode());
    }
    bt::BtAddress accepted;
    // Starts as NBS while the test sends WBS, so a lost argument would be noticed.
    VoiceType voice = BtDspInterface::NBS;
};

// Answers with noConnection and an empty error code: the call itself succeeds although its status
// reports a failure.
class SapServer : public bttest::FakeSapServer {
public:
    using FakeSapServer::FakeSapServer;
    void disableSniffMode(bool, Completion<util::Status> done) override {
        done(util::Status::noConnection, ErrorCode());
    }
};

// Three links share the loop. All four calls are issued before it runs again, and only the number
// of answers is awaited, so their order across the connections does not matter.
TEST_F(BtInterfacesEndToEnd, PhoneSideInterfacesAnswer) {
    Link<PhoneAdapter, PhoneAdapterProxy> adapter(io, PhoneAdapterInterface::socketPath, "PhoneAdapter");
    Link<PhoneAudio, PhoneAudioProxy> audio(io, PhoneAudioInterface::socketPath, "PhoneAudio");
    Link<SapServer, SapServerProxy> sap(io, SapServerInterface::socketPath, "SapServer");
    int answers = 0;
    adapter.stub.getDeviceSetting("0A:1B:2C:3D:4E:5F", static_cast<rdp::DeviceSetting>(3),
                                  [&](const PhoneAdapterInterface::SettingResult& r, const ErrorCode& ec) {
                                      EXPECT_FALSE(ec);
                                      EXPECT_EQ(std::get<0>(r), "0A:1B:2C:3D:4E:5F");
                                      EXPECT_EQ(static_cast<int>(std::get<1>(r)), 3);
                                      EXPECT_EQ(std::get<2>(r), 7);
                                      ++answers;
                                  });
    // Not overridden in PhoneAdapter, so the fake's default answers it; the handler therefore
    // ignores the result and checks only the error code.
    adapter.stub.forceDeviceDisconnecton(bt::BtAddress("01:02:03:04:05:06"),
                                         [&](unsigned long, const ErrorCode& ec) {
                                             EXPECT_FALSE(ec);
                                             ++answers;
                                         });
    audio.stub.acceptAudio(bt::BtAddress("01:02:03:04:05:06"), BtDspInterface::WBS, [&](const ErrorCode& ec) {
        EXPECT_FALSE(ec);
        ++answers;
    });
    sap.stub.disableSniffMode(true, [&](const util::Status& s, const ErrorCode& ec) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(s, util::Status::noConnection);
        ++answers;
    });
    runUntil([&] { return answers == 4; });
    // Lists one call although the adapter got two, because the overridden getDeviceSetting is not
    // recorded.
    EXPECT_EQ(adapter.service.calls, std::vector<std::string>{"forceDeviceDisconnecton"});
    EXPECT_EQ(audio.service.accepted.toString(), "01:02:03:04:05:06");
    EXPECT_EQ(audio.service.voice, BtDspInterface::WBS);
}

// Keeps the received parameters, broadcasts a completion event and answers pending. The event
// precedes the answer here too, as the test waits only for the status.
class PbapServer : public bttest::FakePbapServer {
public:
    using FakePbapServer::FakePbapServer;
    void pullPhonebook(const pbap::PullPbParams& p, Completion<util::Status> done) override {
        params = p;
        pbap::PbapEvent event(pbap::PbapEvents::complete);
        event.getParcels().add<pbap::OperId>("oper") = pbap::OperId::pullPhonebook;
        broadcastEvent(event);
        done(util::Status::pending, ErrorCode());
    }
    pbap::PullPbParams params;
};

// Sends a parameter record with a name, numbers and a list, and compares its text form on both
// sides, which covers the fields that toString prints.
TEST_F(BtInterfacesEndToEnd, PhonebookPullTravelsWithItsParameters) {
    Link<PbapServer, PbapServerProxy> link(io, PbapServerInterface::phoneServiceSocketPath, "PbapServer");
    pbap::PullPbParams params;
    params.name = "telecom/pb.vcf";
    params.max = 500;
    params.offset = 20;
    params.filter = {pbap::VcardSelectorBit::tel, pbap::VcardSelectorBit::prop};
    // Starts as failed, so pending can only come from the service; the variable doubles as the
    // sign that the answer has arrived.
    util::Status status = util::Status::failed;
    link.stub.pullPhonebook(params, [&](const util::Status& s, const ErrorCode&) { status = s; });
    runUntil([&] { return status == util::Status::pending; });
    EXPECT_EQ(link.service.params.toString(), params.toString());
    ASSERT_EQ(link.log.events.size(), 1u);
    EXPECT_EQ(link.log.events[0]->getClassId(), 13u);
    EXPECT_EQ(dynamic_cast<pbap::PbapEvent&>(*link.log.events[0]).toString(),
              "id[complete], operation[pullPhonebook]");
}

// Reports an aborted folder change twice, as an event and as the result of the call, with the
// event sent first.
class MapServer : public bttest::FakeMapServer {
public:
    using FakeMapServer::FakeMapServer;
    void setFolder(const SetFolderArgs& args, Completion<SetFolderResult> done) override {
        folder = std::get<0>(args);
        map::MapEvent event(map::MapEvents::aborted);
        event.getParcels().add<map::OperId>("oper") = map::OperId::setFolder;
        event.getParcels().add<map::MapResponseCode>("reason") = map::MapResponseCode::notFound;
        broadcastEvent(event);
        // The outcome travels in the result tuple while the error code stays empty, so a refused
        // operation is distinct from a broken call.
        done(SetFolderResult{util::Status::failed, map::EventId::aborted, map::OperId::setFolder},
             ErrorCode());
    }
    std::string folder;
};

TEST_F(BtInterfacesEndToEnd, MessageFolderChangeAnswersWithItsOutcome) {
    Link<MapServer, MapServerProxy> link(io, MapServerInterface::nadServiceSocketPath, "MapServer");
    MapServerInterface::SetFolderResult result{};
    bool answered = false;
    // The braces build the argument tuple: folder name, flags and a bool. The service reads the
    // name back as element 0.
    link.stub.setFolder({"telecom/msg", {map::SetFolderFlag::dontCreate}, false},
                        [&](const MapServerInterface::SetFolderResult& r, const ErrorCode& ec) {
                            EXPECT_FALSE(ec);
                            result = r;
                            answered = true;
                        });
    runUntil([&] { return answered; });
    EXPECT_EQ(link.service.folder, "telecom/msg");
    // Elements 1 and 2 are the event and the operation; the logged event below has to tell the
    // same story and adds the reason notFound.
    EXPECT_EQ(std::get<1>(result), map::EventId::aborted);
    EXPECT_EQ(std::get<2>(result), map::OperId::setFolder);
    ASSERT_EQ(link.log.events.size(), 1u);
    EXPECT_EQ(dynamic_cast<map::MapEvent&>(*link.log.events[0]).toString(),
              "id[aborted], operation[setFolder], reason[notFound]");
}

}  // namespace
