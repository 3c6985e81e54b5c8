// wickmor's link to the vehicle-side processor over the rpmsg character device, and its
// client of the head-unit adapter, modem, WLAN and configuration services.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "icc/src/RpmsgFrame.h"
#include "icc/src/RpmsgOutbox.h"
#include "proxies/ConfigurationProxy.h"
#include "proxies/HuAdapterProxy.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/WlanConfProxy.h"
#include "tarn/armi/EventTraits.h"
#include "tarn/armi/Flavour.h"

class ExternalSupervisorService;

namespace icc {

// What the outgoing status messages carry; written by the diagnostic service.
struct LinkStatus {
    uint8_t huSignalLevel = 255;
    uint8_t phoneSignalLevel = 255;
    int8_t wlanSignalLevel = -127;  // 0x81: no signal
    bool simInserted = false;
    bool huConnected = false;
    bool wlanConnected = false;
    uint32_t wlanRate = 0;
    bool bthInCradle = false;
    bool bthConnected = false;
    bool bthPaired = false;
    std::array<uint8_t, 6> bthAddress{};
    uint8_t signalRssi = 255;
    uint8_t signalBars = 255;
    std::array<uint8_t, 20> operatorName{};
    uint16_t mcc = 0;
    uint16_t mnc = 0;
    uint16_t lac = 0;
    uint32_t cellId = 0;
    uint8_t serviceStatus = 0;
    bool isRoaming = false;
    uint8_t connectionType = 0;
};

class RpmsgProxy : public tarn::armi::Proxy<HuAdapterInterface, 1u>::ServiceListener {
public:
    using HuEvent = tarn::armi::detail::EventTraits<HuAdapterInterface>::Listened;
    enum ProviderType { HomeProvider = 0, Operator = 1 };

    // Records itself in the external supervisor service; opens nothing.
    RpmsgProxy(tarn::armi::IoService& io, ExternalSupervisorService& externalSupervisor);
    ~RpmsgProxy() override;
    RpmsgProxy(const RpmsgProxy&) = delete;
    RpmsgProxy& operator=(const RpmsgProxy&) = delete;

    // Activation: opens the device (a system path), connects the peers, sends the start-up
    // messages and starts receiving. False when a peer service cannot be reached.
    bool initialize(const std::string& devicePath, bool wlanEnabled);

    // Sends one reply: written at once where the device takes it, else queued. False when it was
    // dropped: the device was never opened (the seq is used up all the same) or the queue is full.
    bool sendResponse(uint16_t id, uint16_t rSeq, uint16_t rStatus, const std::vector<uint8_t>& payload = {});
    // After the event loop: writes what is queued, reopening the device where needed, for at most
    // the limit. False when something was left unsent.
    bool flushOutgoing(std::chrono::milliseconds limit);

    // Whether the head-unit adapter is connected; one connection attempt when it is not.
    bool isHuProxyOpen();

    void onServiceEvent(const HuEvent& event) override;

    LinkStatus& status() { return m_status; }
    bool shutdownRequested() const { return m_shutdownRequested; }

    // Outgoing messages.
    bool notifyAlive();
    // Falls back to a restart of the board when the device was never opened; then throws. On a
    // link that is down it waits in the queue until the device is open again.
    bool sendResetRequest(const std::string& reason);
    bool confirmSystemShutdown();
    bool sendHuPairingPassCode(uint32_t code);
    bool sendBthStatus();
    bool setProviderName(ProviderType type, const std::string& name);
    bool sendNetworkSignalInformation();
    bool sendIpAddressesInformation(int flag, const std::string& ipv4, const std::string& ipv6);
    bool sendSignalStrength();
    bool sendTelSGStatus();
    bool sendStatusCtrlLineBTH(bool state);
    bool controlAntennaSwitch(bool state);
    bool sendAppVersionInfo();
    bool sendBthPairingStatus(uint8_t status);

    // Dispatches one received message (the receive loop's step, also used by tests).
    void handleMessage(const RpmsgFrame& frame);

private:
    struct Request {
        uint16_t id;
        uint16_t seq;
    };
    struct WlanSettings {
        WlanConfInterface::Encryption encryption = WlanConfInterface::WPA2;
        std::string encryptionText;
        std::string ssid;
        std::string key;
        std::string mac;
    };
    struct WlanRequest {
        Request request;
        WlanSettings settings;
    };
    using Handler = void (RpmsgProxy::*)(const RpmsgFrame&);
    static Handler handlerOf(uint16_t id);
    enum class WriteStep { Idle, Blocked, Failed };

    bool sendFrame(uint16_t id, uint16_t rSeq, uint16_t rStatus, const std::vector<uint8_t>& payload,
                   RpmsgOutbox::Kind kind);
    // A state message with rSeq and rStatus 0.
    bool sendState(uint16_t id, const std::vector<uint8_t>& payload = {});
    // Opens the device without blocking; -1 on failure (errno set).
    int openDevice() const;
    // Writes queued frames until the device takes no more.
    WriteStep writeQueued();
    // The event loop's writer: writes what the device takes and waits for room for the rest.
    void flushQueue();
    // The time limit for the device to take the waiting frame.
    void armLinkTimer();
    void disarmLinkTimer();
    // The link counts as down: the device is closed and opened again shortly. deviceGone: its
    // other end has gone, and with it what was written to it and not yet read.
    void linkDown(bool deviceGone);
    void reopen();
    void closeDevice();
    // Takes the opened device; a frame begun on a former one goes again whole.
    void attachDevice(int fd);

