// Byte streams and link events from the head unit, the handset and the gateway services through
// marlend's dispatchers, hands-free router and phonebook and message relays, with the connection
// manager and the setting agent behind them. The phone's and the modem's hands-free, phonebook
// and message services are fakes whose calls wait at their gates until the input lets them
// through; the phone's and the modem's adapter services hold their calls at gates of their own
// and answer them late. An input is a list of steps, each a kind byte, a length byte and that many
// bytes; the kind's low seven bits modulo 14 say what the step does, and with the top bit set the
// loop runs only once the next step has been taken as well (a burst):
//    0: the bytes from the head unit's serial link     1: from the handset's serial link
//    2: an adapter service answers its waiting calls (first byte: which service, how many)
//    3: time passes: the seam's clock moves on by a hundred times the length byte in
//       milliseconds, a second at a time (the timers' unit), the loops running after each second
//    4: the bytes as one AT line of the head unit's hands-free link   5: of the handset's
//    6: a hands-free event of a gateway (first byte: side and event, then its values)
//    7: the head unit starts a phonebook operation   8: a message operation (first byte: which)
//    9: a gateway service lets its waiting calls through (first byte: which service, how many,
//       and whether it answers them with an error instead)
//   10: a gateway service sends an event of its own (its end of an operation, a link change)
//   11: a link of the head unit or the handset drops   12: it comes back, or a gateway relinks
//   13: the connection manager: the head unit connects or disconnects a phone, the phone side, the
//       SIM access server or the modem reports a link, or a router a service (first byte: which)
// After every step the checks of the drop sweep hold: no answer more than requests on a link's
// session, no more than one end of an operation toward the head unit, and no byte of another
// object in what a pull received. The answers are counted as the links' peers read them, so a
// check costs the same however long a run has gone on. Every link comes up at the start of an
// input and goes at its end. One thread runs the kit and both loops, so it knows when nothing is
// left to run, and the timers do not run out on real time (the scale is 1): an input runs without
// waiting.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "hf/HfGwEvent.h"
#include "hu/src/AudioSwitch.h"
#include "hu/src/RhpDispatcherVexo55.h"
#include "hu/src/test/GatewayFakes.h"
#include "hu/src/test/RdpRig.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/HfAudioGatewayInterface.h"
#include "proxies/NadEvents.h"
#include "proxies/SapServerInterface.h"
#include "simulator/btkit/HuClientPeer.h"
#include "testing/TestRoot.h"
#include "util/TimeScale.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;
using HfGateway = testkit::FakeService<HfAudioGatewayInterface>;

constexpr std::size_t kObjectSize = 6000;
// Each object has a letter of its own: a byte of another one in a pull is a stale answer's.
const std::string kPhonebook(kObjectSize, 'p');
const std::string kListing(kObjectSize / 2, 'l');
const std::string kMessage(kObjectSize, 'm');
const std::string kMessages(kObjectSize / 2, 'i');

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "hu_dispatch_fuzz: %s\n", what.c_str());
    std::abort();
}

// A link whose requests and final answers are counted within its session.
struct Session {
    bool up = false;
    std::size_t mark = 0;      // the peer's final answers read when the session began
    std::size_t requests = 0;  // lines sent in the session, an upper bound of its commands
    std::size_t finals = 0;    // final answers the peer has read, all sessions

    // Follows the link: a session begins when it is seen up again.
    void follow(bool connected) {
        if (!connected) {
            up = false;
        } else if (!up) {
            up = true;
            mark = finals;
            requests = 0;
        }
    }
    std::size_t answers() const { return finals - mark; }
};

// Counts the final answers in a byte stream read in pieces: one split between pieces counts once.
struct FinalCounter {
    static constexpr std::size_t kLongest = 9;  // "\r\nERROR\r\n"
    std::string tail;

    std::size_t feed(const std::string& bytes) {
        const std::string text = tail + bytes;
        std::size_t found = 0;
        for (const std::string final : {"\r\nOK\r\n", "\r\nERROR\r\n", "\r\n+RERR:"}) {
            for (std::size_t at = text.find(final); at != std::string::npos; at = text.find(final, at + 1)) {
                // One that lies in the tail was counted with the piece before.
                found += at + final.size() > tail.size() ? 1 : 0;
            }
        }
        tail = text.substr(text.size() - std::min(text.size(), kLongest - 1));
        return found;
    }
};

