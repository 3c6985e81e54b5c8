// The head-unit adapter service's identity and pairing methods.
#include <algorithm>
#include <stdexcept>

#include "debug/OSW_debug.h"
#include "hu/src/HuAdapterServiceVexo55.h"

#define LOG(fmt, ...) OSW_debugOut(0, "HuAdapterServiceVexo55::%s() " fmt, __func__, ##__VA_ARGS__)

namespace {

using util::ConnectionMode;
using util::ConnectionState;

constexpr uint32_t kSimCardCod = 0x520200;
// Values of the connection status, the last field of PairedDeviceInformation. Error records carry
// 0 there, which is none of these four.
constexpr uint8_t kConnected = 1;
constexpr uint8_t kConnecting = 2;
constexpr uint8_t kLastFailed = 3;
constexpr uint8_t kNotConnected = 4;
constexpr unsigned long kBtSuccess = 0;
constexpr int kInvalidArgument = 22;

tarn::armi::ErrorCode noError() {
    return tarn::armi::ErrorCode(0, std::system_category());
}

// Error 22 in the generic category is "invalid argument", so callers can compare it with
// std::errc::invalid_argument.
tarn::armi::ErrorCode badIndex() {
    return tarn::armi::ErrorCode(kInvalidArgument, std::generic_category());
}

// Builds a placeholder for a failed lookup: the requested index, an address of six equal bytes,
// and zero for class of device, trusted flag and status. 0x00 gives an all-zero address, 0xFF an
// address of all ones.
HuAdapterInterface::PairedDeviceInformation errorRecord(uint8_t index, uint8_t addressByte,
                                                        const char* name) {
    BD_ADDR raw;
    std::fill(raw.addr, raw.addr + 6, addressByte);
    return {index, bt::BtAddress(raw), name, 0, 0, 0};
}

}  // namespace

void HuAdapterServiceVexo55::getLocalDeviceAddress(tarn::armi::Completion<std::string> done) {
    LOG("");
    bt::BtAddress address;
    // A failed read is reported as an empty string with no error code, so the caller has to test
    // the text.
    done(m_btAdapter.getLocalBdAddr(address) ? address.toString() : std::string(), noError());
}

void HuAdapterServiceVexo55::getLocalDeviceName(tarn::armi::Completion<std::string> done) {
    LOG("");
    std::string name;
    done(m_btAdapter.getLocalDeviceName(name) ? name : std::string(), noError());
}

void HuAdapterServiceVexo55::setLocalDeviceName(const std::string& name, tarn::armi::Completion<bool> done) {
    const bool result = m_btAdapter.setLocalDeviceName(name);
    LOG("name[%s] result[%d]", name.c_str(), result);
    done(result, noError());
}

void HuAdapterServiceVexo55::setDovrelDeviceName(const std::string& name, tarn::armi::Completion<bool> done) {
    // The name belongs to the phone side, which is not asked unless phone mode is on; the caller
    // then gets false at once.
    if (!hasMode(ConnectionMode::phone)) {
        LOG("not allowed - nad only");
        done(false, noError());
        return;
    }
    LOG("pending");
    m_phoneAdapter.proxy()->setLocalDeviceName(
        name, phoneReply<bool>([done](const bool& accepted) {
            OSW_debugOut(0, "HuAdapterServiceVexo55::%s() setLocalDeviceName[%d]", "operator()", accepted);
            done(accepted, noError());
        }));
}