    void receiveMessage();
    void onReceived(uint64_t generation, const tarn::armi::ErrorCode& ec, size_t bytes);
    void armFrameTimer();
    void reply(Request request, uint16_t status, const std::vector<uint8_t>& payload = {});
    // Checks before a head-unit call: connected, and no call of the method waiting;
    // otherwise answers 2 and returns false.
    bool huReady(const RpmsgFrame& frame, const char* method);
    void logIoError(const tarn::armi::ErrorCode& ec);

    // Incoming messages.
    void onShutdownRequest(const RpmsgFrame& frame);
    void onHuPairing(const RpmsgFrame& frame);
    void onChargingState(const RpmsgFrame& frame);
    void onBthIdentification(const RpmsgFrame& frame);
    void onNumberOfPairedDevices(const RpmsgFrame& frame);
    void onVisibleNetworks(const RpmsgFrame& frame);
    void onPairedDeviceInformation(const RpmsgFrame& frame);
    void onDeleteHuPairing(const RpmsgFrame& frame);
    void onDeletePhonePairings(const RpmsgFrame& frame);
    void onAudioTest(const RpmsgFrame& frame);
    void onLogWriteTrigger(const RpmsgFrame& frame);
    void onKeypadTest(const RpmsgFrame& frame);
    void onIlluminationTest(const RpmsgFrame& frame);
    void onStopAllTests(const RpmsgFrame& frame);
    void onIlluminationData(const RpmsgFrame& frame);
    void onRadioFigures(const RpmsgFrame& frame);
    void onAudioTestActive(const RpmsgFrame& frame);
    void onBthPresence(const RpmsgFrame& frame);
    void onUserDataReset(const RpmsgFrame& frame);
    void onWlanSettings(const RpmsgFrame& frame);
    void onVariantCoding(const RpmsgFrame& frame);
    void onCurrentTime(const RpmsgFrame& frame);
    void deletePairing(const RpmsgFrame& frame, bool& busy, bool hu);

    // Settings.
    void startWlanSettings(const WlanRequest& next);
    // Answers the settings being applied and starts those that wait.
    void finishWlanSettings(uint16_t status);
    void setupWlanParameters();
    void setupWlanIpAddress();
    void storeWlanConfiguration();
    // Stores the coding; stored gets the store's answer. Throws CallQueueFull when the
    // configuration service's call queue is full.
    void setupVariantCoding(const std::vector<uint8_t>& coding, tarn::armi::Completion<> stored);

    tarn::armi::IoService& m_io;
    ExternalSupervisorService& m_externalSupervisor;
    std::string m_devicePath;
    std::unique_ptr<tarn::armi::net::posix::stream_descriptor> m_devRpmsg;
    bool m_linkUsable = false;      // the device opened at activation: a lost link is reopened
    uint64_t m_linkGeneration = 0;  // counts the device's openings; older completions are stale
    std::array<uint8_t, 4096> m_rxBuffer{};
    RpmsgFrameReader m_reader;
    uint64_t m_framesReceived = 0;
    tarn::armi::net::steady_timer m_frameTimer;
    tarn::armi::net::steady_timer m_reopenTimer;
    tarn::armi::net::steady_timer m_linkTimer;
    bool m_frameTimerArmed = false;
    bool m_linkTimerArmed = false;
    bool m_waitingWritable = false;
    bool m_writeProgress = false;  // bytes left since the link timer was armed
    uint64_t m_linkTimerGeneration = 0;
    bool m_reopenFailureLogged = false;
    bool m_deviceGone = false;  // a frame begun there goes again whole on the next device
    uint64_t m_deviceId = 0;
    RpmsgOutbox m_outbox;
    uint16_t m_sendSeq = 0;
    bool m_closing = false;

    std::shared_ptr<HuAdapterProxy> m_huProxy;
    std::shared_ptr<NadAdapterProxy> m_nadProxy;
    std::shared_ptr<WlanConfProxy> m_wlanProxy;
    std::shared_ptr<ConfigurationProxy> m_configProxy;

    LinkStatus m_status;

    bool m_deletePhonePairingsBusy = false;
    bool m_deleteHuPairingBusy = false;
    bool m_networkListBusy = false;
    bool m_keypadTestBusy = false;
    bool m_shutdownRequested = false;
    uint16_t m_shutdownSeq = 0;

    WlanConfInterface::Mode m_wlanMode = WlanConfInterface::Station;
    WlanConfInterface::Encryption m_wlanEncryption = WlanConfInterface::WPA2;
    std::string m_wlanEncryptionText;
    std::string m_wlanSsid;
    std::string m_wlanKey;
    std::string m_wlanMac;
    const std::string m_wlanIpAddress = "192.168.220.10";
    const std::string m_wlanNetmask = "255.255.255.0";
    bool m_wlanApplying = false;  // settings on their way; answered when they are applied
    Request m_wlanRequest{0, 0};
    std::optional<WlanRequest> m_wlanNext;  // the newest settings that wait for those

    std::vector<uint8_t> m_variantCoding;  // bytes 0 to 14 of the last message 28
    bool m_canLogTriggerEnabled = false;
};

}  // namespace icc
