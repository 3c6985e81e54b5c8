// The drop sweeps' rig: the RDP dispatcher and the phonebook and message routers with their fake
// services, every call to a fake held at its gate until the sweep lets it on, and the ways a peer
// answers what it owes (at once, past the bound, twice, never).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bt/BtEvents.h"
#include "debug/OSW_debugTest.h"
#include "hu/src/test/GatewayFakes.h"
#include "hu/src/test/RdpRig.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/NadEvents.h"
#include "proxies/SapServerInterface.h"
#include "simulator/btkit/HuClientPeer.h"
#include "util/RequestScope.h"
#include "util/tarn_time.h"

namespace dropsweep {

using namespace std::chrono_literals;
using util::ConnectionMode;

inline constexpr uint8_t kPhoneInstance = 1;  // the phone's MAS in phone-and-modem mode
inline const bt::BtAddress kOtherPhone("00:11:22:33:44:66");

inline std::string callCard(const std::string& fn, const std::string& when) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + fn +
           "\r\nTEL:+4930123\r\nX-IRMC-CALL-DATETIME;DIALED:" + when + "\r\nEND:VCARD\r\n";
}

inline bt::ConnectionEvent linkEvent(bt::ConnectionEvents::EventId id, bt::BtProfile profile) {
    bt::ConnectionEvent event(id);
    event.getParcels().add<bt::BtAddress>("btaddr") = hutest::kGatewayPhone;
    event.getParcels().add<unsigned long>("btstatus") = 0;
    event.getParcels().add<uint8_t>("errcode") = 0;
    event.getParcels().add<bt::BtProfile>("profile") = profile;
    return event;
}

inline bt::ConnectionEvent linkDown(bt::BtProfile profile) {
    return linkEvent(bt::ConnectionEvents::Disconnected, profile);
}

// Counts the phonebook router's "call lists ready" announcements.
struct ReadyCounter : util::EventEmitter::EventListener {
    void onEvent(const util::Event& event) override {
        auto* sysEv = dynamic_cast<const util::SystemEvent*>(&event);
        if (sysEv != nullptr && sysEv->getSystemEventId() == util::SystemEvents::pbapRouterCalllistsReady) {
            ++count;
        }
    }
    int count = 0;
};

// How a peer answers what it owes at the cut: the held step, and its end of the cut operation.
enum class Answer { atOnce, late, twice, never };

inline const char* answerName(Answer answer) {
    return answer == Answer::atOnce  ? "answers at once"
           : answer == Answer::late  ? "answers past the bound"
           : answer == Answer::twice ? "answers twice"
                                     : "never answers";
}

// What a phone service answers a call whose link went before it was done.
inline testkit::FakeReply failureOf(const std::string& method) {
    if (method == "setPhonebook") {
        return testkit::FakeReply::value(PbapServerInterface::SetPhonebookResult{
            util::Status::failed, pbap::EventId::none, pbap::OperId::setPhonebook});
    }
    if (method == "setFolder") {
        return testkit::FakeReply::value(MapServerInterface::SetFolderResult{
            util::Status::failed, map::EventId::aborted, map::OperId::setFolder});
    }
    return testkit::FakeReply::value(util::Status::failed);
}

class SweepRig : public rdptest::RdpRig {
public:
    SweepRig() : rdptest::RdpRig(testkit::LoopThread::Mode::pumped) {}

