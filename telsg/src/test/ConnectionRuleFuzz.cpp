// Random sequences of head-unit settings, WCC requests, modem reports and modem answers (held,
// then given late, failed or in another order) played against the telephone service and its fake
// peers. Each input is a series of steps; a step plays its actions while the modem holds its
// answers, then answers everything still held and lets the service finish what follows. After
// every step: no link is up or being made (as the fake modem reported it) while the service's
// effective permission forbids it, every head-unit request was answered once, and no WCC connect
// was told twice.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc/fuzz/StreamFrames.h"
#include "telsg/src/test/ModemReports.h"
#include "telsg/src/test/TelephoneRig.h"
#include "testing/TestRoot.h"

namespace {

using namespace std::chrono_literals;
using Connection = nad::InternetConnectionStatus;
using Events = nad::ConnectionEvents;

// The head unit's end: counts the answers written to it.
class CountingTransport : public quorlanefuzz::SinkTransport {
public:
    using SinkTransport::SinkTransport;
    void sendMessage(const std::shared_ptr<quorlane::transport::RpcMessageBuffer>&) override { ++answers; }
    std::size_t answers = 0;  // on the loop
};

const char* const kHeld[] = {"connectInternet",
                             "disconnectInternet",
                             "setDataConnectionPermission",
                             "setRoamingDataConnectionPermission",
                             "isNetworkRoamingPermitted",
                             "getInternetConnectionStatus"};

struct Rig : telsgtest::TelephoneRig {
    Rig() {
        for (const char* method : kHeld) {
            nad.on(method).never();
        }
        if (!start(3)) {
            std::abort();
        }
        onIoThread([this] {
            service->setAutoIapConnectionParams({true, true, true, ""});
            userRequest = false;
            return true;
        });
    }
    ~Rig() { stop(); }

    void report(Connection status) {
        link = status;
        nad::ConnectionEvent ev(Events::EventIdInternetConnectionStatus);
        ev.getParcels().add<nad::InternetConnectionStatus>("status") = status;
        nad.broadcast(ev);
    }
    // Answers the oldest held call of a method as the modem would; false when none is held.
    bool answer(const char* method, bool fails, uint8_t how) {
        std::string name(method);
        testkit::FakeReply reply = testkit::FakeReply::done();
        if (fails) {
            reply = testkit::FakeReply::error(1);
        } else if (name == "isNetworkRoamingPermitted") {
            reply = testkit::FakeReply::value(nad::RoamingPermissionStatus::PERMITTED);
        }
        if (!nad.release(name, reply)) {
            return false;
        }
        if (!fails && name == "connectInternet") {
            report(how % 3 == 0 ? Connection::connecting
                   : roaming    ? Connection::connectedRoaming
                                : Connection::connected);
        } else if (!fails && name == "disconnectInternet") {
            report(Connection::disconnected);
        }
        return true;
    }
    // The replies and events on their way have been handled.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(1ms);
            onIoThread([] { return true; });
        }
    }
    // Everything held is answered, also what the answers lead to.
    void drain() {
        for (int round = 0; round < 50; ++round) {
            settle();
            bool any = false;
            for (const char* method : kHeld) {
                while (answer(method, false, 1)) {
                    any = true;
                }
            }
            if (!any) {
                settle();
                return;
            }
        }
        std::fprintf(stderr, "the modem calls never end\n");
        std::abort();
    }

    std::shared_ptr<CountingTransport> headUnit =
        std::make_shared<CountingTransport>(server.broker->getDefaultIoService(), 6);
    std::size_t requests = 0;  // on the loop
    Connection link = Connection::disconnected;
    bool roaming = false;
    std::vector<int> wccTold;  // per WCC connect, how often it was told; on the loop
};

Rig& theRig() {
    testkit::enterFuzzRoot("brisklet_connection_fuzz");
    static Rig rig;
    return rig;
}

bool upOrComing(Connection status) {
    return status == Connection::connected || status == Connection::connectedRoaming ||
           status == Connection::connecting;
}