// A relayed operation of the head unit: its object's letter (0: not checked) and the aborts the
// kit had seen when it began.
struct Relayed {
    bool running = false;
    char letter = 0;
    std::size_t size = 0;
    std::size_t abortsBefore = 0;
};

// The kit's aborts of one server: a PBAP server's (slot -1: it has one), or those of the MAP
// server with the instance id; a MAS instance's operation ends apart from the other's.
std::size_t abortsOf(const char* function, int slot) {
    const auto calls = btkit::calls(function);
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [slot](const btkit::Call& c) {
        return slot < 0 || (!c.args.empty() && c.args[0] == slot);
    }));
}

int mapSlot(uint8_t instance) {
    const auto ids = btkit::huMapInstances();
    const auto at = std::find(ids.begin(), ids.end(), instance);
    return at == ids.end() ? -2 : static_cast<int>(at - ids.begin());
}

std::size_t lines(const std::string& bytes) {
    return 1 + static_cast<std::size_t>(std::count_if(
                   bytes.begin(), bytes.end(), [](char c) { return c == '\r' || c == '\n' || c == ';'; }));
}

struct Rig;
Rig* theRigInstance = nullptr;

struct Rig : rdptest::RdpRig {
    Rig() : rdptest::RdpRig(testkit::LoopThread::Mode::pumped) {
        theRigInstance = this;
        btkit::hfgSetUnitSink(&Rig::hfRead);
        btkit::sppSetPeerSink(&Rig::sppRead);
        phone.on("setDeviceAccessibility").reply(PhoneAdapterInterface::BtStatus(0));
        phone.on("getDeviceAccessibility").reply(bt::AccessibilityMode::GeneralConnectable);
        adapterAnswers();
        for (HfGateway* gw : {&hfPhone, &hfNad}) {
            using I = HfAudioGatewayInterface;
            gw->on("createServiceLink").reply(util::Status::success);
            gw->on("disconnectServiceLink").reply(util::Status::success);
            gw->on("getGatewayFeatures").reply(I::FeaturesResult{util::Status::success, {}});
            gw->on("getGatewayIndicators").reply(I::IndicatorsResult{util::Status::success, {}});
            gw->on("getGatewayHoldFeatures").reply(I::HoldFeaturesResult{util::Status::success, {}});
            for (const char* method : {"enableExtendedErrors", "dialNumber", "answerCall", "hangUp",
                                       "sendDtmf", "callHold", "redial", "memoryDial"}) {
                gw->on(method).reply(I::CmeResult{util::Status::success, hf::CmeError::no});
            }
        }
        pbapPhone.setObject("telecom/pb.vcf", kPhonebook);
        pbapPhone.setObject("telecom/pb", kListing);
        mapPhone.setObject("message:1001", kMessage);
        mapPhone.setObject("listing:inbox", kMessages);
        mapNad.setObject("message:1001", kMessage);
        mapNad.setObject("listing:inbox", kMessages);
        for (gwfake::PbapGateway* gw : {&pbapPhone, &pbapNad}) {
            gw->fake.clearRules("abortOper");
            gw->fake.on("abortOper").answer([gw](const testkit::FakeCall&) {
                if (!gw->stream.active()) {
                    return testkit::FakeReply::value(util::Status::failed);
                }
                gw->stream.stop();
                asio::post(gw->loopIo(),
                           [gw] { gw->fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::aborted)); });
                return testkit::FakeReply::value(util::Status::success);
            });
        }
        if (!start(util::ConnectionMode::phoneAndNad) || !agent.activate(util::ConnectionMode::phoneAndNad) ||
            !manager.activate(util::ConnectionMode::phoneAndNad, false) || !rhp.activate() ||
            !hf.activate(util::ConnectionMode::phoneAndNad, true) ||
            !pbap.activate(util::ConnectionMode::phoneAndNad) ||
            !map.activate(util::ConnectionMode::phoneAndNad)) {
            std::terminate();
        }
        for (testkit::FakeServiceCore* gate : gates) {
            gate->setGated(true);
        }
        for (testkit::FakeServiceCore* adapter : adapters) {
            adapter->setGated(true);
        }
    }
    ~Rig() {
        btkit::hfgSetUnitSink(nullptr);
        btkit::sppSetPeerSink(nullptr);
        theRigInstance = nullptr;
    }
    // The adapter services' answers to what the dispatchers ask of them.
    void adapterAnswers() {
        using Status = PhoneAdapterInterface::BtStatus;
        phone.on("startInquiry").reply(Status(2));
        phone.on("cancelInquiry").reply(Status(2));
        for (const char* method :
             {"confirmPairing", "cancelPairing", "unpairDevice", "removeAllPairedDevices", "connectDevice",
              "disconnectDevice", "forceDeviceDisconnecton"}) {
            phone.on(method).reply(Status(0));
        }
        phone.on("getPairedDevicesQuantity").reply(static_cast<unsigned short>(1));
        for (testkit::FakeServiceCore* adapter : adapters) {
            adapter->on("setDeviceSetting").reply(util::Status::success);
            adapter->on("getDeviceSetting")
                .reply(DeviceSettingAgent::SettingResult(
                    hutest::kPhone.toString(), rdp::DeviceSetting::ringtone, 2, util::Status::success));
        }
        nad.on("deleteCallList").reply(util::Status::success);
    }
    // What the hands-free units and the serial peers read: the final answers counted as they come.
    static void hfRead(uint8_t channel, const std::string& text) {
        if (theRigInstance == nullptr || channel > 1) {
            return;
        }
        const std::size_t begin = text.find_first_not_of("\r\n");
        const std::string line = begin == std::string::npos ? std::string() : text.substr(begin);
        const bool final = line.rfind("OK\r", 0) == 0 || line.rfind("ERROR\r", 0) == 0 ||
                           line.rfind("+CME ERROR", 0) == 0 || line == "OK" || line == "ERROR";
        theRigInstance->hfSessions[channel].finals += final ? 1 : 0;
    }
    static void sppRead(const std::string& service, const std::string& bytes, bool linkDown) {
        if (theRigInstance == nullptr || service != rdptest::kService) {
            return;
        }
        Rig& rig = *theRigInstance;
        if (linkDown) {
            rig.rdpFinals.tail.clear();
            return;
        }
        rig.rdpSession.finals += rig.rdpFinals.feed(bytes);
    }
    // Runs the kit and both loops until none of them has anything left to run (or, should they
    // never calm down, for a while).
    void settle() {
        const auto end = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < end) {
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
    // Lets every waiting call through until nothing is left to run.
    void drain() {
        for (int round = 0; round < 200; ++round) {
            settle();
            bool passed = false;
            for (testkit::FakeServiceCore* gate : allGates) {
                while (gate->pass()) {
                    passed = true;
                }
            }
            if (!passed) {
                return;
            }
        }
    }
    void passTime(std::chrono::milliseconds time) {
        for (auto left = time; left > 0ms; left -= 1s) {
            tarn_time_advance_ms(
                static_cast<uint64_t>(std::min<std::chrono::milliseconds>(left, 1s).count()));
            settle();
        }
    }
    // Its waiting calls through an adapter service's gate: they are answered late.
    void answerLate(const std::string& bytes) {
        const uint8_t which = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
        testkit::FakeServiceCore* adapter = adapters[which % adapters.size()];
        const int count = 1 + ((which >> 4) & 7);
        for (int n = 0; n < count && adapter->pass(); ++n) {
            settle();
        }
    }
    // Every call still waiting goes through, and the records of the calls go.
    void answerHeldCalls() {
        for (testkit::FakeServiceCore* adapter : adapters) {
            while (adapter->pass()) {
            }
        }
        for (testkit::FakeServiceCore* fake :
             {static_cast<testkit::FakeServiceCore*>(&phone), static_cast<testkit::FakeServiceCore*>(&nad),
              static_cast<testkit::FakeServiceCore*>(&diagnostic)}) {
            fake->clearCalls();
        }
        for (testkit::FakeServiceCore* gate : gates) {
            gate->clearCalls();
        }
    }
    // The routers' links to the gateways, where they are down.
    void relink() {
        if (!hf.isConnected()) {
            (void)hf.createServiceLink(util::ConnectionMode::phoneAndNad, hutest::kGatewayPhone, false,
                                       false);
        }
        if (!pbap.isConnected()) {
            (void)pbap.createServiceLink(util::ConnectionMode::phoneAndNad, hutest::kGatewayPhone);
        }
        if (!map.isConnected()) {
            (void)map.createServiceLink(util::ConnectionMode::phoneAndNad, hutest::kGatewayPhone);
        }
        drain();
    }
    // A link that comes or goes ends its session; the next begins once it is seen up.
    void endSession(uint8_t which) {
        if (which % 6 == 0) {
            rdpSession.up = false;
        } else if (which % 6 == 1 || which % 6 == 2) {
            hfSessions[which % 6 - 1].up = false;
        }
    }
    void connect(uint8_t which) {
        endSession(which);
        switch (which % 6) {
            case 0:
                (void)btkit::sppPeerConnect(rdptest::kService, rdptest::kHeadUnit);
                break;
            case 1:
                btkit::hfgUnitConnect(0, hutest::kHeadUnit);
                break;
            case 2:
                btkit::hfgUnitConnect(1, hutest::kHandset);
                break;
            case 3:
                btkit::huPbapConnect();
                break;
            case 4:
                for (uint8_t i : btkit::huMapInstances()) {
                    (void)btkit::huMapConnect(i);
                }
                break;
            default:
                relink();
                break;
        }
    }
    void disconnect(uint8_t which) {
        endSession(which);
        switch (which % 6) {
            case 0:
                btkit::sppPeerDisconnect(rdptest::kService);
                break;
            case 1:
                btkit::hfgUnitDisconnect(0);
                break;
            case 2:
                btkit::hfgUnitDisconnect(1);
                break;
            case 3:
                btkit::huPbapDisconnect();
                break;
            case 4:
                btkit::huMapDisconnect(static_cast<uint8_t>((which >> 4) & 1));
                break;
            default:
                btkit::sppPeerDisconnect(hutest::kHandsetService);
                break;
        }
    }

    void startPbap(uint8_t which) {
        btkit::HuPbapPull p;
        Relayed op;
        bool started = false;
        switch (which % 4) {
            case 0:
                p.name = "telecom/pb.vcf";
                op = Relayed{true, 'p', kPhonebook.size(), 0};
                started = btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p);
                break;
            case 1:
                p.name = "telecom/pb";
                op = Relayed{true, 'l', kListing.size(), 0};
                started = btkit::huPbapPull(PBAPOP_PULL_VCARD_LISTING, p);
                break;
            case 2:
                p.name = "telecom/ich.vcf";
                op = Relayed{true, 0, 0, 0};
                started = btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p);
                break;
            default:
                op = Relayed{true, 0, 0, 0};
                started =
                    btkit::huPbapSetPhonebook((which & 0x10) != 0 ? "telecom" : "", 2, (which & 0x20) != 0);
                break;
        }
        if (started) {
            op.abortsBefore = abortsOf("PBAP_ServerAbort", -1);
            pbapOp = op;
        }
    }
    void startMap(uint8_t which) {
        const uint8_t instance = static_cast<uint8_t>((which >> 4) & 1);
        Relayed op;
        bool started = false;
        switch (which % 4) {
            case 0:
                op = Relayed{true, 'm', kMessage.size(), 0};
                started = btkit::huMapGetMessage(instance, "1001");
                break;
            case 1: {
                btkit::HuMapListing params;
                params.folder = "inbox";
                op = Relayed{true, 'i', kMessages.size(), 0};
                started = btkit::huMapMessagesListing(instance, params);
                break;
            }
            case 2:
                op = Relayed{true, 0, 0, 0};
                started = btkit::huMapPushMessage(instance, "outbox", std::vector<uint8_t>(1500, 'u'));
                break;
            default:
                op = Relayed{true, 0, 0, 0};
                started = btkit::huMapSetFolder(instance, "telecom", 2, (which & 0x20) != 0);
                break;
        }
        if (started) {
            op.abortsBefore = abortsOf("MAP_ServerAbort", mapSlot(instance));
            mapOps[instance] = op;
        }
    }
    // Its waiting calls through a gateway, or answered with an error.
    void letThrough(const std::string& bytes) {
        const uint8_t which = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
        testkit::FakeServiceCore* gate = gates[which % gates.size()];
        const int count = 1 + ((which >> 4) & 7);
        for (int n = 0; n < count; ++n) {
            const bool failed = (which & 0x80) != 0 && n == 0;
            if (!(failed ? gate->answerGated(0, testkit::FakeReply::error(103)) : gate->pass())) {
                break;
            }
            settle();
        }
    }
    void gatewayEvent(const std::string& bytes) {
        const uint8_t which = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
        const uint8_t value = bytes.size() > 1 ? static_cast<uint8_t>(bytes[1]) : 0;
        const bool modem = (which & 0x80) != 0;
        switch (which % 8) {
            case 0:
                (modem ? pbapNad : pbapPhone).fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::aborted));
                break;
            case 1:
                (modem ? pbapNad : pbapPhone).fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::complete));
                break;
            case 2:
                (modem ? mapNad : mapPhone).abortWith(map::MapResponseCode::notFound);
                break;
            case 3:
                (modem ? mapNad : mapPhone).fake.broadcast(map::MapEvent(map::MapEvents::complete));
                break;
            default: {
                static const bt::BtProfile profiles[] = {bt::BtProfile::PBAP, bt::BtProfile::MAP,
                                                         bt::BtProfile::HF, bt::BtProfile::PBAP};
                const bt::BtProfile profile = profiles[which % 4];
                bt::ConnectionEvent event((value & 1) != 0 ? bt::ConnectionEvents::Connected
                                                           : bt::ConnectionEvents::Disconnected);
                event.getParcels().add<bt::BtAddress>("btaddr") = hutest::kGatewayPhone;
                event.getParcels().add<unsigned long>("btstatus") = 0;
                event.getParcels().add<uint8_t>("errcode") = 0;
                event.getParcels().add<bt::BtProfile>("profile") = profile;
                if (profile == bt::BtProfile::HF) {
                    (modem ? hfNad : hfPhone).broadcast(event);
                } else if (profile == bt::BtProfile::MAP) {
                    (modem ? mapNad : mapPhone).fake.broadcast(event);
                } else {
                    (modem ? pbapNad : pbapPhone).fake.broadcast(event);
                }
                break;
            }
        }
    }
    void hfEvent(const std::string& bytes) {
        const uint8_t which = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
        const uint8_t a = bytes.size() > 1 ? static_cast<uint8_t>(bytes[1]) : 0;
        const uint8_t b = bytes.size() > 2 ? static_cast<uint8_t>(bytes[2]) : 0;
        HfGateway& gw = (which & 0x80) != 0 ? hfNad : hfPhone;
        static const hf::HfGwEvents::EventId ids[] = {
            hf::HfGwEvents::indValue,   hf::HfGwEvents::ringInd,      hf::HfGwEvents::callerIdNotify,
            hf::HfGwEvents::waitNotify, hf::HfGwEvents::speakerValue, hf::HfGwEvents::inBandRingState,
            hf::HfGwEvents::noCarrier,  hf::HfGwEvents::busy};
        const auto id = ids[which % 8];
        hf::HfGwEvent event(id);
        auto& parcels = event.getParcels();
        switch (id) {
            case hf::HfGwEvents::indValue:
                parcels.add<hf::HfGwIndicatorValue>("indval") =
                    hf::HfGwIndicatorValue(static_cast<hf::HfGwIndicator>(a % 8), b % 6);
                break;
            case hf::HfGwEvents::waitNotify:
                parcels.add<unsigned char>("classmap") = 1;
                parcels.add<unsigned char>("type") = 129;
                parcels.add<std::string>("number") = "0301234";
                break;
            case hf::HfGwEvents::callerIdNotify:
                parcels.add<unsigned char>("type") = 129;
                parcels.add<std::string>("number") = "0301234";
                break;
            case hf::HfGwEvents::speakerValue:
                parcels.add<unsigned char>("value") = a % 16;
                break;
            case hf::HfGwEvents::inBandRingState:
                parcels.add<bool>("state") = (a & 1) != 0;
                break;
            default:
                break;
        }
        gw.broadcast(event);
    }
    void hfLine(uint8_t channel, const std::string& bytes) {
        if (btkit::hfgUnitConnected(channel)) {
            hfSessions[channel].follow(true);
            hfSessions[channel].requests += lines(bytes);
            btkit::hfgUnitSend(channel, bytes);
        }
    }
    void rdpBytes(const std::string& bytes) {
        rdpSession.follow(btkit::sppPeerConnected(rdptest::kService));
        rdpSession.requests += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\r'));
        btkit::sppPeerSend(rdptest::kService, bytes);
    }

    // What the connection manager hears of a phone: the head unit's requests, the phone side's, SAP
    // server's and modem's link events, the routers' reports.
    void managerEvent(const std::string& bytes) {
        const uint8_t which = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
        const uint8_t value = bytes.size() > 1 ? static_cast<uint8_t>(bytes[1]) : 0;
        const bt::BtAddress& device = (which & 0x80) != 0 ? hutest::kPhone : hutest::kGatewayPhone;
        const bool up = (value & 1) != 0;
        const auto link = [&](auto& side, bt::BtProfile profile) {
            bt::ConnectionEvent event(up ? bt::ConnectionEvents::Connected
                                         : bt::ConnectionEvents::Disconnected);
            event.getParcels().add<bt::BtAddress>("btaddr") = device;
            event.getParcels().add<unsigned long>("btstatus") = (value & 2) != 0 ? 1 : 0;
            event.getParcels().add<uint8_t>("errcode") = static_cast<uint8_t>(value >> 2);
            event.getParcels().add<bt::BtProfile>("profile") = profile;
            event.getParcels().add<bt::RemoteDeviceType>("devtype") = bt::RemoteDeviceType::mobile;
            side.broadcast(event);
        };
        const auto status = (value & 2) != 0 ? util::Status::failed : util::Status::success;
        switch (which % 8) {
            case 0:
                (void)manager.connectDevice(device, static_cast<uint8_t>(1 + value % 3));
                break;
            case 1:
                (void)manager.disconnectDevice((value & 1) != 0);
                break;
            case 2:
                link(phone, (value & 4) != 0 ? bt::BtProfile::ACL : bt::BtProfile::CMGR);
                break;
            case 3:
                link(sap, bt::BtProfile::SAP);
                break;
            case 4: {
                sap::RsapClientEvent event(sap::RsapClientEvents::connStatus);
                event.getParcels().add<sap::RsapClientConnStatus>("status") =
                    static_cast<sap::RsapClientConnStatus>(value % 5);
                event.getParcels().add<sap::RsapClientDisconnectionReason>("discReason") =
                    static_cast<sap::RsapClientDisconnectionReason>((value >> 4) & 1);
                nad.broadcast(event);
                break;
            }
            case 5:
                nad.broadcast(nad::ConnectionEvent(nad::ConnectionEvents::EventIdRsapReady));
                break;
            case 6:
                up ? manager.onHfgProxyConnected(status, device)
                   : manager.onHfgProxyDisconnected(status, device);
                break;
            default:
                if ((value & 4) != 0) {
                    up ? manager.onMapProxyConnected(status, device)
                       : manager.onMapProxyDisconnected(status, device);
                } else {
                    up ? manager.onPbapProxyConnected(status, device)
                       : manager.onPbapProxyDisconnected(status, device);
                }
                break;
        }
    }

    // The drop sweep's checks.
    void check() {
        for (uint8_t channel : {0, 1}) {
            Session& s = hfSessions[channel];
            s.follow(btkit::hfgUnitConnected(channel));
            if (s.up && s.answers() > s.requests) {
                finding("hands-free channel " + std::to_string(channel) + ": " + std::to_string(s.answers()) +
                        " answers to " + std::to_string(s.requests) + " requests");
            }
        }
        rdpSession.follow(btkit::sppPeerConnected(rdptest::kService));
        if (rdpSession.up && rdpSession.answers() > rdpSession.requests) {
            finding("RDP: " + std::to_string(rdpSession.answers()) + " answers to " +
                    std::to_string(rdpSession.requests) + " commands");
        }
        checkRelayed("PBAP", pbapOp, btkit::huPbapBusy(), btkit::huPbapOutcome(),
                     abortsOf("PBAP_ServerAbort", -1));
        for (uint8_t i : {0, 1}) {
            checkRelayed("MAP", mapOps[i], btkit::huMapBusy(i), btkit::huMapOutcome(i),
                         abortsOf("MAP_ServerAbort", mapSlot(i)));
        }
    }
    void checkRelayed(const char* what, Relayed& op, bool busy, const btkit::HuOutcome& out,
                      std::size_t aborts) {
        if (!op.running) {
            return;
        }
        if (aborts > op.abortsBefore + 1) {
            finding(std::string(what) + ": the head unit's operation ended twice");
        }
        if (op.letter != 0) {
            if (out.received.size() > op.size ||
                std::any_of(out.received.begin(), out.received.end(),
                            [&](uint8_t byte) { return byte != static_cast<uint8_t>(op.letter); })) {
                finding(std::string(what) + ": bytes of another object in a pull");
            }
        }
        if (!busy) {
            op.running = false;
        }
    }

    void beginInput() {
        btkit::clearCalls();
        for (uint8_t which = 0; which < 6; ++which) {
            connect(which);
            drain();
        }
        if (!btkit::sppPeerConnect(hutest::kHandsetService, hutest::kHandset)) {
            std::terminate();
        }
        drain();
        pbapOp = Relayed();
        mapOps = {};
        check();
    }
    void endInput() {
        drain();
        answerHeldCalls();
        for (uint8_t which = 0; which < 6; ++which) {
            disconnect(which);
        }
        btkit::huMapDisconnect(1);
        drain();
        answerHeldCalls();
        settle();
    }

    util::ScopedTimeScale unscaled{1.0};
    testkit::FakeService<SapServerInterface> sap{peers};
    HfGateway hfPhone{peers, HfAudioGatewayInterface::phoneServiceSocketPath};
    HfGateway hfNad{peers, HfAudioGatewayInterface::nadServiceSocketPath};
    gwfake::PbapGateway pbapPhone{peers, PbapServerInterface::phoneServiceSocketPath};
    gwfake::PbapGateway pbapNad{peers, PbapServerInterface::nadServiceSocketPath};
    gwfake::MapGateway mapPhone{peers, MapServerInterface::phoneServiceSocketPath};
    gwfake::MapGateway mapNad{peers, MapServerInterface::nadServiceSocketPath};
    const std::vector<testkit::FakeServiceCore*> gates = {&pbapPhone.fake, &pbapNad.fake, &mapPhone.fake,
                                                          &mapNad.fake,    &hfPhone,      &hfNad};
    const std::vector<testkit::FakeServiceCore*> adapters = {&phone, &nad};
    const std::vector<testkit::FakeServiceCore*> allGates = {
        &pbapPhone.fake, &pbapNad.fake, &mapPhone.fake, &mapNad.fake, &hfPhone, &hfNad, &phone, &nad};
    AudioSwitch audioSwitch{io};
    RhpDispatcherVexo55 rhp{io, hf, notifier, manager, agent};
    std::array<Session, 2> hfSessions;
    Session rdpSession;
    FinalCounter rdpFinals;
    Relayed pbapOp;
    std::array<Relayed, 2> mapOps;
};