    // Runs the kit and both loops until none of them has anything left to run.
    void settle() {
        for (int round = 0; round < 100000; ++round) {
            std::size_t ran = btkit::pump();
            for (tarn::armi::IoService* loop : {&io, &peers.io()}) {
                loop->restart();
                ran += loop->poll();
            }
            if (ran == 0) {
                return;
            }
        }
    }
    // Runs everything, passing the calls at the gates (all but the held one), until pred holds.
    bool drainUntil(const std::function<bool()>& pred) {
        for (int round = 0; round < 2000; ++round) {
            settle();
            if (pred()) {
                return true;
            }
            if (!passOne()) {
                std::this_thread::sleep_for(1ms);  // a timer of marlend's may be due
            }
        }
        return pred();
    }
    // Passes the next call waiting at a gate, the held one left; its name, or nothing.
    std::optional<std::string> passOne() {
        for (auto& [name, fake] : gates) {
            if (auto step = passNext(name, fake)) {
                return step;
            }
        }
        return std::nullopt;
    }
    // Passes the call waiting first at the fake's gate, the held one left: its name, or nothing. A
    // release of the link answers first what the service never finished.
    std::optional<std::string> passNext(const std::string& name, testkit::FakeServiceCore* fake) {
        const std::size_t place = fake == held ? 1 : 0;
        const auto waiting = fake->gated();
        if (waiting.size() <= place) {
            return std::nullopt;
        }
        const std::string method = waiting[place].method;
        if (method == "disconnectServiceLink") {
            linkGone(fake);
        }
        fake->pass(fake == held ? 1 : 0);
        return name + "." + method;
    }
    // The fake's link went: the call it never answered is answered with a failure.
    void linkGone(testkit::FakeServiceCore* fake) {
        if (fake == nullptr || fake != held || answer != Answer::never) {
            return;
        }
        fake->answerGated(0, failureOf(fake->gated().front().method));
        held = nullptr;
    }
    // An end of a cut operation as this run's peers give it.
    void giveEnd(const std::function<void()>& end) {
        switch (answer) {
            case Answer::atOnce:
                asio::post(peers.io(), end);
                break;
            case Answer::twice:
                asio::post(peers.io(), end);
                asio::post(peers.io(), end);
                break;
            case Answer::late:
                owedEnds.push_back(end);
                break;
            case Answer::never:
                break;
        }
    }
    void giveOwedEnds() {
        for (const auto& end : owedEnds) {
            end();
        }
        owedEnds.clear();
    }
    // The bound on an owed end passes.
    void passBound() {
        tarn_time_advance_ms(static_cast<uint64_t>(util::RequestScope::kSettleBound.count()));
        settle();
    }
    void drain() {
        for (int round = 0; round < 2000; ++round) {
            settle();
            if (!passOne()) {
                settle();
                if (!passOne()) {
                    return;
                }
            }
        }
    }

    // The head unit's serial link with the handshake done; what it heard since mark.
    void connectRdp() {
        ASSERT_TRUE(btkit::sppPeerConnect(rdptest::kService, rdptest::kHeadUnit));
        ASSERT_TRUE(drainUntil([] { return btkit::sppPeerConnected(rdptest::kService); }));
        drain();
        mark = btkit::sppPeerReceived(rdptest::kService).size();
        say(rdptest::kInit12);
        ASSERT_TRUE(drainUntil([&] { return heard().find("\r\nOK\r\n") != std::string::npos; })) << heard();
        drain();
        mark = btkit::sppPeerReceived(rdptest::kService).size();
    }
    void dropRdp() {
        btkit::sppPeerDisconnect(rdptest::kService);
        drainUntil([] { return !btkit::sppPeerConnected(rdptest::kService); });
    }
    void say(const std::string& line) { btkit::sppPeerSend(rdptest::kService, line + "\r"); }
    std::string heard() const {
        const std::string all = btkit::sppPeerReceived(rdptest::kService);
        return all.substr(std::min(mark, all.size()));
    }

