// The phone side's device database: at most 14 paired phones with their settings.
#pragma once

#include <string>

#include "bt/BtAddress.h"
#include "bt/DeviceDatabase.h"

// One paired phone: the base record plus the settings kept for it. The byte layout lives in the
// .cpp file, and a new stored field needs a place in both serialize and deserialize.
class PhoneDeviceDbDevice : public bt::DbDevice {
public:
    // End of the last field: simId starts at byte 150 and takes 64. It must change together with
    // the offsets in the .cpp file.
    static constexpr std::size_t serializedSize = 214;
    // Size of a stored text including its closing zero, so 63 bytes of text at most; the strings
    // in memory may be longer.
    static constexpr std::size_t textField = 64;

    PhoneDeviceDbDevice() = default;
    // The virtual call in the constructor reaches this class's own deserialize, and the member
    // defaults below are set before it runs.
    explicit PhoneDeviceDbDevice(const uint8_t* buffer) { deserialize(buffer); }

    void serialize(uint8_t* buffer) const override;
    void deserialize(const uint8_t* buffer) override;
    std::string toString() const override;

    uint32_t cod = 0;
    std::string name;
    uint8_t ringtone = 1;
    // True for a new record, while resetDevicesSettings sets it to false.
    bool storePin = true;
    uint8_t sendVolume = 3;
    uint8_t receiveVolume = 3;
    bool useSapSetting = false;
    // Follows simId: setSimId turns it on for a non-empty id and off for an empty one.
    bool useAsContactSource = false;
    std::string simId;
    // State of the running process only, never written to the file.
    bool inRange = false;
};

// The public calls defined here take m_mutex themselves, so they must not be called with it
// already held.
class PhoneDeviceDb : public bt::DeviceDatabase {
public:
    using Device = PhoneDeviceDbDevice;
    using Container = bt::DbContainer<Device, 3, 14>;

    PhoneDeviceDb(asio::io_service& io, const std::string& location);

    BtStatus setDeviceCOD(const bt::BtAddress& address, uint32_t cod);
    BtStatus getDeviceCOD(const bt::BtAddress& address, uint32_t& cod);
    BtStatus setDeviceName(const bt::BtAddress& address, const std::string& name);
    BtStatus getDeviceName(const bt::BtAddress& address, std::string& name);
    BtStatus setRingtone(const bt::BtAddress& address, uint8_t ringtone);
    BtStatus getRingtone(const bt::BtAddress& address, uint8_t& ringtone);
    BtStatus setStorePin(const bt::BtAddress& address, bool storePin);
    BtStatus getStorePin(const bt::BtAddress& address, bool& storePin);
    BtStatus setSendVolume(const bt::BtAddress& address, uint8_t volume);
    BtStatus getSendVolume(const bt::BtAddress& address, uint8_t& volume);
    BtStatus setReceiveVolume(const bt::BtAddress& address, uint8_t volume);
    BtStatus getReceiveVolume(const bt::BtAddress& address, uint8_t& volume);
    BtStatus setUseSapSetting(const bt::BtAddress& address, bool use);
    BtStatus getUseSapSetting(const bt::BtAddress& address, bool& use);
    BtStatus setUseAsContactSource(const bt::BtAddress& address, bool use);
    BtStatus getUseAsContactSource(const bt::BtAddress& address, bool& use);
    BtStatus setSimId(const bt::BtAddress& address, const std::string& simId);
    BtStatus getSimId(const bt::BtAddress& address, std::string& simId);
    BtStatus setInRange(const bt::BtAddress& address, bool inRange);
    BtStatus getInRange(const bt::BtAddress& address, bool& inRange);

    bool isDevicePaired(const bt::BtAddress& address);
    bool findPhoneLinkedWithSimId(const std::string& simId, bt::BtAddress& address);
    bool removeSimIdInAllDevices(const std::string& simId);
    // Restores every phone's settings and writes the file: true when the file holds them.
    bool resetDevicesSettings();
    // Changes not yet written to the file.
    bool hasUnsavedChanges();

private:
    // Needs m_mutex held by the caller.
    Device* find(const bt::BtAddress& address);
    // marks tells whether a changed value has to reach the file. The templates are defined in the
    // .cpp file and can be used only there.
    template <class T>
    BtStatus set(const char* func, const char* label, const bt::BtAddress& address, T Device::*field,
                 const T& value, bool marks = true);
    template <class T>
    BtStatus get(const char* func, const char* label, const bt::BtAddress& address, T Device::*field,
                 T& value);

    Container m_devices;
};
