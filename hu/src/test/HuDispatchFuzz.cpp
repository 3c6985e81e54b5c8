// Byte streams from the head unit and the handset through marlend's RDP and RHP engines into their
// dispatchers, with the connection manager and the setting agent behind them and fake phone, modem
// and diagnostic services that answer late or not at all. An input is a list of steps, each a kind
// byte, a length byte and that many bytes:
//   kind % 4 == 0: the bytes from the head unit, 1: from the handset, each as one packet of its
//                  link; with kind & 4 the loop runs only once the next step has been sent as well,
//                  so several packets arrive in one burst;
//   kind % 4 == 2: the fakes answer every call they hold, with an error;
//   kind % 4 == 3: time passes: the seam's clock moves on by a hundred times the length byte in
//                  milliseconds, a second at a time (the timers' unit), the loops running after
//                  each second.
// Both peers connect at the start of an input and leave at its end, so each input starts afresh.
// One thread runs the kit, the dispatchers' loop and the fakes' loop, so it knows when nothing is
// left to run, and the timers do not run out on real time (the scale is 1): an input runs without
// waiting.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>

#include "hu/src/RhpDispatcherVexo55.h"
#include "hu/src/test/RdpRig.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/SapServerInterface.h"
#include "testing/TestRoot.h"
#include "util/TimeScale.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;

struct Rig : rdptest::RdpRig {
    Rig() : rdptest::RdpRig(testkit::LoopThread::Mode::pumped) {
        phone.on("setDeviceAccessibility").reply(PhoneAdapterInterface::BtStatus(0));
        phone.on("getDeviceAccessibility").reply(bt::AccessibilityMode::GeneralConnectable);
        if (!start(util::ConnectionMode::phoneAndNad) || !agent.activate(util::ConnectionMode::phoneAndNad) ||
            !manager.activate(util::ConnectionMode::phoneAndNad, false) || !rhp.activate()) {
            std::terminate();
        }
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
    void passTime(std::chrono::milliseconds time) {
        for (auto left = time; left > 0ms; left -= 1s) {
            tarn_time_advance_ms(
                static_cast<uint64_t>(std::min<std::chrono::milliseconds>(left, 1s).count()));
            settle();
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

    util::ScopedTimeScale unscaled{1.0};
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
                rig.passTime(std::chrono::milliseconds(100 * length));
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
