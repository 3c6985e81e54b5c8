/*
 * Holds the settings of paired phones: PhoneDeviceDbDevice turns one phone into a fixed block of
 * bytes and back, and PhoneDeviceDb reads and changes the phones held in memory. Most setters and
 * getters are short calls of the set and get templates, which lock m_mutex, look the phone up
 * through find and log the outcome. A change to a stored field raises m_modified, which
 * hasUnsavedChanges reports; of the methods here, resetDevicesSettings alone goes on to write the
 * file, through flush. While the database is not open, find returns null, so lookups by address
 * find no phone.
 */
#include "phone/src/PhoneDeviceDb.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "debug/OSW_debug.h"

namespace {

// Byte layout of a stored phone: the base record comes first, cod takes bytes 76 to 79, name 80 to
// 143, the six settings 144 to 149 and simId 150 to 213, which gives the serializedSize of 214.
// The fields lie back to back, so moving or widening one shifts those behind it, and files already
// written would be read wrongly.
constexpr std::size_t kCodOffset = 76;
constexpr std::size_t kNameOffset = 80;
constexpr std::size_t kSettingsOffset = 144;
constexpr std::size_t kSimIdOffset = 150;

// Copies at most 63 bytes and writes no terminator: the zero behind the text comes from the memset
// in serialize, which must run first. A name of 70 bytes is stored as its first 63.
void putText(uint8_t* field, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), PhoneDeviceDbDevice::textField - 1));
}

// Reads up to the first zero byte in the field. If none of the 64 bytes is zero, `what` is logged
// and the first 63 bytes are taken, so the search and the copy stay inside the field.
std::string getText(const uint8_t* field, const char* what) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(field, 0, PhoneDeviceDbDevice::textField));
    if (end == nullptr) {
        OSW_ERROR("%s", what);
        end = field + PhoneDeviceDbDevice::textField - 1;
    }
    return std::string(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
}

// Value for the %lld in the log lines of set and get: numbers and flags are widened, other types
// such as a name show as 0. The branch must be constexpr, as the cast would not compile for
// std::string.
template <class T>
long long printable(const T& value) {
    if constexpr (std::is_arithmetic_v<T>) {
        return static_cast<long long>(value);
    } else {
        return 0;
    }
}

}  // namespace

// The buffer must have room for serializedSize bytes. inRange is left out, so it is not kept in
// the file.
void PhoneDeviceDbDevice::serialize(uint8_t* buffer) const {
    std::memset(buffer, 0, serializedSize);
    std::memcpy(buffer, &m_record, recordSize);
    // Written lowest byte first, whatever the byte order of the processor: 0x00123456 becomes 56
    // 34 12 00.
    for (int i = 0; i < 4; ++i) {
        buffer[kCodOffset + i] = static_cast<uint8_t>(cod >> (8 * i));
    }
    putText(buffer + kNameOffset, name);
    // The order of this list is part of the file format: deserialize picks the same six bytes by
    // index.
    const uint8_t settings[] = {ringtone,      storePin,      sendVolume,
                                receiveVolume, useSapSetting, useAsContactSource};
    std::memcpy(buffer + kSettingsOffset, settings, sizeof settings);
    putText(buffer + kSimIdOffset, simId);
}

// Reads back what serialize wrote, from the same 214 bytes. Numbers are taken as stored, since the
// setters do the range checks, and a nonzero byte counts as true for a flag.
void PhoneDeviceDbDevice::deserialize(const uint8_t* buffer) {
    std::memcpy(&m_record, buffer, recordSize);
    cod = 0;
    for (int i = 0; i < 4; ++i) {
        cod |= static_cast<uint32_t>(buffer[kCodOffset + i]) << (8 * i);
    }
    name = getText(buffer + kNameOffset, "Wrong device name length.");
    const uint8_t* s = buffer + kSettingsOffset;
    ringtone = s[0];
    storePin = s[1] != 0;
    sendVolume = s[2];
    receiveVolume = s[3];
    useSapSetting = s[4] != 0;
    useAsContactSource = s[5] != 0;
    simId = getText(buffer + kSimIdOffset, "Wrong SIM id length.");
    // Not part of the stored bytes, so a phone just read counts as out of range until setInRange
    // is called.
    inRange = false;
}

std::string PhoneDeviceDbDevice::toString() const {
    return bt::DbDevice::toString() + " cod[" + std::to_string(cod) + "] name[" + name + "] ringtone[" +
           std::to_string(ringtone) + "] storePin[" + std::to_string(storePin) + "] m_sendVolume[" +
           std::to_string(sendVolume) + "] receiveVolume[" + std::to_string(receiveVolume) +
           "] useSapSetting[" + std::to_string(useSapSetting) + "] useAsContactSource[" +
           std::to_string(useAsContactSource) + "] simid[" + simId + "] inRange[" + std::to_string(inRange) +
           "]";
}

// The base is constructed before m_devices, so its constructor may keep a reference to the
// container but not use its contents yet.
PhoneDeviceDb::PhoneDeviceDb(asio::io_service& io, const std::string& location)
    : bt::DeviceDatabase(io, m_devices, Container::largestFile) {
    setDbLocation(location);
}