// Opens the pairing window directly when no head unit is connected. Otherwise the connected one
// must leave first, and the window opens from the disconnection's completion.
void HuAdapterServiceVexo55::startHuDevicePairing(tarn::armi::Completion<bool> done) {
    LOG("");
    if (!m_btAdapter.isHuConnected()) {
        const bool result = m_btAdapter.onHuPairingRequest();
        LOG("onHuPairingRequest[%d]", result);
        done(result, noError());
        return;
    }
    // The adapter holds the completion and may run it after this service is gone, so the token is
    // tested before this is used. In that case done is not called.
    std::weak_ptr<int> alive = m_alive;
    const BtStatus s = m_btAdapter.waitForHuDisconnection([this, alive, done](bool disconnected) {
        if (alive.expired()) {
            return;
        }
        OSW_debugOut(0, "HuAdapterServiceVexo55::%s() hu disc result[%d]", "operator()", disconnected);
        // Stays false if the disconnection failed: no window is opened while the old head unit may
        // still be connected.
        bool result = false;
        if (disconnected) {
            result = m_btAdapter.onHuPairingRequest();
            OSW_debugOut(0, "HuAdapterServiceVexo55::%s() onHuPairingRequest[%d]", "operator()", result);
        }
        done(result, noError());
    });
    // The completion is registered before the disconnection starts, so a quick one is not missed.
    // On a status other than pending nothing is disconnected and the request is answered here.
    if (s == BT_STATUS_PENDING) {
        disconnectHuDevice();
    } else {
        done(false, noError());
    }
}

// Counts the phones plus one entry for the SIM card in nad mode. This must agree with
// getPairedDeviceInformation(), where the SIM takes index 0: with three phones and the SIM the
// count is 4 and the valid indexes are 0 to 3.
void HuAdapterServiceVexo55::getNumberOfPairedDevices(tarn::armi::Completion<uint8_t> done) {
    LOG("");
    if (!hasMode(ConnectionMode::phone)) {
        LOG("NAD only");
        done(1, noError());
        return;
    }
    LOG("pending");
    // Read now and captured by value, so a mode change before the reply does not alter this count.
    const bool withSim = hasMode(ConnectionMode::nad);
    m_phoneAdapter.proxy()->getRemoteDevices(
        bt::RemoteDeviceMask::paired,
        phoneReply<PhoneAdapterInterface::DevicesResult>(
            [done, withSim](const PhoneAdapterInterface::DevicesResult& r) {
                OSW_debugOut(0, "HuAdapterServiceVexo55::%s() getRemoteDevices[%s]", "operator()",
                             bt::btStatusToString(r.first));
                if (r.first != kBtSuccess) {
                    // When the phones cannot be listed, the SIM entry alone is counted and no
                    // error is passed on.
                    done(withSim ? 1 : 0, noError());
                    return;
                }
                OSW_debugOut(0, "HuAdapterServiceVexo55::%s() remote devices size [%d]", "operator()",
                             static_cast<int>(r.second.size()));
                // Capped at 254 to leave room for the SIM in a uint8_t: 300 phones with the SIM
                // give 254 + 1 = 255 instead of wrapping round.
                const std::size_t phones = std::min<std::size_t>(r.second.size(), 254);
                done(static_cast<uint8_t>(phones + (withSim ? 1 : 0)), noError());
            }));
}

HuAdapterInterface::PairedDeviceInformation HuAdapterServiceVexo55::simCardRecord(uint8_t index) const {
    bt::BtAddress address;
    const std::string& simId = m_connectionManager.getLocalSimId();
    // Without a SIM id the record keeps the default-constructed address.
    if (!simId.empty()) {
        address.setFromSimId(simId);
    }
    uint8_t status = kNotConnected;
    // The mode is tested as a bit. The device's connection state counts for the SIM only if the
    // current connection mode includes nad; otherwise the SIM is shown as not connected, even
    // while a phone is connected.
    if (static_cast<unsigned>(m_connectionManager.getConnectionMode()) &
        static_cast<unsigned>(ConnectionMode::nad)) {
        const ConnectionState state = m_connectionManager.getDeviceConnectionState();
        status = state == ConnectionState::connecting  ? kConnecting
                 : state == ConnectionState::connected ? kConnected
                                                       : kNotConnected;
    }
    OSW_debugOut(
        0, "HuAdapterServiceVexo55::%s() sim_dev: addr[%s]name[%s]trusted[%d]conn_status[%d]cod[0x%x][%s]",
        "getPairedDeviceInformation", address.toString().c_str(), "SIM Card", 1, status, kSimCardCod,
        bt::codeOfDeviceToString(kSimCardCod).c_str());
    return {index, address, "SIM Card", kSimCardCod, 1, status};
}

