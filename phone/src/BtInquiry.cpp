/*
 * Runs a device search and fetches the names of the devices it finds. startInquiry() resets the
 * search state and starts the kit's search, and its completion event starts firstPass(), which
 * asks for one name and returns. The name result comes back through handleEvent(), is matched to
 * m_request and goes by m_routine to a handler that resumes the walk at m_position. Devices left
 * without a name are asked once more by secondPass(), which ends with Success or Full. Single
 * requests from getRemoteName() share m_request, so one name request is outstanding at a time.
 */
#include "phone/src/BtInquiry.h"

#include <cstring>

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"

namespace ph {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// 8 units make a search of at most 10.24 s.
constexpr uint8_t kInquiryLength = 8;  // x 1.28 s
constexpr uint8_t kMaxResponses = 50;
// Controllers before HCI version 4 (Bluetooth 2.1) have no extended inquiry response.
constexpr uint8_t kEirVersion = 4;
// The two masks pick bits 8 to 12 and bits 2 to 7; the service bits above them play no part in
// filtering. A class of 0x5A020C gives major 0x0200 and minor 0x000C.
constexpr uint32_t kMajorClass = 0x1F00;
constexpr uint32_t kMinorClass = 0x00FC;
// The kit's status while its HCI is being initialised.
constexpr BtStatus kHciInitErr = 22;

const char* status(BtStatus s) {
    return bt::btStatusToString(s);
}

std::string text(const BD_ADDR& address) {
    return bt::BtAddress(address).toString();
}

// Two digits and a space per byte: 0x4F 0x0A becomes "4F 0A " with the trailing space kept. Length
// 0 gives an empty string without reading data.
std::string hexDump(const uint8_t* data, uint8_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
        out += ' ';
    }
    return out;
}

}  // namespace

BtInquiry::BtInquiry(asio::io_service& io) : util::EventEmitter("BtInquiry"), m_io(io) {}

// The major class must match exactly, while a minor class of 0 on either side matches any minor
// class. With filter 0x0204, a device of 0x020C is rejected (minor 0x0C against 0x04), but 0x0200
// is accepted.
bool BtInquiry::firstPassAccepts(BtCod filter, uint32_t cod) {
    if (filter == 0) {
        return true;
    }
    if ((cod & kMajorClass) != (filter & kMajorClass)) {
        return false;
    }
    const uint32_t minor = cod & kMinorClass;
    const uint32_t wanted = filter & kMinorClass;
    return !(minor != 0 && wanted != 0 && minor != wanted);
}

// Looser than the first test, as the minor class is not compared: filter 0x0204 accepts 0x020C
// here. Devices are marked for this pass only after they passed the first test.
bool BtInquiry::secondPassAccepts(BtCod filter, uint32_t cod) {
    return filter == 0 || (cod & kMajorClass) == (filter & kMajorClass);
}

// Returns the status of ME_Inquiry() alone; the names follow later as events. The handler is kept,
// because the name passes put it into their requests.
BtStatus BtInquiry::startInquiry(BtCod filter, BtHandler* handler) {
    Lock lock(m_mutex);
    if (handler == nullptr) {
        OSW_debugOut(1, "Inq::%s() No bt handler specified.", __func__);
        return BT_STATUS_FAILED;
    }
    pruneDeviceList();
    m_filter = filter;
    m_handler = handler;
    m_found = 0;
    // A null position makes the next enumeration begin at the head of the kit's list.
    m_position = nullptr;
    // A cancel left over from an earlier search would otherwise end the new one at its first pass.
    m_cancelRequested = false;
    m_secondPass.clear();
    // A refused mode change is only logged, and the search starts all the same.
    BtStatus mode = ME_SetInquiryMode(INQ_MODE_EXTENDED);
    OSW_debugOut(1, "Inq::%s() ME_SetInquiryMode[%s]", __func__, status(mode));
    BtStatus s = ME_Inquiry(BT_IAC_GIAC, kInquiryLength, kMaxResponses);
    OSW_debugOut(1, "Inq::%s() ME_Inquiry[%s]", __func__, status(s));
    return s;
}

BtStatus BtInquiry::cancelInquiry() {
    Lock lock(m_mutex);
    // During the name passes the kit's search is already over, so there is nothing to cancel in
    // the kit. The flag is seen by passMayRun() when the outstanding name result arrives, and
    // Cancelled is posted then; PENDING tells the caller to wait for it.
    if (m_namePhase) {
        m_cancelRequested = true;
        return BT_STATUS_PENDING;
    }
    return ME_CancelInquiry();
}

