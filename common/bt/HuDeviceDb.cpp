/*
 * Looks up and changes device records by Bluetooth address on top of the generic device database.
 * The public lookups lock m_mutex, check m_open and then search through find(), which takes no
 * lock of its own. Results leave as copies, and a changed type is noted in m_modified. An object
 * must exist before get() is called.
 */
#include "bt/HuDeviceDb.h"

#include <algorithm>

HuDeviceDb* HuDeviceDb::m_instance = nullptr;

HuDeviceDb::HuDeviceDb(asio::io_service& io, const std::string& location)
    : bt::DeviceDatabase(io, m_devices, Container::largestFile) {
    setDbLocation(location);
    m_instance = this;
}

HuDeviceDb& HuDeviceDb::get() {
    OSW_ASSERT(m_instance != nullptr);
    return *m_instance;
}

// The caller must hold m_mutex. The result points into the container itself, so it must not be
// used once the lock is released.
HuDeviceDb::Device* HuDeviceDb::find(const BD_ADDR& address) {
    auto& all = m_devices.devices();
    auto it = std::find_if(all.begin(), all.end(), [&](const Device& d) {
        return std::memcmp(d.record().bdAddr.addr, address.addr, 6) == 0;
    });
    return it == all.end() ? nullptr : &*it;
}

unsigned short HuDeviceDb::getDevices(std::vector<Device>& devices) {
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned short count = 0;
    // While the database is closed the caller's vector is left as it was, so go by the returned
    // count of 0.
    if (m_open) {
        devices = m_devices.devices();
        count = m_devices.size();
    }
    OSW_debugOut(1, "HuDeviceDb::%s() [%d]", __func__, count);
    return count;
}

BtStatus HuDeviceDb::getDevice(const BD_ADDR& address, Device& device) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* found = m_open ? find(address) : nullptr;
    if (found) {
        device = *found;
    }
    BtStatus result = found ? BT_STATUS_SUCCESS : BT_STATUS_DEVICE_NOT_FOUND;
    OSW_debugOut(1, "HuDeviceDb::%s() [%s] addr[%s]", __func__, bt::btStatusToString(result),
                 bt::BtAddress(address).toString().c_str());
    return result;
}

BtStatus HuDeviceDb::setRemoteDeviceType(const BD_ADDR& address, bt::RemoteDeviceType type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* found = m_open ? find(address) : nullptr;
    // Setting the type a device already has still succeeds but leaves m_modified alone.
    if (found && found->type() != type) {
        found->setType(type);
        m_modified = true;
    }
    BtStatus result = found ? BT_STATUS_SUCCESS : BT_STATUS_DEVICE_NOT_FOUND;
    OSW_debugOut(1, "HuDeviceDb::%s() [%s] addr[%s] type[%s]", __func__, bt::btStatusToString(result),
                 bt::BtAddress(address).toString().c_str(), bt::toString(type));
    return result;
}

BtStatus HuDeviceDb::getRemoteDeviceType(const BD_ADDR& address, bt::RemoteDeviceType& type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* found = m_open ? find(address) : nullptr;
    if (found) {
        type = found->type();
    }
    // When no record matches, type keeps the caller's value and only the log line shows undefined.
    BtStatus result = found ? BT_STATUS_SUCCESS : BT_STATUS_DEVICE_NOT_FOUND;
    OSW_debugOut(1, "HuDeviceDb::%s() [%s] addr[%s] type[%s]", __func__, bt::btStatusToString(result),
                 bt::BtAddress(address).toString().c_str(),
                 bt::toString(found ? found->type() : bt::RemoteDeviceType::undefined));
    return result;
}
