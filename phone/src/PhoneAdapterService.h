// dovrel's phone adapter service: the phone-side adapter itself, serving PhoneAdapterInterface.
// Calls run on the event loop; the adapter's connection, pairing and inquiry events are
// broadcast to every client; accessibility changes run on a worker thread.
#pragma once

#include <string>
#include <thread>

#include "phone/src/BtAdapter.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/PhoneAdapterServiceBase.h"

class PhoneAdapterService : public ph::BtAdapter, public PhoneAdapterServiceBase {
public:
    // The PIN kept for legacy pairing with auto-confirmation.
    static constexpr const char* kAutoPin = "6024";
    // Filter of the paired phones whose SIM id is cleared.
    static constexpr unsigned kPhoneCod = 0x400200;
    // The kit's PIN field.
    static constexpr std::size_t kMaxPinLength = 16;

    PhoneAdapterService(tarn::armi::Acceptor& acceptor, asio::io_service& io, const std::string& dbLocation,
                        DiagnosticProxy& diagnostic);
    ~PhoneAdapterService() override;
    PhoneAdapterService(const PhoneAdapterService&) = delete;
    PhoneAdapterService& operator=(const PhoneAdapterService&) = delete;

    // The adapter singleton as this class; std::bad_cast for another class.
    static PhoneAdapterService& get();

    // The local overload used at activation; non-zero when the name was set.
    int setLocalDeviceName(const std::string& name);
    // True while the accessibility worker runs or waits to be joined.
    bool isBusy() const { return m_accessibilityWorker.joinable(); }
    // Waits for the accessibility worker to end (the stack's answer times bound it). Its answer,
    // when not delivered yet, stays on the event loop.
    void finishAccessibilityChange();

    void emit(const util::Event& event) override;
    void onEvent(const util::Event& event) override;

    void getLocalDeviceAddress(Completion<bt::BtAddress> done) override;
    void getLocalDeviceName(Completion<std::string> done) override;
    void setLocalDeviceName(const std::string& name, Completion<bool> done) override;
    void setDeviceAccessibility(bt::AccessibilityMode mode, Completion<BtStatus> done) override;
    void getDeviceAccessibility(Completion<bt::AccessibilityMode> done) override;
    void switchDeviceRadio(bool on, Completion<BtStatus> done) override;
    void isDeviceRadioOn(Completion<bool> done) override;
    void startInquiry(unsigned int codFilter, Completion<BtStatus> done) override;
    void cancelInquiry(Completion<BtStatus> done) override;
    void connectDevice(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void disconnectDevice(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void forceDeviceDisconnecton(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void searchServices(const bt::BtAddress& address, const std::vector<bt::SdpServiceClass>& services,
                        Completion<ServicesResult> done) override;
    void confirmPairing(const bt::BtAddress& address, bt::AuthenticationType type, bool accept,
                        const std::string& passkey, Completion<BtStatus> done) override;
    void cancelPairing(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void unpairDevice(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void getRemoteDevices(bt::RemoteDeviceMask mask, Completion<DevicesResult> done) override;
    void removeAllPairedDevices(Completion<BtStatus> done) override;
    void enablePairingAutoConfirmation(bool enable, Completion<BtStatus> done) override;
    void setDeviceSetting(const std::string& address, rdp::DeviceSetting setting, int value,
                          Completion<util::Status> done) override;
    void getDeviceSetting(const std::string& address, rdp::DeviceSetting setting,
                          Completion<SettingResult> done) override;
    void resetDevicesSettings(Completion<bool> done) override;
    void getDeviceSettings(const std::string& address, Completion<SettingsResult> done) override;
    void setDeviceLinkedSimId(const std::string& address, const std::string& simId,
                              Completion<util::Status> done) override;
    void getPairedDevicesQuantity(Completion<unsigned short> done) override;
    void getRssiAndLinkQuality(const bt::BtAddress& address, Completion<RssiResult> done) override;
    void findPhoneLinkedWithSimId(const std::string& simId, Completion<bt::BtAddress> done) override;
    void disableSniff(bool disable, const bt::BtAddress& address, Completion<BtStatus> done) override;

protected:
    void onConnected(tarn::armi::Transport& transport) override;
    void onConnectionError(tarn::armi::Transport& transport, const tarn::armi::ErrorCode& ec) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

private:
    // Worker thread: sets the mode and posts the answer.
    void setAccessibilityTask(bt::AccessibilityMode mode, Completion<BtStatus> done);
    void answerSearch(const ServicesResult& result);
    // Applies the flush rule to the status of a change.
    ::BtStatus flushAfter(::BtStatus change);

    DiagnosticProxy& m_diagnostic;
    std::thread m_accessibilityWorker;
    Completion<ServicesResult> m_pendingSearch;
    bt::BtAddress m_searchAddress;
    bool m_autoConfirmation = false;
    unsigned m_inquiryCod = kPhoneCod;
};