BtStatus BtInquiry::getRemoteName(const bt::BtAddress& address, BtHandler* handler) {
    Lock lock(m_mutex);
    if (handler == nullptr) {
        OSW_debugOut(1, "Inq::%s() No bt handler specified.", __func__);
        return BT_STATUS_FAILED;
    }
    // m_request belongs to the kit until its result arrives, so a second request must not
    // overwrite it. This also refuses single requests while a pass waits for a name.
    if (m_requestBusy) {
        OSW_debugOut(1, "Inq::%s() A RemoteDeviceName query is already active.", __func__);
        return BT_STATUS_IN_USE;
    }
    m_handler = handler;
    const BtStatus s = requestName(address.toBdAddr(), Routine::single);
    // Filled here and not in requestName(), which the repetitions use too; otherwise the count
    // would start anew with each repetition.
    m_retries = kNameRetries;
    return s;
}

// Only PENDING means that a name result will follow. With any other status the request is released
// before returning, and the caller has to carry on by itself.
BtStatus BtInquiry::requestName(const BD_ADDR& address, Routine routine) {
    m_request = MeNameRequest{};
    m_request.handler = m_handler;
    m_request.bdAddr = address;
    DS_GetPageScanInfo(&address, &m_request.psi);
    m_routine = routine;
    // Marked before the kit is called, since isOwnNameResult() drops results while no request is
    // busy.
    m_requestBusy = true;
    BtStatus s = ME_GetRemoteDeviceName(&m_request);
    OSW_debugOut(1, "Inq::%s() Get Remote Device name is started [%s]", __func__, status(s));
    if (s != BT_STATUS_PENDING) {
        // A refusal during HCI initialisation is not logged as an error.
        if (s != kHciInitErr) {
            OSW_ERROR("name request of %s refused [%s]", text(address).c_str(), status(s));
        }
        // No result follows: the request is free again.
        m_requestBusy = false;
        m_routine = Routine::none;
    }
    return s;
}

// Deletion runs one step behind the enumeration: an entry is marked, the enumeration moves past
// it, and only then is it deleted. Deleting the current entry would take away the position from
// which DS_EnumDeviceList() finds the next one.
void BtInquiry::pruneDeviceList() {
    BtDeviceContext* entry = nullptr;
    BtDeviceContext* toDelete = nullptr;
    auto deleteMarked = [&toDelete] {
        if (toDelete != nullptr) {
            // The address is copied because the entry it lies in goes away with the deletion.
            const BD_ADDR address = toDelete->addr;
            toDelete = nullptr;
            const BtStatus deleted = DS_DeleteDevice(&address);
            if (deleted != BT_STATUS_SUCCESS) {
                // Kept by the kit (a link in use): the search goes on without deleting it.
                OSW_ERROR("inquired device %s not deleted [%s]", text(address).c_str(), status(deleted));
            }
        }
    };
    while (DS_EnumDeviceList(&entry) == BT_STATUS_SUCCESS) {
        deleteMarked();
        // Paired or trusted devices stay listed whatever the state of their link.
        const bool kept = entry->state & (BDS_PAIRED | BDS_TRUSTED);
        if (!kept && (entry->link == nullptr || entry->link->state != BDS_DISCONNECTED)) {
            OSW_debugOut(1, "Inq::%s() adr[%s] bdcToDel[%p]", __func__, text(entry->addr).c_str(),
                         static_cast<void*>(entry));
            toDelete = entry;
        }
    }
    // The loop ends before an entry marked in its last round is deleted, so that one is handled
    // here.
    deleteMarked();
}