    // The phone's phonebook and message links; the gateways answer as phones do: an abort ends a
    // running object with aborted, a side whose link is down answers nothing with success.
    void gatewayRules(bool phoneUp) {
        for (gwfake::PbapGateway* gw : {&pbapPhone, &pbapNad}) {
            gw->restoreRules();
            gw->fake.clearRules("abortOper");
            gw->fake.on("abortOper").answer([this, gw](const testkit::FakeCall&) {
                if (!gw->stream.active()) {
                    return testkit::FakeReply::value(util::Status::failed);
                }
                gw->stream.stop();
                giveEnd([gw] { gw->fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::aborted)); });
                return testkit::FakeReply::value(util::Status::success);
            });
        }
        for (gwfake::MapGateway* gw : {&mapPhone, &mapNad}) {
            gw->restoreRules();
            gw->fake.clearRules("abortOper");
            gw->fake.on("abortOper").answer([this, gw](const testkit::FakeCall&) {
                if (!gw->stream.active()) {
                    return testkit::FakeReply::value(util::Status::failed);
                }
                gw->stream.stop();
                giveEnd([gw] { gw->abortWith(map::MapResponseCode::notFound); });
                return testkit::FakeReply::value(util::Status::success);
            });
        }
        if (!phoneUp) {
            for (const char* method :
                 {"setPhonebook", "pullPhonebook", "pullVcardListing", "continueOper", "abortOper"}) {
                pbapPhone.fake.clearRules(method);
                pbapPhone.fake.on(method).answer([](const testkit::FakeCall& call) {
                    if (call.method == "setPhonebook") {
                        return testkit::FakeReply::value(PbapServerInterface::SetPhonebookResult{
                            util::Status::failed, pbap::EventId::none, pbap::OperId::setPhonebook});
                    }
                    return testkit::FakeReply::value(util::Status::failed);
                });
            }
            for (const char* method : {"getMessage", "getMessagesListing", "pushMessageData", "pushMessage",
                                       "continueOper", "abortOper"}) {
                mapPhone.fake.clearRules(method);
                mapPhone.fake.on(method).reply(util::Status::failed);
            }
            pbapPhone.stream.stop();
            mapPhone.stream.stop();
        }
    }
    // The phone adapter's search: a cancel ends a running one with Cancelled.
    void adapterRules() {
        phone.on("getRemoteDevices")
            .reply(PhoneAdapterInterface::DevicesResult{
                BT_STATUS_SUCCESS, {bt::RemoteDevice(hutest::kPhone, "Anna", 0x5A020C)}});
        phone.on("startInquiry").answer([this](const testkit::FakeCall&) {
            searching = true;
            searchFound = false;
            return testkit::FakeReply::value(PhoneAdapterInterface::BtStatus(2));
        });
        phone.on("cancelInquiry").answer([this](const testkit::FakeCall&) {
            if (!searching) {
                return testkit::FakeReply::value(PhoneAdapterInterface::BtStatus(1));
            }
            searching = false;
            giveEnd([this] { phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Cancelled)); });
            return testkit::FakeReply::value(PhoneAdapterInterface::BtStatus(2));
        });
        phone.on("confirmPairing").reply(PhoneAdapterInterface::BtStatus(2));
        phone.on("removeAllPairedDevices").reply(PhoneAdapterInterface::BtStatus(0));
        phone.on("setDeviceAccessibility").reply(PhoneAdapterInterface::BtStatus(0));
        phone.on("getDeviceAccessibility").reply(bt::AccessibilityMode::GeneralConnectable);
        nad.on("deleteCallList").reply(util::Status::success);
        phone.on("setDeviceSetting").reply(util::Status::success);
    }
    // The search's events: a phone found, then its end.
    bool searchEvent() {
        if (!searching) {
            return false;
        }
        if (!searchFound) {
            searchFound = true;
            bt::BtInquiryEvent found(bt::BtInquiryEvents::RemoteDeviceName);
            found.getParcels().add<bt::BtAddress>("btaddr") = kOtherPhone;
            found.getParcels().add<std::string>("btname") = "Ben";
            found.getParcels().add<unsigned int>("btcod") = 0x5A020C;
            phone.broadcast(found);
            return true;
        }
        searching = false;
        phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Success));
        return true;
    }

    void linkPbap() {
        ASSERT_EQ(pbap.createServiceLink(ConnectionMode::phoneAndNad, hutest::kGatewayPhone), 2u);
        ASSERT_TRUE(drainUntil([&] { return pbap.areCalllistsReady() && pbap.isPhonebookReady(); }));
    }
    void linkMap() {
        ASSERT_EQ(map.createServiceLink(ConnectionMode::phoneAndNad, hutest::kGatewayPhone), 2u);
        ASSERT_TRUE(drainUntil([&] { return map.isReady(); }));
    }
    void connectHuPbap() {
        btkit::huPbapConnect();
        ASSERT_TRUE(drainUntil([] { return btkit::huPbapConnected(); }));
    }
    void connectHuMap() {
        for (uint8_t i : btkit::huMapInstances()) {
            ASSERT_TRUE(btkit::huMapConnect(i));
            ASSERT_TRUE(drainUntil([i] { return btkit::huMapConnected(i) && !btkit::huMapBusy(i); }));
        }
    }

    bool start() {
        adapterRules();
        gatewayRules(true);
        const std::string book(10000, 'b');
        pbapPhone.setObject("telecom/pb.vcf", book);
        pbapPhone.setObject("telecom/pb",
                            "<vCard-listing version=\"1.0\"><card handle=\"1.vcf\"/></vCard-listing>");
        const char* lists[] = {"telecom/ich.vcf", "telecom/och.vcf", "telecom/mch.vcf", "telecom/cch.vcf"};
        for (int i = 0; i < 4; ++i) {
            pbapPhone.setObject(lists[i],
                                callCard("Phone " + std::to_string(i), "20170216T09000" + std::to_string(i)));
            pbapNad.setObject(lists[i],
                              callCard("Modem " + std::to_string(i), "20170215T09000" + std::to_string(i)));
        }
        mapPhone.setObject("message:1001", std::string(10000, 'm'));
        mapPhone.setObject("listing:inbox",
                           "<MAP-msg-listing version=\"1.0\"><msg handle=\"1001\"/></MAP-msg-listing>");
        if (!rdptest::RdpRig::start(ConnectionMode::phoneAndNad) ||
            !agent.activate(ConnectionMode::phoneAndNad) || !pbap.activate(ConnectionMode::phoneAndNad) ||
            !map.activate(ConnectionMode::phoneAndNad)) {
            return false;
        }
        notifier.connect(&ready, "sweep");
        for (auto& [name, fake] : gates) {
            fake->setGated(true);
        }
        settle();
        nad::ConnectionEvent simIdReady(nad::ConnectionEvents::EventIdSimIdReady);
        simIdReady.getParcels().add<std::string>("identity") = "8949020000123456";
        simIdReady.getParcels().add<bool>("isRemote") = false;
        nad.broadcast(simIdReady);
        drain();
        return true;
    }
    void stop() {
        notifier.disconnect(&ready);
        btkit::huPbapDisconnect();
        for (uint8_t i : btkit::huMapInstances()) {
            btkit::huMapDisconnect(i);
        }
        for (auto& [name, fake] : gates) {
            fake->setGated(false);
            while (fake->pass()) {
            }
        }
        settle();
        map.deactivate();
        pbap.deactivate();
        agent.deactivate();
        rdptest::RdpRig::stop();
    }

    util::ScopedTimeScale unscaled{1.0};
    gwfake::PbapGateway pbapPhone{peers, PbapServerInterface::phoneServiceSocketPath};
    gwfake::PbapGateway pbapNad{peers, PbapServerInterface::nadServiceSocketPath};
    gwfake::MapGateway mapPhone{peers, MapServerInterface::phoneServiceSocketPath};
    gwfake::MapGateway mapNad{peers, MapServerInterface::nadServiceSocketPath};
    testkit::FakeService<SapServerInterface> sap{peers};
    const std::vector<std::pair<std::string, testkit::FakeServiceCore*>> gates = {
        {"phone", &phone},
        {"nad", &nad},
        {"pbapPhone", &pbapPhone.fake},
        {"pbapNad", &pbapNad.fake},
        {"mapPhone", &mapPhone.fake},
        {"mapNad", &mapNad.fake}};
    // The call that the cut step holds back at its gate (the oldest there).
    testkit::FakeServiceCore* held = nullptr;
    Answer answer = Answer::atOnce;
    // The ends of cut operations owed past the bound.
    std::vector<std::function<void()>> owedEnds;
    std::size_t mark = 0;
    bool searching = false;
    bool searchFound = false;
    ReadyCounter ready;
};

// The fixture of a sweep over named cases: the case the test's parameter names, on a rig of its
// own; a failure prints the log.
template <class Case>
class NamedSweep : public ::testing::TestWithParam<std::string> {
protected:
    // The case of the parameter, and the rig started.
    void start(const std::vector<Case>& cases) {
        for (const auto& candidate : cases) {
            if (GetParam() == candidate.name) {
                named = std::make_unique<Case>(candidate);
            }
        }
        ASSERT_TRUE(named);
        rig = std::make_unique<SweepRig>();
        ASSERT_TRUE(rig->start());
    }
    void TearDown() override {
        if (HasFailure()) {
            log.print();
        }
        if (rig) {
            rig->stop();
        }
        rig.reset();
    }

    oswtest::LogCapture log;
    std::unique_ptr<Case> named;
    std::unique_ptr<SweepRig> rig;
};

}  // namespace dropsweep
