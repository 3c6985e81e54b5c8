// The paired-phone records of the phone adapter service: unpairing, counts, per-phone settings
// and the links between phones and SIM cards.
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "phone/src/PhoneAdapterService.h"
#include "proxies/NadTypes.h"

namespace {

using tarn::armi::ErrorCode;

const char* status(unsigned long s) {
    return bt::btStatusToString(s);
}

}  // namespace

::BtStatus PhoneAdapterService::flushAfter(::BtStatus change) {
    // With nothing unsaved the file is left alone and the status of the change is the answer.
    if (!database().hasUnsavedChanges()) {
        return change;
    }
    // The write happens even after a failed change, because part of it may already have altered
    // the records. A successful change with a failed write returns the write's error; a failed
    // change with a successful write stays failed.
    const ::BtStatus written = database().flush();
    // A failed change keeps its own status whatever the write gave.
    return change == BT_STATUS_SUCCESS ? written : change;
}

void PhoneAdapterService::unpairDevice(const bt::BtAddress& address, Completion<BtStatus> done) {
    BtStatus s = database().deleteDevice(address.toBdAddr(), true);
    OSW_debugOut(1, "%s() deleteDevice[%s] addr[%s]", __func__, status(s), address.toString().c_str());
    // The database's own status is passed on as it is, without the conversion to util::Status that
    // the settings methods make.
    done(s, ErrorCode());
}

void PhoneAdapterService::removeAllPairedDevices(Completion<BtStatus> done) {
    // An empty list counts as success and deleteAllDevices() is not called, so repeating the
    // request does no harm.
    if (database().getPairedDevicesQuantity() == 0) {
        OSW_debugOut(1, "%s() no paired devices", __func__);
        done(BT_STATUS_SUCCESS, ErrorCode());
        return;
    }
    BtStatus s = database().deleteAllDevices();
    OSW_debugOut(1, "%s() %s", __func__, status(s));
    done(s, ErrorCode());
}

void PhoneAdapterService::getPairedDevicesQuantity(Completion<unsigned short> done) {
    const unsigned short quantity = database().getPairedDevicesQuantity();
    OSW_debugOut(1, "PhAdapterServ::%s() quantity[%u]", __func__, quantity);
    done(quantity, ErrorCode());
}

void PhoneAdapterService::setDeviceSetting(const std::string& address, rdp::DeviceSetting setting, int value,
                                           Completion<util::Status> done) {
    const bt::BtAddress addr(address);
    auto& db = database();
    // Ringtone and volumes keep only the low byte: 259 is stored as 3 and -1 as 255. The on/off
    // settings test the whole int instead, so 256 still means on.
    const auto byte = static_cast<uint8_t>(value & 0xFF);
    // Stays in force for a setting the switch does not know, which is then answered as a failure.
    BtStatus s = BT_STATUS_FAILED;
    switch (setting) {
        case rdp::DeviceSetting::ringtone:
            s = db.setRingtone(addr, byte);
            break;
        case rdp::DeviceSetting::storePin:
            s = db.setStorePin(addr, value != 0);
            break;
        case rdp::DeviceSetting::sendVolume:
            s = db.setSendVolume(addr, byte);
            break;
        case rdp::DeviceSetting::receiveVolume:
            s = db.setReceiveVolume(addr, byte);
            break;
        case rdp::DeviceSetting::useSap:
            s = db.setUseSapSetting(addr, value != 0);
            break;
        case rdp::DeviceSetting::useAsContactSource:
            s = db.setUseAsContactSource(addr, value != 0);
            break;
        default:
            break;
    }
    // Each setter changes the records only; this call brings the change to the file before the
    // caller is answered.
    s = flushAfter(s);
    OSW_debugOut(1, "%s() [%s] addr[%s] setting[%d] value[%d]", __func__, status(s), addr.toString().c_str(),
                 static_cast<int>(setting), value);
    done(bt::toStatus(s), ErrorCode());
}