void BtInquiry::handleEvent(const ::BtEvent* event) {
    if (event == nullptr || event->eType < 1 || event->eType > 31) {
        return;
    }
    // Held through the whole dispatch, so the passes and name handlers called below rely on it and
    // do not lock themselves.
    Lock lock(m_mutex);
    switch (event->eType) {
        case BTEVENT_INQUIRY_RESULT:
            if (event->errCode == 0) {
                logInquiryResult(event);
            }
            break;
        case BTEVENT_INQUIRY_COMPLETE:
            if (event->errCode == 0) {
                m_position = nullptr;
                firstPass();
            }
            break;
        case BTEVENT_INQUIRY_CANCELED:
            post(bt::BtInquiryEvents::Cancelled);
            break;
        // The extended inquiry response is installed once the kit confirms the mode set by
        // startInquiry().
        case BTEVENT_SET_INQUIRY_MODE_CNF:
            installExtInquiryResponse();
            break;
        case BTEVENT_NAME_RESULT:
            // Must come before the switch on m_routine: a foreign result would otherwise release
            // this request and move the walk on too early.
            if (!isOwnNameResult(event)) {
                OSW_debugOut(1, "Inq::%s() name result of another request, dropped", __func__);
                break;
            }
            switch (m_routine) {
                case Routine::firstPass:
                    onFirstPassName(event);
                    break;
                case Routine::secondPass:
                    onSecondPassName(event);
                    break;
                case Routine::single:
                    onSingleName(event);
                    break;
                case Routine::none:
                    break;
            }
            break;
        default:
            break;
    }
}

// Only writes to the log; the passes take their devices from the kit's device list, not from these
// results.
void BtInquiry::logInquiryResult(const ::BtEvent* event) {
    const auto* result = static_cast<const BtInquiryResult*>(event->p.family);
    if (result == nullptr) {
        return;
    }
    OSW_debugOut(1, "Inq::%s() inqResult BDADDRES: [%s], COD [0x%x] inqType [%d]", __func__,
                 text(result->bdAddr).c_str(), result->classOfDevice, result->inqMode);
    if (result->inqMode != INQ_MODE_EXTENDED) {
        return;
    }
    // Ordered by type number starting at BT_EIR_FLAGS and read at type - 1, so type 9 gives
    // EIR_REM_NAME_WHOLE. A new type has to keep this order.
    static const char* const labels[] = {"EIR_FLAGS",
                                         "EIR_SRV_CLASS_16_PART",
                                         "EIR_SRV_CLASS_16_WHOLE",
                                         "EIR_SRV_CLASS_32_PART",
                                         "EIR_SRV_CLASS_32_WHOLE",
                                         "EIR_SRV_CLASS_128_PART",
                                         "EIR_SRV_CLASS_128_WHOLE",
                                         "EIR_REM_NAME_PART",
                                         "EIR_REM_NAME_WHOLE",
                                         "EIR_TX_POWER"};
    for (uint8_t type = BT_EIR_FLAGS; type <= BT_EIR_TX_POWER; ++type) {
        uint8_t length = 0;
        const uint8_t* data = ME_GetEirAdData(result->extInqResp, type, &length);
        if (data == nullptr) {
            continue;
        }
        if (type == BT_EIR_REM_NAME_PART || type == BT_EIR_REM_NAME_WHOLE) {
            // The name in the response has no terminating zero, so its length bounds the copy.
            const std::string name(reinterpret_cast<const char*>(data), length);
            OSW_debugOut(1, "Inq::%s() %s[%s]", __func__, labels[type - 1], name.c_str());
        } else {
            OSW_debugOut(1, "Inq::%s() %s", __func__, labels[type - 1]);
        }
        OSW_debugOut(2, "%s", hexDump(data, length).c_str());
    }
}

void BtInquiry::installExtInquiryResponse() {
    const uint8_t version = ME_GetBtVersion();
    if (version < kEirVersion) {
        OSW_debugOut(1, "Inq::%s() ME_GetBtVersion to old [%d]", __func__, version);
        return;
    }
    // Clears what an earlier call left behind, as the new response may be shorter.
    std::memset(m_extInquiryResponse, 0, sizeof m_extInquiryResponse);
    const uint8_t length = ME_AutoCreateExtInquiryRsp(m_extInquiryResponse, sizeof m_extInquiryResponse);
    BtStatus s = ME_SetExtInquiryRsp(0, m_extInquiryResponse, length);
    OSW_debugOut(1, "Inq::%s() ME_SetExtInquiryRsp[%s]", __func__, status(s));
}