void play(Rig& rig, uint8_t op, uint8_t arg) {
    auto& service = *rig.service;
    quorlane::RpcDeferredResponse response{3, static_cast<int32_t>(rig.requests), rig.headUnit};
    std::shared_ptr<quorlane::transport::RpcTransport> arriving = rig.headUnit;
    std::shared_ptr<quorlane::transport::RpcBaseTransport> answering = rig.headUnit;
    quorlane::RpcCallContext context(arriving, answering);
    const bool flag = (arg & 1) != 0;
    const auto clientID = static_cast<int16_t>(arg >> 1 & 3);
    switch (op % 12) {
        case 0:
            rig.onIoThread([&] {
                ++rig.requests;
                service.setDataConnectionPermission(flag, clientID, response, context);
                return true;
            });
            break;
        case 1:
            rig.onIoThread([&] {
                ++rig.requests;
                service.setRoamingDataConnectionPermission(flag, clientID, response, context);
                return true;
            });
            break;
        case 2:
            rig.onIoThread([&] {
                ++rig.requests;
                service.setOfflineMode(flag, clientID, response, context);
                return true;
            });
            break;
        case 3:
            rig.onIoThread([&] {
                ++rig.requests;
                service.isNetworkRoamingPermitted(clientID, response, context);
                return true;
            });
            break;
        case 4:
            rig.onIoThread([&] {
                std::size_t index = rig.wccTold.size();
                rig.wccTold.push_back(0);
                service.internetGatewayRequestConnect([&rig, index](uint8_t) { ++rig.wccTold[index]; });
                return true;
            });
            break;
        case 5:
            rig.onIoThread([&] {
                service.internetGatewayRequestDisconnect();
                return true;
            });
            break;
        case 6:
            rig.onIoThread([&] {
                service.autoconnectInternet();
                return true;
            });
            break;
        case 7: {
            nad::ConnectionEvent ev(Events::EventIdDataConnectionPermissionsReady);
            telsgtest::fillPermissions(ev.getParcels(), flag,
                                       (arg & 2) != 0 ? nad::RoamingPermissionStatus::PERMITTED
                                                      : nad::RoamingPermissionStatus::NOT_PERMITTED);
            rig.nad.broadcast(ev);
            break;
        }
        case 8: {
            static const Connection kStatuses[] = {Connection::disconnected,  Connection::connecting,
                                                   Connection::connected,     Connection::connectedRoaming,
                                                   Connection::disconnecting, Connection::noCarrier};
            rig.report(kStatuses[(arg >> 1) % 6]);
            break;
        }
        case 9: {
            rig.roaming = flag;
            nad::ConnectionEvent ev(Events::EventIdInternetAccessPointChanged);
            telsgtest::fillAccessPoint(ev.getParcels(), "4G", flag, "internet.example");
            rig.nad.broadcast(ev);
            break;
        }
        default:  // a held call answered now: done or failed, any method first
            rig.settle();
            rig.answer(kHeld[(arg >> 2) % (sizeof(kHeld) / sizeof(kHeld[0]))], flag, arg >> 1);
            break;
    }
}

void check(Rig& rig) {
    bool forbidden = false;
    std::size_t answers = 0;
    std::size_t requests = 0;
    std::vector<int> told;
    rig.onIoThread([&] {
        forbidden = rig.service->linkForbidden();
        answers = rig.headUnit->answers;
        requests = rig.requests;
        told = rig.wccTold;
        return true;
    });
    if (forbidden && upOrComing(rig.link)) {
        std::fprintf(stderr, "link %d up or coming while forbidden\n", static_cast<int>(rig.link));
        std::abort();
    }
    if (answers != requests) {
        std::fprintf(stderr, "%zu requests, %zu answers\n", requests, answers);
        std::abort();
    }
    for (int count : told) {
        if (count > 1) {
            std::fprintf(stderr, "a WCC connect told %d times\n", count);
            std::abort();
        }
    }
}

}  // namespace

// Two bytes an action; a zero operation byte ends a step.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig& rig = theRig();
    for (size_t at = 0; at + 1 < size && at < 96; at += 2) {
        if (data[at] == 0) {
            rig.drain();
            check(rig);
            continue;
        }
        play(rig, static_cast<uint8_t>(data[at] - 1), data[at + 1]);
    }
    rig.drain();
    check(rig);
    return 0;
}
