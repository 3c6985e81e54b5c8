// The head-unit side's Bluetooth adapter and its pairing policy: head units pair inside a
// 20 s window opened through the head-unit service, the handset inside a 10 s window opened
// by its cradle; handset state goes to the diagnostic service.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bt/BtAdapterBase.h"
#include "bt/BtAddress.h"
#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "bt/HuDeviceDb.h"
#include "hu/src/HandsetProxy.h"
#include "proxies/DiagnosticProxy.h"

namespace hu {

// Listener is a private base, so outside code cannot treat the adapter as a handset listener; that
// conversion is open only to the class's own members.
class BtAdapter : public bt::BtAdapterBase, private HandsetProxy::Listener {
public:
    using DisconnectCompletion = std::function<void(bool)>;
    using BthDisconnectHandler = std::function<unsigned long()>;

    static constexpr unsigned int classOfDevice = 0x500200;
    static constexpr unsigned short huPairingSeconds = 20;
    static constexpr unsigned short bthPairingSeconds = 10;
    static constexpr const char* defaultHandsetPin = "8147";

    BtAdapter(const std::string& dbLocation, HandsetProxy& handset, DiagnosticProxy& diagnostic,
              asio::io_service& io);
    ~BtAdapter() override;

    static BtAdapter& get();

    bool activateModule(bt::AccessibilityMode mode, unsigned int cod, bool fondTelefonie,
                        bool automaticPairing);
    bool onHuPairingRequest();
    bool onBthPairingRequest() override;
    // Only registers for the outcome. On BT_STATUS_PENDING the service's pairing methods start the
    // disconnection themselves and answer their caller from the completion; on other statuses they
    // answer at once and expect no completion.
    BtStatus waitForHuDisconnection(DisconnectCompletion completion);
    bool isHuConnected();
    bool isBthConnected(bt::BtAddress& address);
    bool removeHuDevice();
    bool removeBthDevice();
    void startPairingTimer(unsigned short seconds);
    void cancelPairingTimer();
    bool isPairingTimerActive() const;
    void startHuDiscTimer();
    void cancelHuDiscTimer();
    bool isHuDiscTimerActive() const;
    void updateBthConnectionStatus(bool connected);
    void emit(const util::Event& event) override;
    void onEvent(const util::Event& event) override;
    void onGlobalEvent(const ::BtEvent* event) override;

    // The handset's legacy PIN (a setting; never logged).
    void setHandsetPin(const std::string& pin) { m_handsetPin = pin; }
    void setBthDisconnectHandler(BthDisconnectHandler handler) {
        m_bthDisconnectHandler = std::move(handler);
    }
    bt::RemoteDeviceType pairingDevice() const { return m_pairingDevice; }
    // Hands out the adapter's own database, not a copy: removeHuPairing() in the service deletes
    // devices through it. The reference is valid only as long as the adapter.
    HuDeviceDb& deviceDb() { return m_huDeviceDb; }

private:
    // The handler, run only while this adapter lives (timers and posts may outlast it).
    template <class F>
    auto guarded(F f) {
        // The wrapper holds a weak reference, so it never prolongs the adapter's life. The lambda
        // is not mutable, so f must be callable as const. expired() takes no lock on the lifetime,
        // so handlers and the destructor must run on the same thread.
        return [alive = std::weak_ptr<int>(m_lifetime), f](auto&&... args) {
            if (!alive.expired()) {
                f(std::forward<decltype(args)>(args)...);
            }
        };
    }
    bool removeDevicesOfType(bt::RemoteDeviceType type, bool logEach);
    void openBthWindowAndSendAddress();
    void sendLocalAddressToHandset();
    void reportBthPaired(const bt::BtAddress& address);
    void onLinkDisconnect(const bt::BtAddress& address, uint8_t reason);
    void onPairingComplete(const bt::BtAddress& address, uint8_t errCode);
    void onPairingFailed(const bt::BtAddress& address, uint8_t errCode);
    void reportBthPairingFailed();
    // asio also runs a wait handler when the wait is cancelled or the timer gets a new expiry,
    // then with operation_aborted, so ec must be told apart from a real expiry.
    void onPairingTimer(const asio::error_code& ec);
    void onHuDiscTimer(const asio::error_code& ec);
    void onHuForceDiscTimer(const asio::error_code& ec);
    void finishHuDisconnection(bool disconnected);
    void decidePairing(bt::PairingReqEvent& request);
    void onHeadsetConnectionEvent(const bt::ConnectionEvent& event);

    HuDeviceDb m_huDeviceDb;
    // This and the next two members are plain references: their objects must outlive the adapter.
    HandsetProxy& m_handsetProxy;
    DiagnosticProxy& m_diagnostic;
    asio::io_service& m_io;
    bt::RemoteDeviceType m_pairingDevice = bt::RemoteDeviceType::undefined;
    asio::steady_timer m_pairingTimer;
    bool m_bthFailureReported = false;  // the current handset attempt's failure was sent
    bt::BtAddress m_bthAttempt;         // the device last answered as the handset
    asio::steady_timer m_huDiscTimer;
    bt::BtAddress m_huDiscAddress;
    DisconnectCompletion m_huDiscCallback;
    bool m_bthPairingAllowed = false;
    // Empty until setBthDisconnectHandler() is called; calling an empty std::function throws
    // std::bad_function_call.
    BthDisconnectHandler m_bthDisconnectHandler;
    bool m_bthPairingAfterDisconnect = false;
    std::string m_handsetPin = defaultHandsetPin;
    // Only the reference count matters, not the value. As the last member it is destroyed first,
    // so guarded handlers see it expired before the timers go.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};

}  // namespace hu