// Called at the start and at each resumption of a pass, which makes it the point where a cancel
// takes effect. When it returns false, the name phase is over and the closing event is already
// posted, so the caller just returns.
bool BtInquiry::passMayRun() {
    OSW_debugOut(1, "Inq::%s() start", __func__);
    m_namePhase = true;
    // Both name handlers release the request before they resume a pass, so a busy request here is
    // a single one started earlier. The search then ends with Error.
    if (m_requestBusy) {
        OSW_debugOut(1, "Inq::%s() A RemoteDeviceName query is already active.", __func__);
        m_namePhase = false;
        post(bt::BtInquiryEvents::Error);
        return false;
    }
    if (m_cancelRequested || m_handler == nullptr) {
        m_position = nullptr;
        m_cancelRequested = false;
        m_namePhase = false;
        post(bt::BtInquiryEvents::Cancelled);
        return false;
    }
    return true;
}

// Walks on from m_position and returns as soon as one request is pending; onFirstPassName() calls
// it again for the next device. Two matching devices therefore take three calls, the last of which
// reaches the end of the list and starts the second pass.
void BtInquiry::firstPass() {
    if (!passMayRun()) {
        return;
    }
    while (DS_EnumDeviceList(&m_position) == BT_STATUS_SUCCESS) {
        const BtDeviceContext* device = m_position;
        const bool inRange = device->state & BDS_IN_RANGE;
        OSW_debugOut(1, "Inq::%s() Enum dev %s", __func__, text(device->addr).c_str());
        OSW_debugOut(1, "Inq::%s() in range[%d], filter[0x%x], remdev cod[0x%x]", __func__, inRange, m_filter,
                     device->classOfDevice);
        if (inRange && firstPassAccepts(m_filter, device->classOfDevice)) {
            const BtStatus s = requestName(device->addr, Routine::firstPass);
            OSW_debugOut(1, "Inq::%s() Get remote device [%s] name", __func__, text(device->addr).c_str());
            if (s == BT_STATUS_PENDING) {
                return;
            }
            // A refused request brings no result event, so the device is marked here and the loop
            // itself goes on to the next one.
            m_secondPass.insert(bt::BtAddress(device->addr).toRawString());
            continue;
        }
        OSW_debugOut(1, "Inq::%s() Skip remote device [%s] name querying because of COD.", __func__,
                     text(device->addr).c_str());
    }
    m_requestBusy = false;
    // The second pass walks the same list from its head again.
    m_position = nullptr;
    secondPass();
}

// Works like firstPass(), but only on marked devices that are still in range. Each is asked once
// here: a refusal or an empty name leaves the mark in place, yet the walk does not return to it.
void BtInquiry::secondPass() {
    if (!passMayRun()) {
        return;
    }
    while (DS_EnumDeviceList(&m_position) == BT_STATUS_SUCCESS) {
        const BtDeviceContext* device = m_position;
        const bool marked = m_secondPass.count(bt::BtAddress(device->addr).toRawString()) != 0;
        const bool inRange = device->state & BDS_IN_RANGE;
        OSW_debugOut(1, "Inq::%s() context[%d], in range[%d], filter[0x%x], remdev cod[0x%x]", __func__,
                     marked, inRange, m_filter, device->classOfDevice);
        if (marked && inRange && secondPassAccepts(m_filter, device->classOfDevice)) {
            const BtStatus s = requestName(device->addr, Routine::secondPass);
            OSW_debugOut(1, "Inq::%s() Get Remote Device name is started.", __func__);
            if (s == BT_STATUS_PENDING) {
                return;
            }
            continue;
        }
        OSW_debugOut(1, "Inq::%s() Second name request not started for this device", __func__);
    }
    m_position = nullptr;
    m_namePhase = false;
    // Full from 16 counted devices on; 15 still give Success. Paired devices do not count, see
    // countFound().
    post(m_found < kFullCount ? bt::BtInquiryEvents::Success : bt::BtInquiryEvents::Full);
}

// The kit returns the address of the request it answers, so comparing pointers tells this object's
// request from those of others.
bool BtInquiry::isOwnNameResult(const ::BtEvent* event) const {
    const auto* result = static_cast<const MeNameResult*>(event->p.family);
    return m_requestBusy && result != nullptr && result->request == &m_request;
}

// Releases the request first, so that the handler may start the next one. The name stays empty
// when the kit gave none, and the return value is null when the device has left the list.
BtDeviceContext* BtInquiry::takeResult(const ::BtEvent* event, std::string& name) {
    const auto* result = static_cast<const MeNameResult*>(event->p.family);
    m_requestBusy = false;
    m_routine = Routine::none;
    if (result->name != nullptr) {
        // The length is an upper limit; a zero byte before it ends the name earlier.
        name.assign(result->name, strnlen(result->name, result->length));
    }
    return DS_FindDevice(&m_request.bdAddr);
}