// Call with m_mutex held, and use the returned pointer only while it stays held, since it points
// into the shared list. Null means an unknown address or a database that is not open.
PhoneDeviceDb::Device* PhoneDeviceDb::find(const bt::BtAddress& address) {
    if (!m_open) {
        return nullptr;
    }
    auto& all = m_devices.devices();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const Device& d) { return bt::BtAddress(d.record().bdAddr) == address; });
    return it == all.end() ? nullptr : &*it;
}

// Writes one field, chosen by member pointer. Setting the value a phone already has succeeds
// without marking a change, so repeated calls cause no needless save.
template <class T>
BtStatus PhoneDeviceDb::set(const char* func, const char* label, const bt::BtAddress& address,
                            T Device::*field, const T& value, bool marks) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* found = find(address);
    if (found && !(found->*field == value)) {
        found->*field = value;
        // Joined with the old mark, so a call with marks false cannot hide an earlier change that
        // still has to be saved.
        m_modified = m_modified || marks;
    }
    BtStatus result = found ? BT_STATUS_SUCCESS : BT_STATUS_DEVICE_NOT_FOUND;
    OSW_debugOut(1, "PhDeviceDb::%s() [%s] addr[%s] %s[%lld]", func, bt::btStatusToString(result),
                 address.toString().c_str(), label, printable(value));
    return result;
}

// On an unknown phone the caller's value stays untouched, and the log shows 0 instead of reading
// it, as it may not be initialized.
template <class T>
BtStatus PhoneDeviceDb::get(const char* func, const char* label, const bt::BtAddress& address,
                            T Device::*field, T& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* found = find(address);
    if (found) {
        value = found->*field;
    }
    BtStatus result = found ? BT_STATUS_SUCCESS : BT_STATUS_DEVICE_NOT_FOUND;
    OSW_debugOut(1, "PhDeviceDb::%s() [%s] addr[%s] %s[%lld]", func, bt::btStatusToString(result),
                 address.toString().c_str(), label, found ? printable(value) : 0LL);
    return result;
}

namespace {
// Both bounds are allowed values. The setters check before they lock or look up the phone, so
// ringtone 11 gives BT_STATUS_FAILED even for an unknown address, while 10 goes on to set.
bool inRange(uint8_t value, uint8_t low, uint8_t high, const char* func) {
    if (value < low || value > high) {
        OSW_debugOut(1, "PhDeviceDb::%s() [%s] value[%d]", func, bt::btStatusToString(BT_STATUS_FAILED),
                     value);
        return false;
    }
    return true;
}
}  // namespace

BtStatus PhoneDeviceDb::setDeviceCOD(const bt::BtAddress& a, uint32_t v) {
    return set(__func__, "cod", a, &Device::cod, v);
}
BtStatus PhoneDeviceDb::getDeviceCOD(const bt::BtAddress& a, uint32_t& v) {
    return get(__func__, "cod", a, &Device::cod, v);
}
BtStatus PhoneDeviceDb::setDeviceName(const bt::BtAddress& a, const std::string& v) {
    return set(__func__, "name", a, &Device::name, v);
}
BtStatus PhoneDeviceDb::getDeviceName(const bt::BtAddress& a, std::string& v) {
    return get(__func__, "name", a, &Device::name, v);
}
BtStatus PhoneDeviceDb::setRingtone(const bt::BtAddress& a, uint8_t v) {
    return inRange(v, 1, 10, __func__) ? set(__func__, "ringtone", a, &Device::ringtone, v)
                                       : static_cast<BtStatus>(BT_STATUS_FAILED);
}
BtStatus PhoneDeviceDb::getRingtone(const bt::BtAddress& a, uint8_t& v) {
    return get(__func__, "ringtone", a, &Device::ringtone, v);
}
BtStatus PhoneDeviceDb::setStorePin(const bt::BtAddress& a, bool v) {
    return set(__func__, "store_pin", a, &Device::storePin, v);
}
BtStatus PhoneDeviceDb::getStorePin(const bt::BtAddress& a, bool& v) {
    return get(__func__, "store_pin", a, &Device::storePin, v);
}
BtStatus PhoneDeviceDb::setSendVolume(const bt::BtAddress& a, uint8_t v) {
    return inRange(v, 1, 5, __func__) ? set(__func__, "send_volume", a, &Device::sendVolume, v)
                                      : static_cast<BtStatus>(BT_STATUS_FAILED);
}
BtStatus PhoneDeviceDb::getSendVolume(const bt::BtAddress& a, uint8_t& v) {
    return get(__func__, "send_volume", a, &Device::sendVolume, v);
}
BtStatus PhoneDeviceDb::setReceiveVolume(const bt::BtAddress& a, uint8_t v) {
    return inRange(v, 1, 5, __func__) ? set(__func__, "receive_volume", a, &Device::receiveVolume, v)
                                      : static_cast<BtStatus>(BT_STATUS_FAILED);
}
BtStatus PhoneDeviceDb::getReceiveVolume(const bt::BtAddress& a, uint8_t& v) {
    return get(__func__, "receive_volume", a, &Device::receiveVolume, v);
}
BtStatus PhoneDeviceDb::setUseSapSetting(const bt::BtAddress& a, bool v) {
    return set(__func__, "use_sap", a, &Device::useSapSetting, v);
}
BtStatus PhoneDeviceDb::getUseSapSetting(const bt::BtAddress& a, bool& v) {
    return get(__func__, "use_sap", a, &Device::useSapSetting, v);
}
BtStatus PhoneDeviceDb::getUseAsContactSource(const bt::BtAddress& a, bool& v) {
    return get(__func__, "use_as_contact_source", a, &Device::useAsContactSource, v);
}
// Passes marks as false because serialize does not store inRange: a phone coming or going must not
// make the file look out of date.
BtStatus PhoneDeviceDb::setInRange(const bt::BtAddress& a, bool v) {
    return set(__func__, "in_range", a, &Device::inRange, v, false);
}
BtStatus PhoneDeviceDb::getInRange(const bt::BtAddress& a, bool& v) {
    return get(__func__, "in_range", a, &Device::inRange, v);
}