void PhoneAdapterService::getDeviceSetting(const std::string& address, rdp::DeviceSetting setting,
                                           Completion<SettingResult> done) {
    const bt::BtAddress addr(address);
    auto& db = database();
    BtStatus s = BT_STATUS_FAILED;
    int value = 0;
    // Takes the getter as a member pointer so that the byte settings share one path. The fallback
    // is loaded before the call and is reported if the getter fails without writing: 1 for the
    // ringtone, 3 for both volumes. The status still shows the failure, so the caller can tell a
    // fallback from a stored value.
    auto readByte = [&](::BtStatus (PhoneDeviceDb::*getter)(const bt::BtAddress&, uint8_t&),
                        uint8_t fallback) {
        uint8_t v = fallback;
        s = (db.*getter)(addr, v);
        value = v;
    };
    // Same pattern for the on/off settings, with false as the fallback; the bool becomes 0 or 1 in
    // the int value.
    auto readFlag = [&](::BtStatus (PhoneDeviceDb::*getter)(const bt::BtAddress&, bool&)) {
        bool v = false;
        s = (db.*getter)(addr, v);
        value = v;
    };
    switch (setting) {
        case rdp::DeviceSetting::ringtone:
            readByte(&PhoneDeviceDb::getRingtone, 1);
            break;
        case rdp::DeviceSetting::storePin:
            readFlag(&PhoneDeviceDb::getStorePin);
            break;
        case rdp::DeviceSetting::sendVolume:
            readByte(&PhoneDeviceDb::getSendVolume, 3);
            break;
        case rdp::DeviceSetting::receiveVolume:
            readByte(&PhoneDeviceDb::getReceiveVolume, 3);
            break;
        case rdp::DeviceSetting::useSap:
            readFlag(&PhoneDeviceDb::getUseSapSetting);
            break;
        case rdp::DeviceSetting::useAsContactSource:
            readFlag(&PhoneDeviceDb::getUseAsContactSource);
            break;
        // An unknown setting leaves value at 0 and the status at failed.
        default:
            break;
    }
    OSW_debugOut(1, "%s() [%s] addr[%s] setting[%d] value[%d]", __func__, status(s), addr.toString().c_str(),
                 static_cast<int>(setting), value);
    // The address is returned in the form BtAddress prints, which may differ in spelling from the
    // string the caller passed.
    done(SettingResult{addr.toString(), setting, value, bt::toStatus(s)}, ErrorCode());
}

void PhoneAdapterService::resetDevicesSettings(Completion<bool> done) {
    OSW_debugOut(1, "%s() ", __func__);
    // Answered by the write: settings that did not reach the file come back at the next start.
    const bool stored = database().resetDevicesSettings();
    if (!stored) {
        OSW_ERROR("phone settings reset, but not stored");
    }
    done(stored, ErrorCode());
}

void PhoneAdapterService::getDeviceSettings(const std::string& address, Completion<SettingsResult> done) {
    const bt::BtAddress addr(address);
    auto& db = database();
    bt::BtDeviceSettings settings;
    BtStatus s = BT_STATUS_SUCCESS;
    // Any failed read turns the overall status into device not found, and no later success resets
    // it. The other reads still go on, so if only the ringtone fails, the remaining settings are
    // filled in and the status is still not found.
    auto read = [&s](BtStatus result) {
        if (result != BT_STATUS_SUCCESS) {
            s = BT_STATUS_DEVICE_NOT_FOUND;
        }
        return result == BT_STATUS_SUCCESS;
    };
    // Both variables are reused by several reads. That works because a value is taken over only
    // after its own read succeeded, so one left from an earlier setting is never stored under
    // another.
    uint8_t byte = 0;
    bool flag = false;
    std::string simId;
    if (read(db.getRingtone(addr, byte))) {
        settings.setRingtone(byte);
    }
    if (read(db.getStorePin(addr, flag))) {
        settings.setStorePin(flag);
    }
    if (read(db.getSendVolume(addr, byte))) {
        settings.setSendVolume(byte);
    }
    if (read(db.getReceiveVolume(addr, byte))) {
        settings.setReceiveVolume(byte);
    }
    if (read(db.getUseSapSetting(addr, flag))) {
        settings.setUseSap(flag);
    }
    if (read(db.getUseAsContactSource(addr, flag))) {
        settings.setUseAsContactSource(flag);
    }
    if (read(db.getSimId(addr, simId))) {
        settings.setSimId(simId);
    }
    OSW_debugOut(1, "%s() [%s] settings[%s]", __func__, status(s), settings.toString().c_str());
    // Here the address goes back exactly as the caller wrote it, unlike in getDeviceSetting().
    done(SettingsResult{address, settings, bt::toStatus(s)}, ErrorCode());
}