// In nad mode index 0 is the SIM and phones start at index 1; otherwise phones start at 0. The SIM
// is answered at once, a phone only after dovrel has sent its list. Failures give an error record
// together with badIndex().
void HuAdapterServiceVexo55::getPairedDeviceInformation(
    uint8_t index, tarn::armi::Completion<PairedDeviceInformation> done) {
    const bool withSim = hasMode(ConnectionMode::nad);
    if (index == 0 && withSim) {
        LOG("NAD index [0]");
        done(simCardRecord(index), noError());
        return;
    }
    // Without phone mode no list exists to look in, so an index not taken by the SIM is answered
    // with the all-zero address and the name "NAD".
    if (!hasMode(ConnectionMode::phone)) {
        OSW_ERROR("Bad index [%d] - NAD only", index);
        done(errorRecord(index, 0x00, "NAD"), badIndex());
        return;
    }
    LOG("pending index[%d]", index);
    m_phoneAdapter.proxy()->getRemoteDevices(
        bt::RemoteDeviceMask::paired,
        phoneReply<PhoneAdapterInterface::DevicesResult>([this, done, index, withSim](
                                                             const PhoneAdapterInterface::DevicesResult& r) {
            OSW_debugOut(0, "HuAdapterServiceVexo55::%s() getRemoteDevices[%s]", "operator()",
                         bt::btStatusToString(r.first));
            if (r.first != kBtSuccess) {
                // dovrel could not list its phones: the caller gets the error record.
                done(errorRecord(index, 0xFF, ""), badIndex());
                return;
            }
            OSW_debugOut(0, "HuAdapterServiceVexo55::%s() remote devices size [%d]", "operator()",
                         static_cast<int>(r.second.size()));
            // Takes the SIM's place out of the index: with the SIM, index 3 is phone position 2;
            // without it, position 3.
            const std::size_t position = index != 0 && withSim ? index - 1u : index;
            // The list is fetched anew for each request and may have shrunk since the caller asked
            // for the count, so the position is checked against this reply. An empty list fails
            // for every position.
            if (position >= r.second.size()) {
                OSW_debugOut(0, "HuAdapterServiceVexo55::%s() wrong index", "operator()");
                done(errorRecord(index, 0xFF, ""), badIndex());
                return;
            }
            const bt::RemoteDevice& device = r.second[position];
            const ConnectionState state = m_connectionManager.getDeviceConnectionState();
            uint8_t status = kNotConnected;
            // The current connection is tested first, so a phone that failed earlier but is now
            // connecting or connected shows its live state. The last failure shows only when no
            // such state applies.
            if (device.address == m_connectionManager.getDeviceAddress() &&
                (state == ConnectionState::connected || state == ConnectionState::connecting)) {
                // The enumerator's number goes out unchanged, so ConnectionState's connected and
                // connecting must keep the values of kConnected and kConnecting. simCardRecord()
                // maps them by name instead.
                status = static_cast<uint8_t>(state);
            } else if (device.address == m_connectionManager.getLastFailedConnectionAddress()) {
                status = kLastFailed;
            }
            OSW_debugOut(
                0,
                "HuAdapterServiceVexo55::%s() dev: addr[%s]name[%s]trusted[%d]conn_status[%d]cod[0x%x][%s]",
                "operator()", device.address.toString().c_str(), device.name.c_str(), device.trusted, status,
                device.cod, bt::codeOfDeviceToString(device.cod).c_str());
            done({index, device.address, device.name, device.cod,
                  static_cast<uint8_t>(device.trusted ? 1 : 0), status},
                 noError());
        }));
}

