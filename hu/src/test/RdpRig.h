// The RDP dispatcher with the modules behind it on a test loop, a simulated head unit on its
// serial-port link and fake adapter and diagnostic services: the set-up of the dispatcher's
// tests and of the fuzz target that feeds it.
#pragma once

#include "hu/src/RdpDispatcherVexo55.h"

#include <chrono>
#include <string>

#include "hu/src/HuBtAdapter.h"
#include "hu/src/test/KitLoop.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/PhoneAdapterInterface.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/SppPeer.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "util/SysPath.h"
#include "util/TimeScale.h"
#include "util/event/SystemEvent.h"

namespace rdptest {

using namespace std::chrono_literals;

inline const BD_ADDR kHeadUnit = btkit::makeAddress(0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x01);
inline const char* const kService = "Dev A";
inline const std::string kOk = "\r\nOK\r\n";
inline const std::string kError = "\r\nERROR\r\n";
inline const std::string kInit12 = "AT+I=\"Vexo55 Infotainment Head Unit QX\",\"HU\",\"v1.2\"";
inline const std::string kInit20 = "AT+I=\"Vexo55 Infotainment Head Unit QX\",\"HU\",\"v2.0\"";

struct Recorder : util::EventEmitter::EventListener {
    void onEvent(const util::Event& event) override {
        auto* sysEv = dynamic_cast<const util::SystemEvent*>(&event);
        if (sysEv != nullptr && sysEv->getSystemEventId() == util::SystemEvents::timeActualized) {
            ++timeActualized;
        }
    }
    int timeActualized = 0;
};

class RdpRig {
public:
    RdpRig() = default;
    // Pumped: the fakes answer only while the owner runs peers.io() on its own thread.
    explicit RdpRig(testkit::LoopThread::Mode peersMode) : peers(peersMode) {}

    // The fakes' usual answers, the diagnostic link and the dispatcher activated for the sides.
    bool start(util::ConnectionMode modes) {
        btkit::reset();
        btkit::setPumped(true);
        phone.on("getRemoteDevices").reply(PhoneAdapterInterface::DevicesResult{BT_STATUS_SUCCESS, {}});
        phone.on("enablePairingAutoConfirmation").reply(PhoneAdapterInterface::BtStatus(0));
        nad.on("getLocalSimPresence").reply(nad::SimPresence::yes);
        if (!diagnosticProxy.open()) {
            return false;
        }
        notifier.connect(&recorder, "test");
        return rdp.activate(util::sysPath("/var/ac/"), modes, false, false);
    }
    void stop() {
        notifier.disconnect(&recorder);
        disconnectPeer(kService);
        rdp.deactivate();
        btkit::reset();
    }
    // The simulated peer of the service leaves, and the dispatchers have seen it go.
    void disconnectPeer(const char* service) {
        if (btkit::sppPeerConnected(service)) {
            btkit::sppPeerDisconnect(service);
            spin([service] { return !btkit::sppPeerConnected(service); });
            spin([] { return false; }, 20ms);
        }
    }
    // Runs the kit and the loop until pred holds. The bound is reached only by a fault, not by a
    // loaded machine.
    static constexpr std::chrono::milliseconds kPatience{20s};
    template <class Pred>
    bool spin(Pred pred, std::chrono::milliseconds timeout = kPatience) {
        return hutest::spinKit(io, pred, timeout);
    }

    util::ScopedTimeScale scale{0.01};
    testkit::LoopThread peers;
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    testkit::FakeService<PhoneAdapterInterface> phone{peers};
    testkit::FakeService<NadAdapterInterface> nad{peers};
    tarn::armi::IoService io;
    DiagnosticProxy diagnosticProxy{io, "Diagnostic"};
    HandsetProxy handset{io, diagnosticProxy};
    hu::BtAdapter adapter{"/var/btdb/", handset, diagnosticProxy, io};
    SystemEventNotifier notifier;
    HfRouter hf{io, notifier, true};
    PbapRouter pbap{io, notifier};
    MapRouter map{io, notifier};
    DeviceSettingAgent agent{io};
    ConnectionManagerVexo55 manager{io, hf, pbap, map, agent};
    VariantCoding coding;
    RdpDispatcherVexo55 rdp{io, manager, hf, pbap, map, agent, notifier, coding, diagnosticProxy};
    Recorder recorder;
};

}  // namespace rdptest
