// A simulated head unit on the RDP dispatcher's serial-port link, with fake adapter and
// diagnostic services behind the dispatcher.
#pragma once

#include "hu/src/RdpDispatcherVexo55.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "hu/src/HuBtAdapter.h"
#include "hu/src/test/KitLoop.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/PhoneAdapterInterface.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/SppPeer.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/WaitUntil.h"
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

class RdpDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        btkit::setPumped(true);
        phone.on("getRemoteDevices").reply(PhoneAdapterInterface::DevicesResult{BT_STATUS_SUCCESS, {}});
        phone.on("enablePairingAutoConfirmation").reply(PhoneAdapterInterface::BtStatus(0));
        nad.on("getLocalSimPresence").reply(nad::SimPresence::yes);
        ASSERT_TRUE(diagnosticProxy.open());
        notifier.connect(&recorder, "test");
        ASSERT_TRUE(rdp.activate(util::sysPath("/var/ac/"), allowedModes(), false, false));
    }
    void TearDown() override {
        notifier.disconnect(&recorder);
        if (btkit::sppPeerConnected(kService)) {
            btkit::sppPeerDisconnect(kService);
            spin([] { return !btkit::sppPeerConnected(kService); });
            spin([] { return false; }, 20ms);
        }
        rdp.deactivate();
        btkit::reset();
    }
    // The sides the dispatcher is activated for.
    virtual util::ConnectionMode allowedModes() const { return util::ConnectionMode::phoneAndNad; }
    template <class Pred>
    bool spin(Pred pred, std::chrono::milliseconds timeout = 5s) {
        return hutest::spinKit(io, pred, timeout);
    }
    void connectHeadUnit() {
        const std::size_t reports = diagnostic.calls("updateBtHuStatus").size();
        ASSERT_TRUE(btkit::sppPeerConnect(kService, kHeadUnit));
        ASSERT_TRUE(spin([&] { return diagnostic.calls("updateBtHuStatus").size() > reports; }));
        mark = btkit::sppPeerReceived(kService).size();
    }
    void handshake(const std::string& line = kInit12, const std::string& version = "v1.2") {
        connectHeadUnit();
        say(line);
        ASSERT_TRUE(heard("\r\n+I:\"Vexo55 Accessory Phone Device TelSG Unit QXsys\",\"TSG\",\"" + version +
                          "\"\r\n" + kOk));
        ASSERT_TRUE(rdp.isRdpInitialized());
    }
    void say(const std::string& line) {
        mark = btkit::sppPeerReceived(kService).size();
        btkit::sppPeerSend(kService, line + "\r");
    }
    std::string since() {
        const std::string all = btkit::sppPeerReceived(kService);
        return all.substr(std::min(mark, all.size()));
    }
    // The head unit has read exactly this since the last say().
    testing::AssertionResult heard(const std::string& text) {
        spin([&] { return since().size() >= text.size(); });
        spin([] { return false; }, 30ms);  // nothing further
        if (since() == text) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "heard [" << since() << "] wanted [" << text << "]";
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
    std::size_t mark = 0;
};

}  // namespace rdptest