Rig& theRig() {
    testkit::enterFuzzRoot("hu_dispatch_fuzz");
    static Rig rig;
    return rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Rig& rig = theRig();
    rig.beginInput();
    while (size >= 2) {
        const uint8_t kind = data[0];
        const std::size_t length = std::min<std::size_t>(data[1], size - 2);
        const std::string bytes(reinterpret_cast<const char*>(data + 2), length);
        const uint8_t first = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
        data += 2 + length;
        size -= 2 + length;
        switch ((kind & 0x7f) % 14) {
            case 0:
                rig.rdpBytes(bytes);
                break;
            case 1:
                btkit::sppPeerSend(hutest::kHandsetService, bytes);
                break;
            case 2:
                rig.answerLate(bytes);
                break;
            case 3:
                rig.passTime(std::chrono::milliseconds(100 * length));
                break;
            case 4:
                rig.hfLine(0, bytes);
                break;
            case 5:
                rig.hfLine(1, bytes);
                break;
            case 6:
                rig.hfEvent(bytes);
                break;
            case 7:
                rig.startPbap(first);
                break;
            case 8:
                rig.startMap(first);
                break;
            case 9:
                rig.letThrough(bytes);
                break;
            case 10:
                rig.gatewayEvent(bytes);
                break;
            case 11:
                rig.disconnect(first);
                break;
            case 12:
                rig.connect(first);
                break;
            default:
                rig.managerEvent(bytes);
                break;
        }
        if ((kind & 0x80) == 0) {
            rig.settle();
            rig.check();
        }
    }
    rig.settle();
    rig.check();
    rig.endInput();
    return 0;
}
