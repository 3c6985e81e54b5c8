// The local Bluetooth adapter over the stack kit: start-up, security, accessibility, pairing
// requests, RSSI and link quality, known devices; stack events are moved to the event loop.
#pragma once

#include <asio/io_service.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "bluesdk/btkit.h"
#include "bt/BtAddress.h"
#include "bt/BtTypes.h"
#include "bt/RemoteDevice.h"
#include "util/event/EventEmitter.h"
#include "util/event/EventGroup.h"

namespace bt {

class BtAdapterBase : public util::EventEmitter, private util::EventEmitter::EventListener {
public:
    using RssiCompletion = std::function<void(unsigned long, signed char)>;
    using QualityCompletion = std::function<void(unsigned long, unsigned char)>;

    explicit BtAdapterBase(asio::io_service& io);
    ~BtAdapterBase() override;

    virtual bool activate(AccessibilityMode mode, unsigned int classOfDevice);
    virtual bool deactivate();
    void onEvent(const util::Event& event) override;
    virtual void onGlobalEvent(const ::BtEvent* event);

    bool initializeBlueSdk();
    bool setSecurityMode(uint8_t mode);
    bool setAccessibleMode(AccessibilityMode mode);
    AccessibilityMode getAccessibilityMode() const { return m_accessibilityMode; }
    unsigned getChipsetFirmwareVersion() const { return 0; }
    bool getLocalBdAddr(BtAddress& address);
    bool getLocalDeviceName(std::string& name) const;
    bool setLocalDeviceName(const std::string& name);
    BtStatus enterPin(const BtAddress& address, const std::string& pin);
    BtStatus userConfirm(const BtAddress& address, bool accept);
    bool isDeviceConnected(const BtAddress& address);
    BtStatus forceDisconnectDevice(const BtAddress& address, uint8_t reason);
    bool isLinkInUse(const BD_ADDR& address);
    BtStatus askForRssi(const BtAddress& address, RssiCompletion completion);
    BtStatus askForLinkQuality(const BtAddress& address, QualityCompletion completion);
    BtStatus getKnownDevices(RemoteDeviceMask mask, unsigned int classOfDevice,
                             std::vector<RemoteDevice>& devices);
    BtStatus controlSSP(bool enable);
    BtStatus controlSetupSecureConnection(bool enable);

    // Value reported when a read command completes with an error status.
    static constexpr signed char missingRssi = -128;
    static constexpr unsigned char missingLinkQuality = 0;

protected:
    // This adapter as the listener of in-process emitters.
    util::EventEmitter::EventListener* asListener() { return this; }
    static void staticOnGlobalEvent(const ::BtEvent* event);
    static void staticHciApplicationCallback(const ::BtEvent* event);
    // Stack thread: hands a PIN or numeric-comparison request of a known device to the loop, where
    // the adapter's emit decides it.
    void passPairingRequest(const ::BtEvent* event);

    bool m_blueSdkActive = false;
    BtHandler m_globalHandler{};
    BtHandler m_pairingHandler{};
    util::EventGroup m_initEventGroup;
    util::EventGroup m_accessibilityEventGroup;
    util::EventGroup m_securityEventGroup;
    std::string m_localDeviceName = "TelSG";
    // Set on dovrel's accessibility worker, read on the stack thread and the loop.
    std::atomic<AccessibilityMode> m_accessibilityMode{static_cast<AccessibilityMode>(0)};
    asio::io_service& m_ioService;
    asio::steady_timer m_bondTimer;

    static BtAdapterBase* m_instance;

private:
    void onBtEventPinRequest(const ::BtEvent* event);
    void onBtEventConfirmNumericReq(const ::BtEvent* event);
    void onBtBondRequest(const ::BtEvent* event);
    void handleHciCommandComplete(const ::BtEvent* event);
    void onHciFatalError(const ::BtEvent* event);
    BtStatus sendHciValue(uint16_t opcode, bool value);
    bool setAccessibleValue(uint8_t value, bool connected);

    // A radio-figure read: answered by its command's completion, or with an error at its time limit.
    using ValueCompletion = std::function<void(unsigned long, uint8_t)>;
    struct PendingRead {
        explicit PendingRead(asio::io_service& io) : timer(io) {}
        ValueCompletion done;
        unsigned id = 0;  // of the command that answers it
        asio::steady_timer timer;
    };
    BtStatus askForValue(PendingRead& read, uint16_t opcode, const BtAddress& address, ValueCompletion done,
                         const char* name);
    // Loop thread; id 0 ends the read whatever command it waits for.
    void finishRead(PendingRead& read, unsigned id, unsigned long status, uint8_t value);
    PendingRead& readOf(uint16_t opcode);

    PendingRead m_rssiRead{m_ioService};
    PendingRead m_qualityRead{m_ioService};
    unsigned m_lastReadId = 0;
};

}  // namespace bt