// The flag follows the SIM id; a direct setting stores nothing.
BtStatus PhoneDeviceDb::setUseAsContactSource(const bt::BtAddress& address, bool use) {
    std::lock_guard<std::mutex> lock(m_mutex);
    OSW_debugOut(1, "PhDeviceDb::%s() [%s] addr[%s] use_as_contact_source[%d]", __func__,
                 bt::btStatusToString(BT_STATUS_DEVICE_NOT_FOUND), address.toString().c_str(), use);
    // Paired phones get this answer too, so here the status does not tell whether the phone is
    // known.
    return BT_STATUS_DEVICE_NOT_FOUND;
}

BtStatus PhoneDeviceDb::setSimId(const bt::BtAddress& address, const std::string& simId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* found = find(address);
    // The flag is compared as well as the id. resetDevicesSettings clears the flag but keeps
    // simId, so setting the same id again must still switch the flag back on.
    if (found && (found->simId != simId || found->useAsContactSource != !simId.empty())) {
        found->simId = simId;
        found->useAsContactSource = !simId.empty();
        m_modified = true;
    }
    BtStatus result = found ? BT_STATUS_SUCCESS : BT_STATUS_DEVICE_NOT_FOUND;
    OSW_debugOut(1, "PhDeviceDb::%s() [%s] addr[%s] simid[%s]", __func__, bt::btStatusToString(result),
                 address.toString().c_str(), simId.c_str());
    return result;
}

BtStatus PhoneDeviceDb::getSimId(const bt::BtAddress& address, std::string& simId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* found = find(address);
    if (found) {
        simId = found->simId;
    }
    BtStatus result = found ? BT_STATUS_SUCCESS : BT_STATUS_DEVICE_NOT_FOUND;
    OSW_debugOut(1, "PhDeviceDb::%s() [%s] addr[%s] simid[%s]", __func__, bt::btStatusToString(result),
                 address.toString().c_str(), found ? simId.c_str() : "");
    return result;
}

bool PhoneDeviceDb::isDevicePaired(const bt::BtAddress& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return find(address) != nullptr;
}

// The first phone in list order wins, and address is written only when true is returned. An empty
// simId matches a phone that has none.
bool PhoneDeviceDb::findPhoneLinkedWithSimId(const std::string& simId, bt::BtAddress& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) {
        return false;
    }
    for (const auto& d : m_devices.devices()) {
        if (d.simId == simId) {
            address = bt::BtAddress(d.record().bdAddr);
            return true;
        }
    }
    return false;
}

bool PhoneDeviceDb::removeSimIdInAllDevices(const std::string& simId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool changed = false;
    // Runs through the whole list without stopping at a match, since several phones may carry the
    // same id. The result stays in memory, marked as unsaved.
    for (auto& d : m_devices.devices()) {
        if (d.simId == simId) {
            d.simId.clear();
            d.useAsContactSource = false;
            changed = true;
            OSW_debugOut(1, "PhDeviceDb::%s() removed for address[%s]", __func__,
                         bt::BtAddress(d.record().bdAddr).toString().c_str());
        }
    }
    m_modified = m_modified || changed;
    return changed;
}

bool PhoneDeviceDb::resetDevicesSettings() {
    // Carries the open state out of the locked block, so that flush runs after m_mutex has been
    // released.
    bool open;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        OSW_debugOut(1, "PhDeviceDb::%s() ", __func__);
        // name, cod, simId and inRange are kept; only the user settings go back to fixed values.
        for (auto& d : m_devices.devices()) {
            d.ringtone = 1;
            d.storePin = false;
            d.sendVolume = 3;
            d.receiveVolume = 3;
            d.useSapSetting = false;
            d.useAsContactSource = false;
        }
        m_modified = true;
        open = m_open;
    }
    // A closed database holds none of the file's phones: their settings stay as stored.
    return open && flush() == BT_STATUS_SUCCESS;
}

// A mark set while the database is closed is not reported.
bool PhoneDeviceDb::hasUnsavedChanges() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open && m_modified;
}
