// The head-unit side's device database: at most 10 records, each with its remote-device type.
#pragma once

#include <vector>

#include "bt/DeviceDatabase.h"

class HuDeviceDb : public bt::DeviceDatabase {
public:
    using Device = HuDeviceDbDevice;
    using Container = bt::DbContainer<Device, 2, 10>;

    HuDeviceDb(asio::io_service& io, const std::string& location);

    // Asserts that an object has been constructed; it never creates one.
    static HuDeviceDb& get();

    // Copies the records out, so the caller can walk them without the lock.
    unsigned short getDevices(std::vector<Device>& devices);
    BtStatus getDevice(const BD_ADDR& address, Device& device);
    BtStatus setRemoteDeviceType(const BD_ADDR& address, bt::RemoteDeviceType type);
    BtStatus getRemoteDeviceType(const BD_ADDR& address, bt::RemoteDeviceType& type);

private:
    Device* find(const BD_ADDR& address);

    // Set by the constructor, so it refers to the object built last.
    static HuDeviceDb* m_instance;
    Container m_devices;
};
