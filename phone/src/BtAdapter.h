// The phone-side Bluetooth adapter: the phone device database, the connection manager's data
// link toward one phone, the devices of the last inquiry and the rule that a phone whose link
// key fails is forgotten.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "bt/BtAdapterBase.h"
#include "bt/BtTypes.h"
#include "bt/RemoteDevice.h"
#include "phone/src/BtInquiry.h"
#include "phone/src/BtSdp.h"
#include "phone/src/PhoneDeviceDb.h"

namespace ph {

class BtAdapter : public bt::BtAdapterBase {
public:
    // Kit error codes of a data-link confirmation that make the phone forgotten.
    static constexpr uint8_t kAuthenticateFailure = 5;
    static constexpr uint8_t kMissingKey = 6;
    // HCI reason "remote user terminated connection".
    static constexpr uint8_t kUserTerminated = 19;

    // The devices found by the last inquiry; written on the event loop, read on both threads.
    class InqDevices {
    public:
        bool getDevice(const bt::BtAddress& address, bt::RemoteDevice& device) const;
        void addDevice(const bt::BtAddress& address, unsigned int cod, const std::string& name);
        void clear();
        std::vector<bt::RemoteDevice> all() const;

    private:
        mutable std::mutex m_mutex;
        std::vector<bt::RemoteDevice> m_devices;
    };

    BtAdapter(asio::io_service& io, const std::string& dbLocation);
    ~BtAdapter() override;
    BtAdapter(const BtAdapter&) = delete;
    BtAdapter& operator=(const BtAdapter&) = delete;

    static BtAdapter& get();

    bool activate(bt::AccessibilityMode mode, unsigned int classOfDevice) override;
    bool deactivate() override;
    bool isActive() const { return m_blueSdkActive; }

    BtStatus createCmgrLink(const bt::BtAddress& address);
    BtStatus disconnectAclLink();
    void legacyPairingRequested();
    BtStatus startInquiry(BtInquiry::BtCod filter);
    BtStatus cancelInquiry();
    BtStatus getRemoteName(const bt::BtAddress& address);
    BtStatus searchServices(const bt::BtAddress& address, const std::vector<bt::SdpServiceClass>& services);
    // Write Link Policy Settings for the device's link; a policy without sniff leaves sniff mode first.
    BtStatus setActiveLinkPolicy(uint16_t policy, const bt::BtAddress& address);

    void onGlobalEvent(const ::BtEvent* event) override;
    void onEvent(const util::Event& event) override;

    PhoneDeviceDb& database() { return m_db; }
    asio::io_service& ioService() { return m_ioService; }
    InqDevices& inquiryDevices() { return m_inqDevices; }

protected:
    // Runs on the kit's thread.
    void onCmgrEvent(CmgrHandler* handler, CmgrEvent event, BtStatus status);

private:
    // Throws when an adapter exists already, before any member is built.
    static const std::string& firstInstance(const std::string& dbLocation);
    static void staticCmgrCallback(CmgrHandler* handler, CmgrEvent event, BtStatus status);
    static void staticLinkPolicyComplete(const ::BtEvent* event);
    // Kit thread: class of device and name of an inquired device into the database.
    void storeInquiredDevice(const BtRemoteDevice* remDev, bool inRange);
    void postFlush();
    void emitConnection(int id, const bt::BtAddress& address, BtStatus status, uint8_t errCode,
                        bt::BtProfile profile);
    // Kit thread: a phone's ACL went down; reported unless the data link's loss reported it.
    void onLinkDisconnect(const ::BtEvent* event);

    PhoneDeviceDb m_db;
    BtInquiry m_inquiry;
    CmgrHandler m_cmgrHandler{};
    BtSdp m_sdp;
    bool m_cmgrRegistered = false;
    // Set and read on the kit's thread and the loop.
    std::atomic<bool> m_legacyPairingRequested{false};
    InqDevices m_inqDevices;
    // Kit thread: phones whose ACL loss the data link reported and the link event has not yet.
    std::vector<bt::BtAddress> m_lossReported;
};

}  // namespace ph
