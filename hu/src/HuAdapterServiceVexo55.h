// marlend's server of HuAdapterInterface on "/tmp/HuService_HuAdapter": Bluetooth identity,
// head-unit pairing, paired devices, privacy mode, handset tests and diagnostics, radio
// figures and user-data reset, for brisklet and wickmor. It forwards to the head-unit adapter,
// the connection manager, dovrel's phone adapter, the RHP dispatcher, the routers and the
// cradle link, and relays head-unit pairing confirmations and privacy changes to its clients.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "hu/src/ConnectionManagerVexo55.h"
#include "hu/src/HandsetProxy.h"
#include "hu/src/HfRouter.h"
#include "hu/src/HuAdapterService.h"
#include "hu/src/HuBtAdapter.h"
#include "hu/src/MapRouter.h"
#include "hu/src/PbapRouter.h"
#include "hu/src/RdpDispatcherVexo55.h"
#include "hu/src/RhpDispatcherVexo55.h"
#include "hu/src/ServiceProxyConnector.h"
#include "hu/src/ServiceProxyConnectorListener.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/HuAdapterInterface.h"
#include "proxies/PhoneAdapterProxy.h"
#include "tarn/armi/Service.h"
#include "util/Status.h"
#include "util/Timer.h"
#include "util/event/SystemEventNotifier.h"

