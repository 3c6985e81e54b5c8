#include "phone/src/BtAdapter.h"

#include <algorithm>
#include <stdexcept>

#include "bt/BtEvents.h"
#include "debug/OSW_debug.h"

namespace ph {

bool BtAdapter::InqDevices::getDevice(const bt::BtAddress& address, bt::RemoteDevice& device) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_devices.begin(), m_devices.end(),
                           [&](const bt::RemoteDevice& d) { return d.address == address; });
    if (it == m_devices.end()) {
        return false;
    }
    device = *it;
    OSW_debugOut(1, "ph::BtAdapter::%s() btaddr[%s] name[%s] cod[0x%x]", __func__, address.toString().c_str(),
                 it->name.c_str(), it->cod);
    return true;
}

void BtAdapter::InqDevices::addDevice(const bt::BtAddress& address, unsigned int cod,
                                      const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_devices.begin(), m_devices.end(),
                           [&](const bt::RemoteDevice& d) { return d.address == address; });
    if (it == m_devices.end()) {
        m_devices.emplace_back(address, name, cod);
    } else {
        it->name = name;
        it->cod = cod;
    }
}

void BtAdapter::InqDevices::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.clear();
}

std::vector<bt::RemoteDevice> BtAdapter::InqDevices::all() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices;
}

const std::string& BtAdapter::firstInstance(const std::string& dbLocation) {
    if (m_instance != nullptr) {
        throw std::logic_error("BtAdapter is already instantiated");
    }
    return dbLocation;
}

BtAdapter::BtAdapter(asio::io_service& io, const std::string& dbLocation)
    : bt::BtAdapterBase(io), m_db(io, firstInstance(dbLocation)) {
    OSW_debugOut(1, "ph::BtAdapter::%s() ", "BtAdapter");
    m_instance = this;
    m_localDeviceName = "QX Telephone";
    m_db.setDbFilePrefix("btdb_ph_");
}

BtAdapter::~BtAdapter() {
    if (m_blueSdkActive) {
        OSW_ASSERT(deactivate());
    }
}

BtAdapter& BtAdapter::get() {
    OSW_ASSERT(m_instance != nullptr);
    return static_cast<BtAdapter&>(*m_instance);
}

bool BtAdapter::activate(bt::AccessibilityMode mode, unsigned int classOfDevice) {
    bool result = bt::BtAdapterBase::activate(mode, classOfDevice);
    if (result && !m_cmgrRegistered) {
        BtStatus status = CMGR_RegisterHandler(&m_cmgrHandler, &BtAdapter::staticCmgrCallback);
        OSW_ASSERT(BT_STATUS_SUCCESS == status);
        m_cmgrRegistered = true;
    }
    OSW_debugOut(1, "ph::BtAdapter::%s() [%d]", __func__, result);
    return result;
}

bool BtAdapter::deactivate() {
    if (!m_blueSdkActive) {
        OSW_debugOut(1, "ph::BtAdapter::%s() [0]", __func__);
        return false;
    }
    BtStatus link = disconnectAclLink();
    OSW_debugOut(1, "ph::BtAdapter::%s() [%s]", __func__, bt::btStatusToString(link));
    if (!bt::BtAdapterBase::deactivate()) {
        OSW_debugOut(1, "ph::BtAdapter::%s() [0]", __func__);
        return false;
    }
    if (m_cmgrRegistered) {
        BtStatus status = CMGR_DeregisterHandler(&m_cmgrHandler);
        OSW_ASSERT(status == BT_STATUS_SUCCESS || status == BT_STATUS_NOT_FOUND);
        m_cmgrHandler = CmgrHandler{};
        m_cmgrRegistered = false;
    }
    OSW_debugOut(1, "ph::BtAdapter::%s() [1]", __func__);
    return true;
}

BtStatus BtAdapter::createCmgrLink(const bt::BtAddress& address) {
    if (!m_blueSdkActive) {
        return BT_STATUS_FAILED;
    }
    m_legacyPairingRequested = false;
    if (CMGR_IsLinkUp(&m_cmgrHandler)) {
        OSW_debugOut(1, "ph::BtAdapter::%s() CMGR(ACL) handler link is already up", __func__);
        return BT_STATUS_FAILED;
    }
    CMGR_ClearSniffTimer(&m_cmgrHandler);
    BD_ADDR a = address.toBdAddr();
    BtStatus status = CMGR_CreateDataLink(&m_cmgrHandler, &a);
    OSW_debugOut(1, "ph::BtAdapter::%s() CMGR_CreateDataLink[%s]", __func__, bt::btStatusToString(status));
    return status;
}