int HuAdapterServiceVexo55::removeHuPairing() {
    // The loop runs over this local list, so deleting from the database does not disturb the
    // iteration.
    std::vector<HuDeviceDb::Device> devices;
    m_btAdapter.deviceDb().getDevices(devices);
    int result = 0;
    for (const auto& device : devices) {
        if (device.type() != bt::RemoteDeviceType::headunit) {
            continue;
        }
        const BtStatus s = m_btAdapter.deviceDb().deleteDevice(device.record().bdAddr, false);
        LOG("delete device[%s]", bt::btStatusToString(s));
        result = s == BT_STATUS_SUCCESS ? 1 : 0;
    }
    return result;
}

// Follows the same path as startHuDevicePairing(): a connected head unit is disconnected first and
// its pairing is removed in the completion. If the disconnection fails or cannot be started, no
// pairing is deleted and the answer is 0.
void HuAdapterServiceVexo55::deletePairingWithHU(tarn::armi::Completion<int> done) {
    if (!m_btAdapter.isHuConnected()) {
        const int result = removeHuPairing();
        LOG("removeHuPairing[%d]", result);
        done(result, noError());
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    const BtStatus s = m_btAdapter.waitForHuDisconnection([this, alive, done](bool disconnected) {
        if (alive.expired()) {
            return;
        }
        OSW_debugOut(0, "HuAdapterServiceVexo55::%s() hu disc result[%d]", "operator()", disconnected);
        int result = 0;
        if (disconnected) {
            result = removeHuPairing();
            OSW_debugOut(0, "HuAdapterServiceVexo55::%s() removeHuPairing[%d]", "operator()", result);
        }
        done(result, noError());
    });
    if (s == BT_STATUS_PENDING) {
        disconnectHuDevice();
    } else {
        done(0, noError());
    }
}

void HuAdapterServiceVexo55::deletePairingWithMobilePhones(tarn::armi::Completion<int> done) {
    if (!hasMode(ConnectionMode::phone)) {
        LOG("NAD only");
        done(0, noError());
        return;
    }
    (void)m_connectionManager.stopAutoConnect();
    (void)m_connectionManager.removeAllAutoConnectDevices();
    // Automatic connection is stopped and its list cleared before this point, so it is not left to
    // act on phones that are being removed. The disconnection is requested only if a device is not
    // already disconnected. A pending one parks the answer for continueMobilePairingDeletion();
    // with other statuses removal goes ahead at once.
    if (m_connectionManager.getDeviceConnectionState() != ConnectionState::disconnected &&
        m_connectionManager.forceDisconnectDevice(m_connectionManager.getDeviceAddress()) ==
            util::Status::pending) {
        m_pendingMobilePairingDeletion = std::move(done);
        LOG("wait for phone disconnection");
        return;
    }
    LOG("pending");
    removeAllPairedPhones(std::move(done));
}

// Second half of deletePairingWithMobilePhones(), for use once the phone has disconnected. An
// answer must be parked, as an empty one is not tested for. The slot is cleared before the removal
// starts, so the request is carried on only once.
void HuAdapterServiceVexo55::continueMobilePairingDeletion() {
    LOG("delete pairing with mobile phones waiting");
    Answer answer = std::move(m_pendingMobilePairingDeletion);
    m_pendingMobilePairingDeletion = nullptr;
    removeAllPairedPhones(std::move(answer));
}

void HuAdapterServiceVexo55::removeAllPairedPhones(Answer answer) {
    m_phoneAdapter.proxy()->removeAllPairedDevices(
        phoneReply<unsigned long>([answer](const unsigned long& s) {
            OSW_debugOut(0, "HuAdapterServiceVexo55::%s() removeAllPairedDevices[%s]", "operator()",
                         bt::btStatusToString(s));
            // Success becomes 1 and other statuses 0; the error code stays clear in both cases, so
            // the number alone tells the caller the outcome.
            answer(s == kBtSuccess ? 1 : 0, noError());
        }));
}