class HuAdapterServiceVexo55 : public HuAdapterService,
                               public tarn::armi::Service<HuAdapterInterface>,
                               private ConnectionManagerVexo55::Listener,
                               private RhpDispatcherVexo55::Listener,
                               private ServiceProxyConnectorListener {
public:
    // A caller waiting for the handset is answered 0 when it has not answered within this time.
    static constexpr int kHandsetAnswerSeconds = 10;

    HuAdapterServiceVexo55(tarn::armi::Acceptor& acceptor, hu::BtAdapter& adapter,
                           ConnectionManagerVexo55& connectionManager, RhpDispatcherVexo55& rhp,
                           RdpDispatcherVexo55& rdp, HfRouter& hfRouter, PbapRouter& pbapRouter,
                           MapRouter& mapRouter, SystemEventNotifier& notifier, HandsetProxy& handset,
                           DiagnosticProxy& diagnostic, tarn::armi::IoService& io);
    ~HuAdapterServiceVexo55() override;

    static HuAdapterServiceVexo55& get();

    bool activate(util::ConnectionMode mode) override;
    bool deactivate() override;
    unsigned long disconnectHuDevice();
    unsigned long onBthDeviceDisconnect();

    // HuAdapterInterface.
    void getLocalDeviceAddress(tarn::armi::Completion<std::string> done) override;
    void getLocalDeviceName(tarn::armi::Completion<std::string> done) override;
    void setLocalDeviceName(const std::string& name, tarn::armi::Completion<bool> done) override;
    void setDovrelDeviceName(const std::string& name, tarn::armi::Completion<bool> done) override;
    void startHuDevicePairing(tarn::armi::Completion<bool> done) override;
    void getNumberOfPairedDevices(tarn::armi::Completion<uint8_t> done) override;
    void getPairedDeviceInformation(uint8_t index,
                                    tarn::armi::Completion<PairedDeviceInformation> done) override;
    void deletePairingWithHU(tarn::armi::Completion<int> done) override;
    void deletePairingWithMobilePhones(tarn::armi::Completion<int> done) override;
    void getBTHIdentificationData(tarn::armi::Completion<BTHDiagInfo> done) override;
    void enablePrivacyMode(bool enable, tarn::armi::Completion<bool> done) override;
    void isPrivacyModeEnabled(tarn::armi::Completion<bool> done) override;
    void bthStartAudioTest(bool mode, tarn::armi::Completion<int> done) override;
    void bthIsAudioTestActive(bool mode, tarn::armi::Completion<bool> done) override;
    void bthKeypadTest(BthKeyTest test, tarn::armi::Completion<int> done) override;
    void bthIlluminationTest(uint8_t func, uint8_t search, uint8_t mask,
                             tarn::armi::Completion<int> done) override;
    void bthStopAllTests(tarn::armi::Completion<int> done) override;
    void bthSendAtCommand(const std::string& command, tarn::armi::Completion<int> done) override;
    void bthGetChargingState(tarn::armi::Completion<int> done) override;
    void bthEnableChargingAfterBussleep(bool state, tarn::armi::Completion<> done) override;
    void setIlluminationData(uint8_t SwIll_NightDay, uint8_t SwIllLvl_Dim_Md, uint8_t SwIllLvl,
                             uint8_t FctIllLvl, tarn::armi::Completion<> done) override;
    void bthTriggerLogFileWrite(const std::string& reason) override;
    void getBthPresence(tarn::armi::Completion<bool> done) override;
    void getRssiAndLinkQuality(tarn::armi::Completion<RssiAndLinkQuality> done) override;
    void resetUserData(uint8_t mode, tarn::armi::Completion<bool> done) override;

    // Transport and acceptor listeners.
    void onConnected(tarn::armi::Transport& t) override;
    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

    // One step of the radio figures: RSSI and link quality of the first device of the type in
    // the device database; 2 (pending) when the completion follows.
    unsigned long getRssiAndLinkQualityOfDevice(bt::RemoteDeviceType type,
                                                std::function<void(std::pair<int, int>)> completion);

private:
    using Answer = std::function<void(int, const std::error_code&)>;

    void onEvent(const util::Event& event) override;

    // Connection manager.
    void onDeviceConnecting(const bt::BtAddress& address, bool isNad, bool aclConnected) override;
    void onDeviceConnected(util::Status status, bool complete, const bt::BtAddress& address,
                           const std::vector<bt::SdpServiceClass>& services, RdpParam::ConnType connType,
                           uint8_t errCode) override;
    void onDeviceDisconnected(util::Status status, const bt::BtAddress& address,
                              uint8_t aclDiscErrCode) override;
    void onAutoConnectDeactivated() override;

    // RHP dispatcher.
    void onRhpDisconnected() override;
    void onDiagnosticsResult(const RhpDiagServiceResult& result) override;

    // Phone adapter connector.
    void onServiceConnectionError(int id, const std::error_code& ec) override;
    void onServiceDisconnected(int id) override;
    void onServiceEvent(int id, const util::Event& event) override;

    static hu::BtAdapter& firstInstance(hu::BtAdapter& adapter);
    bool hasMode(util::ConnectionMode bit) const;
    // Completion of a phone-adapter call: a transport error ends the program, unless the service
    // closes the link itself.
    template <class R>
    tarn::armi::Completion<R> phoneReply(std::function<void(const R&)> handler);
    int removeHuPairing();
    void continueMobilePairingDeletion();
    void removeAllPairedPhones(Answer answer);
    void answerWaiting(Answer& waiting, util::Timer& timer, int value);
    void waitForHandset(Answer& waiting, util::Timer& timer, Answer answer);
    util::SystemEvent privacyEvent(bool mode) const;
    void finishRssi();
    PairedDeviceInformation simCardRecord(uint8_t index) const;

    ServiceProxyConnector<PhoneAdapterProxy> m_phoneAdapter;
    util::ConnectionMode m_mode{};
    ConnectionManagerVexo55& m_connectionManager;
    RhpDispatcherVexo55& m_rhpDispatcher;
    RdpDispatcherVexo55& m_rdpDispatcher;
    HfRouter& m_hfRouter;
    PbapRouter& m_pbapRouter;
    MapRouter& m_mapRouter;
    HandsetProxy& m_handsetProxy;
    Answer m_pendingMobilePairingDeletion;
    Answer m_pendingKeypadTest;
    Answer m_pendingChargingState;
    util::Timer m_keypadTimer;
    util::Timer m_chargingTimer;
    bool m_privacyModeEnabled = false;
    RssiAndLinkQuality m_rssiAndLinkQuality;
    tarn::armi::Completion<RssiAndLinkQuality> m_rssiDone;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    // Set while the service closes its phone-adapter link: the calls it completes end quietly.
    bool m_closing = false;

    static HuAdapterServiceVexo55* m_instance;
};

// Completion of a phone-adapter call: a transport error ends the program, except for the calls that
// the service's own deactivation completes; after destruction replies are dropped.
template <class R>
tarn::armi::Completion<R> HuAdapterServiceVexo55::phoneReply(std::function<void(const R&)> handler) {
    std::weak_ptr<int> alive = m_alive;
    return [this, alive, handler = std::move(handler)](const R& result, const tarn::armi::ErrorCode& ec) {
        if (alive.expired()) {
            return;
        }
        if (ec && m_closing) {
            OSW_debugOut(0, "HuAdapterServiceVexo55::%s() i/o error: %s", "phoneReply", ec.message().c_str());
            return;
        }
        if (ec) {
            OSW_ERROR("i/o error: %s", ec.message().c_str());
            throw std::runtime_error(std::string("i/o error: ") + ec.message());
        }
        handler(result);
    };
}