void PhoneAdapterService::setDeviceLinkedSimId(const std::string& address, const std::string& simId,
                                               Completion<util::Status> done) {
    const bt::BtAddress addr(address);
    auto& db = database();
    BtStatus s;
    // Three cases follow: an address links the SIM to that phone, a zero address with a SIM id
    // removes that SIM from every phone, and a zero address with an empty id clears the links of
    // all paired phones.
    if (!addr.isZero()) {
        if (db.isDevicePaired(addr)) {
            // The SIM is taken from every phone before it is given to this one, so at most one
            // phone holds it. The other way round, the removal would also wipe the new link. The
            // result is ignored because a SIM that was not linked before is normal.
            db.removeSimIdInAllDevices(simId);
            s = db.setSimId(addr, simId);
        } else {
            OSW_debugOut(1, "%s() device[%s] not paired", __func__, address.c_str());
            // An unpaired phone is refused before any link is touched, so the SIM stays with the
            // phone that had it.
            s = BT_STATUS_FAILED;
        }
    } else if (!simId.empty()) {
        // Fails when no phone was using the SIM, so the caller learns that nothing was removed.
        const bool removed = db.removeSimIdInAllDevices(simId);
        s = removed ? BT_STATUS_SUCCESS : BT_STATUS_FAILED;
        OSW_debugOut(1, "%s() [%d] remove SIM id[%s] for devices which use it", __func__, removed,
                     simId.c_str());
    } else {
        std::vector<bt::RemoteDevice> paired;
        getKnownDevices(bt::RemoteDeviceMask::paired, kPhoneCod, paired);
        for (const auto& device : paired) {
            // An empty id means no SIM is linked. The status of each phone is only logged, and the
            // loop goes on to the next one.
            BtStatus cleared = db.setSimId(device.address, "");
            OSW_debugOut(1, "%s() setSimId[%s] - addr[%s]", __func__, status(cleared),
                         device.address.toString().c_str());
        }
        // The answer depends on whether there was a paired phone at all: none gives failed, one or
        // more gives success.
        s = paired.empty() ? BT_STATUS_FAILED : BT_STATUS_SUCCESS;
        OSW_debugOut(1, "%s() [%d] remove any SIM id for any device", __func__, !paired.empty());
    }
    // One write covers all three cases. If the old links were removed but setSimId() failed, the
    // removal is still written and the caller still gets the failure.
    s = flushAfter(s);
    OSW_debugOut(1, "%s() [%s] addr[%s] simid[%s]", __func__, status(s), addr.toString().c_str(),
                 simId.c_str());
    done(bt::toStatus(s), ErrorCode());
}

void PhoneAdapterService::findPhoneLinkedWithSimId(const std::string& simId, Completion<bt::BtAddress> done) {
    bt::BtAddress address;
    const bool found = database().findPhoneLinkedWithSimId(simId, address);
    // The null address is set explicitly, so the caller can rely on it as the sign for no match
    // whatever the search left in the variable.
    if (!found) {
        address = bt::BtAddress::null;
    }
    OSW_debugOut(1, "PhAdapterServ::%s() ret[%d] simid[%s],addr[%s]", __func__, found, simId.c_str(),
                 address.toString().c_str());
    done(address, ErrorCode());
}
