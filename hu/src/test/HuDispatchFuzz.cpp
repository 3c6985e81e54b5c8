// Byte streams from the head unit and the handset through marlend's RDP and RHP engines into their
// dispatchers, with the connection manager and the setting agent behind them and fake phone, modem
// and diagnostic services that answer late or not at all. An input is a list of steps, each a kind
// byte, a length byte and that many bytes:
//   kind % 4 == 0: the bytes from the head unit, 1: from the handset, each as one packet of its
//                  link; with kind & 4 the loop runs only once the next step has been sent as well,
//                  so several packets arrive in one burst;
//   kind % 4 == 2: the fakes answer every call they hold, with an error;
//   kind % 4 == 3: time passes: the loops run for the length byte's milliseconds (a hundred times
//                  that on the scaled clock).
// Both peers connect at the start of an input and leave at its end, so each input starts afresh.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <thread>

#include "hu/src/RhpDispatcherVexo55.h"
#include "hu/src/test/RdpRig.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/SapServerInterface.h"
#include "testing/TestRoot.h"

namespace {

using namespace std::chrono_literals;

struct Rig : rdptest::RdpRig {
    Rig() {
        phone.on("setDeviceAccessibility").reply(PhoneAdapterInterface::BtStatus(0));
        phone.on("getDeviceAccessibility").reply(bt::AccessibilityMode::GeneralConnectable);
        if (!start(util::ConnectionMode::phoneAndNad) || !agent.activate(util::ConnectionMode::phoneAndNad) ||
            !manager.activate(util::ConnectionMode::phoneAndNad, false) || !rhp.activate()) {
            std::terminate();
        }
    }
    // Runs the kit and the loop until neither has had anything to do for a while.
    void settle(std::chrono::milliseconds atLeast = 0ms) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + atLeast + 100ms;
        int idle = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::size_t ran = btkit::pump();
            io.restart();
            ran += io.poll();
            idle = ran == 0 ? idle + 1 : 0;
            if (idle > 3 && std::chrono::steady_clock::now() >= start + atLeast) {
                return;
            }
            if (ran == 0) {
                std::this_thread::sleep_for(200us);
            }
        }
    }
    void answerHeldCalls() {
        for (testkit::FakeServiceCore* fake :
             {static_cast<testkit::FakeServiceCore*>(&phone), static_cast<testkit::FakeServiceCore*>(&nad),
              static_cast<testkit::FakeServiceCore*>(&diagnostic)}) {
            const auto names = fake->callNames();
            for (const std::string& name : std::set<std::string>(names.begin(), names.end())) {
                while (fake->release(name, testkit::FakeReply::error(1))) {
                }
            }
            fake->clearCalls();
        }
    }

    testkit::FakeService<SapServerInterface> sap{peers};
    RhpDispatcherVexo55 rhp{io, hf, notifier, manager, agent};
};

Rig& theRig() {
    testkit::enterFuzzRoot("hu_dispatch_fuzz");
    static Rig rig;
    return rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Rig& rig = theRig();
    if (!btkit::sppPeerConnect(rdptest::kService, rdptest::kHeadUnit) ||
        !btkit::sppPeerConnect(hutest::kHandsetService, hutest::kHandset)) {
        std::terminate();
    }
    rig.settle();
    while (size >= 2) {
        const uint8_t kind = data[0];
        const std::size_t length = std::min<std::size_t>(data[1], size - 2);
        const std::string bytes(reinterpret_cast<const char*>(data + 2), length);
        data += 2 + length;
        size -= 2 + length;
        switch (kind % 4) {
            case 0:
                btkit::sppPeerSend(rdptest::kService, bytes);
                break;
            case 1:
                btkit::sppPeerSend(hutest::kHandsetService, bytes);
                break;
            case 2:
                rig.answerHeldCalls();
                break;
            default:
                rig.settle(std::chrono::milliseconds(length));
                break;
        }
        if ((kind & 4) == 0) {
            rig.settle();
        }
    }
    rig.settle();
    rig.answerHeldCalls();
    rig.settle();
    btkit::sppPeerDisconnect(rdptest::kService);
    btkit::sppPeerDisconnect(hutest::kHandsetService);
    rig.answerHeldCalls();
    rig.settle();
    return 0;
}