void BtInquiry::countFound(const BtDeviceContext* device) {
    if (!(device->state & BDS_PAIRED)) {
        ++m_found;
    }
}

void BtInquiry::onFirstPassName(const ::BtEvent* event) {
    std::string name;
    BtDeviceContext* device = takeResult(event, name);
    if (device != nullptr) {
        const bt::BtAddress address(device->addr);
        if (event->errCode == 0 && !name.empty()) {
            countFound(device);
            OSW_debugOut(1, "Inq::%s() Name[%s]adr[%s]COD[0x%x]", __func__, name.c_str(),
                         address.toString().c_str(), device->classOfDevice);
            post(bt::BtInquiryEvents::RemoteDevice, address, name, device->classOfDevice);
            m_secondPass.erase(address.toRawString());
        } else {
            // An error and an empty name are treated alike: the device gets its second try.
            m_secondPass.insert(address.toRawString());
        }
    }
    // Runs even if the device is gone or the name failed, because nothing else resumes the walk.
    firstPass();
}

void BtInquiry::onSecondPassName(const ::BtEvent* event) {
    std::string name;
    BtDeviceContext* device = takeResult(event, name);
    if (device != nullptr && event->errCode == 0 && !name.empty()) {
        const bt::BtAddress address(device->addr);
        countFound(device);
        OSW_debugOut(1, "Inq::%s() Name[%s]addr[%s]COD[%x]", __func__, name.c_str(),
                     address.toString().c_str(), device->classOfDevice);
        post(bt::BtInquiryEvents::RemoteDevice, address, name, device->classOfDevice);
        m_secondPass.erase(address.toRawString());
    }
    secondPass();
}

// Repeats the request only for an empty name without an error. With kNameRetries at 5, a device
// that keeps answering with an empty name is asked six times, and then no event is posted. An
// error ends the request at once, also without an event.
void BtInquiry::onSingleName(const ::BtEvent* event) {
    std::string name;
    BtDeviceContext* device = takeResult(event, name);
    if (device == nullptr) {
        return;
    }
    const bt::BtAddress address(device->addr);
    OSW_debugOut(1, "Inq::%s() dev[%s]err[%s]NameLen[%d]", __func__, address.toString().c_str(),
                 bt::btErrCodeToString(event->errCode), static_cast<int>(name.size()));
    if (event->errCode != 0) {
        return;
    }
    if (!name.empty()) {
        m_retries = 0;
        OSW_debugOut(1, "Inq::%s() adr[%s]name[%s]COD[0x%x]", __func__, address.toString().c_str(),
                     name.c_str(), device->classOfDevice);
        post(bt::BtInquiryEvents::RemoteDeviceName, address, name, device->classOfDevice);
    } else if (m_retries > 0) {
        OSW_debugOut(1, "Inq::%s() Get Remote Device name repeated because of empty name [%s][%d]", __func__,
                     address.toString().c_str(), m_retries);
        --m_retries;
        // The address comes from the kit's device entry; m_request.bdAddr would not do, since
        // requestName() clears m_request before it copies the address.
        requestName(device->addr, Routine::single);
    } else {
        OSW_debugOut(1, "Inq::%s() Unable to get Remote Device name!", __func__);
    }
}

// Hands the event to the loop, so listeners run there and not under the lock held by the caller.
// The arguments are captured by value because the handler runs after this call has returned; the
// object itself must still exist then.
void BtInquiry::post(int id, const bt::BtAddress& address, const std::string& name, uint32_t cod) {
    m_io.post([this, id, address, name, cod] {
        bt::BtInquiryEvent event(static_cast<bt::BtInquiryEvents::EventId>(id));
        // Only these two events carry a device; the closing events have no parcels.
        if (id == bt::BtInquiryEvents::RemoteDevice || id == bt::BtInquiryEvents::RemoteDeviceName) {
            auto& parcels = event.getParcels();
            parcels.add<bt::BtAddress>("btaddr") = address;
            parcels.add<std::string>("btname") = name;
            parcels.add<unsigned int>("btcod") = cod;
        }
        emit(event);
    });
}

}  // namespace ph