BtStatus BtAdapter::disconnectAclLink() {
    if (!m_blueSdkActive) {
        return BT_STATUS_FAILED;
    }
    bool up = CMGR_IsLinkUp(&m_cmgrHandler);
    BtStatus status = CMGR_RemoveDataLink(&m_cmgrHandler);
    OSW_debugOut(1, "ph::BtAdapter::%s() link up[%d] [%s]", __func__, up, bt::btStatusToString(status));
    return status;
}

void BtAdapter::legacyPairingRequested() {
    m_legacyPairingRequested = true;
    OSW_debugOut(1, "ph::BtAdapter::%s() legacy pairing requested", __func__);
}

void BtAdapter::staticCmgrCallback(CmgrHandler* handler, CmgrEvent event, BtStatus status) {
    OSW_ASSERT(nullptr != m_instance);
    static_cast<BtAdapter*>(m_instance)->onCmgrEvent(handler, event, status);
}

void BtAdapter::emitConnection(int id, const bt::BtAddress& address, BtStatus status, uint8_t errCode,
                               bt::BtProfile profile) {
    m_ioService.post([this, id, address, status, errCode, profile] {
        bt::ConnectionEvent event(static_cast<bt::ConnectionEvents::EventId>(id));
        auto& parcels = event.getParcels();
        parcels.add<bt::BtAddress>("btaddr") = address;
        parcels.add<unsigned long>("btstatus") = status;
        parcels.add<uint8_t>("errcode") = errCode;
        parcels.add<bt::BtProfile>("profile") = profile;
        parcels.add<bt::RemoteDeviceType>("devtype") = bt::RemoteDeviceType::mobile;
        emit(event);
    });
}

void BtAdapter::onCmgrEvent(CmgrHandler* handler, CmgrEvent event, BtStatus status) {
    OSW_debugOut(1, "ph::BtAdapter::%s() event[%d] status[%s]", __func__, static_cast<int>(event),
                 bt::btStatusToString(status));
    if (event == CMEVENT_DATA_LINK_DIS) {
        OSW_ASSERT(nullptr != handler && nullptr != handler->remDev);
        const bt::BtAddress address(handler->remDev->bdAddr);
        const uint8_t errCode = handler->errCode;
        OSW_debugOut(1, "ph::BtAdapter::%s() status[%s] errCode[%u]", __func__, bt::btStatusToString(status),
                     errCode);
        m_legacyPairingRequested = false;
        CMGR_RemoveDataLink(handler);
        if (isLinkInUse(address.toBdAddr())) {
            BtStatus forced = forceDisconnectDevice(address, kUserTerminated);
            OSW_ERROR("link still in use - break link off[%s] addr[%s]", bt::btStatusToString(forced),
                      address.toString().c_str());
        }
        emitConnection(bt::ConnectionEvents::Disconnected, address, status, errCode, bt::BtProfile::ACL);
    } else if (event == CMEVENT_DATA_LINK_CON_CNF) {
        OSW_ASSERT(nullptr != handler && nullptr != handler->remDev);
        const bt::BtAddress address(handler->remDev->bdAddr);
        const uint8_t errCode = handler->errCode;
        m_db.setInRange(address, true);
        if (errCode == kAuthenticateFailure || errCode == kMissingKey) {
            OSW_logBacktrace();
            if (isLinkInUse(address.toBdAddr())) {
                BtStatus forced = forceDisconnectDevice(address, kUserTerminated);
                OSW_debugOut(1, "ph::BtAdapter::%s() link in used - forceDisconnectDevice[%s] addr[%s]",
                             __func__, bt::btStatusToString(forced), address.toString().c_str());
            }
            // The handler lets go of the failed link before the device's entry goes.
            CMGR_RemoveDataLink(handler);
            BtStatus deleted = m_db.deleteDevice(address.toBdAddr(), true);
            OSW_ERROR("%s - (Workaround) deleteDevice[%s]",
                      errCode == kMissingKey ? "MISSING_KEY" : "AUTHENTICATE_FAILURE",
                      bt::btStatusToString(deleted));
        }
        if (errCode == kMissingKey && !m_legacyPairingRequested) {
            OSW_debugOut(1,
                         "ph::BtAdapter::%s() BEC_MISSING_KEY but pairing not requested - repeat connection",
                         __func__);
            m_ioService.post([this, address] { createCmgrLink(address); });
            return;
        }
        m_legacyPairingRequested = false;
        emitConnection(bt::ConnectionEvents::Connected, address, status, errCode, bt::BtProfile::CMGR);
    }
}

}  // namespace ph
