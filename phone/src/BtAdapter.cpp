/*
 * Runs the phone-side Bluetooth adapter: links, inquiry, service search and the device database.
 * Kit events enter through onGlobalEvent, which hands them to m_inquiry, m_sdp or the link
 * handling; results of an inquiry come back to onEvent, which writes them to m_db and
 * m_inqDevices. When a device later connects or pairs, storeInquiredDevice copies what the inquiry
 * learned into its database entry. Data link events take a separate path through
 * staticCmgrCallback to onCmgrEvent, and connection changes are posted to m_ioService before
 * listeners see them. The static callbacks reach the object through m_instance, so one adapter
 * exists at a time.
 */
#include "phone/src/BtAdapter.h"

#include <algorithm>
#include <stdexcept>

#include "bt/BtEvents.h"
#include "debug/OSW_debug.h"

namespace ph {

namespace {

// Kit event types handed to inquiry and discovery, and those only logged here.
enum : uint8_t {
    // These values share one switch in onGlobalEvent with the kit's BTEVENT_ constants, so a value
    // that collides with one used there fails to compile as a duplicate case.
    kInquiryResult = 1,
    kInquiryComplete = 2,
    kInquiryCanceled = 3,
    kModeChange = 9,
    kSetSniffSubratingCnf = 22,
    kSniffSubrateInfo = 23,
    kSetInquiryModeCnf = 24,
    kNameResult = 31,
    kSdpQueryRsp = 70,
    kSdpQueryErr = 71,
    kSdpQueryFailed = 72,
};

// HCI opcode, group in the upper six bits and command in the lower ten: group 0x02 shifted left by
// 10 is 0x0800, plus command 0x0D gives 0x080D. The completion callback compares the echoed opcode
// with it.
constexpr uint16_t kWriteLinkPolicy = 0x080D;
constexpr uint16_t kSniffBit = 0x0004;

// Builds log text from the set bits. All names but the first carry a leading blank that serves as
// separator: 0x0005 gives "MASTER_SLAVE_SWITCH SNIFF", 0x0004 gives " SNIFF", and 0 gives an empty
// text. Bits outside the table are left out.
std::string policyNames(uint16_t policy) {
    static const std::pair<uint16_t, const char*> names[] = {{0x0001, "MASTER_SLAVE_SWITCH"},
                                                             {0x0002, " HOLD"},
                                                             {0x0004, " SNIFF"},
                                                             {0x0008, " PARK"},
                                                             {0x0010, " SCATTER"}};
    std::string text;
    for (const auto& n : names) {
        if (policy & n.first) {
            text += n.second;
        }
    }
    return text;
}

}  // namespace

// Copies the entry out while the lock is held, so no reference into m_devices escapes to a caller
// that another thread's addDevice or clear could invalidate. On a miss, device keeps its former
// content.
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

// Updates the entry of a known address instead of appending, which keeps one entry per address
// however often an inquiry reports the same device. The latest name and class of device win.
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
    // The returned copy is made before the lock guard is destroyed, so the caller gets a
    // consistent snapshot.
    return m_devices;
}

// Passes its argument through unchanged; the point is the check. It is evaluated as an argument of
// m_db's constructor, so a second adapter throws before it builds a database object on the
// location. A check in the constructor body would come too late for that.
const std::string& BtAdapter::firstInstance(const std::string& dbLocation) {
    if (m_instance != nullptr) {
        throw std::logic_error("BtAdapter is already instantiated");
    }
    return dbLocation;
}

BtAdapter::BtAdapter(asio::io_service& io, const std::string& dbLocation)
    : bt::BtAdapterBase(io), m_db(io, firstInstance(dbLocation)), m_inquiry(io) {
    OSW_debugOut(1, "ph::BtAdapter::%s() ", "BtAdapter");
    // From here on get() and the static kit callbacks can find the object; they assert that this
    // pointer is set.
    m_instance = this;
    m_localDeviceName = "QX Telephone";
    m_db.setDbFilePrefix("btdb_ph_");
    m_inquiry.connect(asListener(), "BtAdapter");
    m_sdp.connect(asListener(), "BtAdapter");
}

// Listeners are detached first, so that inquiry and service search no longer report to an adapter
// being torn down. The active check is needed because deactivate() returns false on an inactive
// adapter, which would trip the assertion.
BtAdapter::~BtAdapter() {
    m_inquiry.disconnect(asListener());
    m_sdp.disconnect(asListener());
    if (m_blueSdkActive) {
        OSW_ASSERT(deactivate());
    }
}

// Requires that an adapter has been constructed. The downcast relies on the constructor having
// stored a BtAdapter in the pointer.
BtAdapter& BtAdapter::get() {
    OSW_ASSERT(m_instance != nullptr);
    return static_cast<BtAdapter&>(*m_instance);
}

bool BtAdapter::activate(bt::AccessibilityMode mode, unsigned int classOfDevice) {
    bool result = bt::BtAdapterBase::activate(mode, classOfDevice);
    // Registers the connection manager handler once the base is active. The flag keeps a repeated
    // activate() from registering the same handler structure twice; deactivate() clears it again.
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
    // Must come before the base is deactivated, since disconnectAclLink refuses to work once the
    // stack is inactive. Its status is only logged: a missing link does not stop the shutdown.
    BtStatus link = disconnectAclLink();
    OSW_debugOut(1, "ph::BtAdapter::%s() [%s]", __func__, bt::btStatusToString(link));
    // If the base refuses, the handler stays registered and the flag stays set, so the adapter
    // remains consistent and deactivate() can be called again.
    if (!bt::BtAdapterBase::deactivate()) {
        OSW_debugOut(1, "ph::BtAdapter::%s() [0]", __func__);
        return false;
    }
    if (m_cmgrRegistered) {
        BtStatus status = CMGR_DeregisterHandler(&m_cmgrHandler);
        OSW_ASSERT(status == BT_STATUS_SUCCESS || status == BT_STATUS_NOT_FOUND);
        // Resets the structure so that the next activate() registers a blank handler without state
        // from the previous session.
        m_cmgrHandler = CmgrHandler{};
        m_cmgrRegistered = false;
    }
    OSW_debugOut(1, "ph::BtAdapter::%s() [1]", __func__);
    return true;
}

// Starts a data link; the outcome arrives later in onCmgrEvent as CMEVENT_DATA_LINK_CON_CNF. The
// one handler carries one link, so a call while it is up returns BT_STATUS_FAILED, the same value
// as for an inactive stack.
BtStatus BtAdapter::createCmgrLink(const bt::BtAddress& address) {
    if (!m_blueSdkActive) {
        return BT_STATUS_FAILED;
    }
    // The flag describes the current attempt only. onCmgrEvent reads it on a missing key to choose
    // between repeating the connection and reporting it.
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

// Has to be called between createCmgrLink, which clears the flag, and the connection confirmation,
// which evaluates and clears it.
void BtAdapter::legacyPairingRequested() {
    m_legacyPairingRequested = true;
    OSW_debugOut(1, "ph::BtAdapter::%s() legacy pairing requested", __func__);
}

void BtAdapter::staticCmgrCallback(CmgrHandler* handler, CmgrEvent event, BtStatus status) {
    OSW_ASSERT(nullptr != m_instance);
    static_cast<BtAdapter*>(m_instance)->onCmgrEvent(handler, event, status);
}

// Posting defers the event to a later run of m_ioService, so listeners are not called from inside
// the kit's callback. The address is captured by value because the kit's device record may be gone
// by then.
void BtAdapter::emitConnection(int id, const bt::BtAddress& address, BtStatus status, uint8_t errCode,
                               bt::BtProfile profile) {
    m_ioService.post([this, id, address, status, errCode, profile] {
        emit(bt::makeConnectionEvent(static_cast<bt::ConnectionEvents::EventId>(id), address, status, errCode,
                                     profile, bt::RemoteDeviceType::mobile));
    });
}

void BtAdapter::onCmgrEvent(CmgrHandler* handler, CmgrEvent event, BtStatus status) {
    OSW_debugOut(1, "ph::BtAdapter::%s() event[%d] status[%s]", __func__, static_cast<int>(event),
                 bt::btStatusToString(status));
    if (event == CMEVENT_DATA_LINK_DIS) {
        OSW_ASSERT(nullptr != handler && nullptr != handler->remDev);
        // Address and error code are copied before CMGR_RemoveDataLink, after which the handler
        // may no longer refer to this device.
        const bt::BtAddress address(handler->remDev->bdAddr);
        const uint8_t errCode = handler->errCode;
        OSW_debugOut(1, "ph::BtAdapter::%s() status[%s] errCode[%u]", __func__, bt::btStatusToString(status),
                     errCode);
        m_legacyPairingRequested = false;
        CMGR_RemoveDataLink(handler);
        // The handler has just given up its own hold on the link. If something else still uses the
        // ACL, it is broken off by force.
        if (isLinkInUse(address.toBdAddr())) {
            BtStatus forced = forceDisconnectDevice(address, kUserTerminated);
            OSW_ERROR("link still in use - break link off[%s] addr[%s]", bt::btStatusToString(forced),
                      address.toString().c_str());
        }
        // Leaves a note for onLinkDisconnect, so that one loss is not reported twice. For device
        // A: this branch adds A and emits Disconnected; the ACL's own event then finds A, erases
        // it and stays silent.
        m_lossReported.push_back(address);
        emitConnection(bt::ConnectionEvents::Disconnected, address, status, errCode, bt::BtProfile::ACL);
    } else if (event == CMEVENT_DATA_LINK_CON_CNF) {
        OSW_ASSERT(nullptr != handler && nullptr != handler->remDev);
        const bt::BtAddress address(handler->remDev->bdAddr);
        const uint8_t errCode = handler->errCode;
        m_db.setInRange(address, true);
        // Both errors mean the stored pairing no longer works, so the device's entry is deleted
        // and a later connection does not start from the same stale key.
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
        // A missing key without a pairing request leads to a silent second attempt: the entry was
        // deleted above, createCmgrLink is posted and no event is emitted. With
        // legacyPairingRequested() called during the attempt, the failure is reported below
        // instead.
        if (errCode == kMissingKey && !m_legacyPairingRequested) {
            OSW_debugOut(1,
                         "ph::BtAdapter::%s() BEC_MISSING_KEY but pairing not requested - repeat connection",
                         __func__);
            m_ioService.post([this, address] { createCmgrLink(address); });
            return;
        }
        m_legacyPairingRequested = false;
        // Failed attempts are emitted as Connected too, so a listener has to look at status and
        // errCode before it treats the link as up.
        emitConnection(bt::ConnectionEvents::Connected, address, status, errCode, bt::BtProfile::CMGR);
    }
}

// The data link is removed before the ACL goes (the head-unit side releases it first), so the
// ACL's loss reaches the head-unit side through the link event.
void BtAdapter::onLinkDisconnect(const ::BtEvent* event) {
    if (event->p.remDev == nullptr) {
        return;
    }
    const bt::BtAddress address(event->p.remDev->bdAddr);
    const auto reported = std::find(m_lossReported.begin(), m_lossReported.end(), address);
    if (reported != m_lossReported.end()) {
        // One note cancels one link event. A later ACL loss of the same device without a preceding
        // data link event is therefore reported again.
        m_lossReported.erase(reported);
        return;
    }
    OSW_debugOut(1, "ph::BtAdapter::%s() ACL down errCode[%u] addr[%s]", __func__, event->errCode,
                 address.toString().c_str());
    emitConnection(bt::ConnectionEvents::Disconnected, address, BT_STATUS_SUCCESS, event->errCode,
                   bt::BtProfile::ACL);
}

BtStatus BtAdapter::startInquiry(BtInquiry::BtCod filter) {
    // Entries of an earlier inquiry are dropped before the new one starts, and the list stays
    // empty if the start fails. storeInquiredDevice then finds nothing for devices seen only
    // earlier.
    m_inqDevices.clear();
    return m_inquiry.startInquiry(filter, &m_globalHandler);
}

BtStatus BtAdapter::cancelInquiry() {
    return m_inquiry.cancelInquiry();
}

BtStatus BtAdapter::getRemoteName(const bt::BtAddress& address) {
    return m_inquiry.getRemoteName(address, &m_globalHandler);
}

// The return value covers only the start of the query. The answer arrives as one of the kSdpQuery
// events, which onGlobalEvent passes to m_sdp.
BtStatus BtAdapter::searchServices(const bt::BtAddress& address,
                                   const std::vector<bt::SdpServiceClass>& services) {
    if (!m_blueSdkActive) {
        return BT_STATUS_FAILED;
    }
    return m_sdp.searchServices(address, services, &m_globalHandler);
}

BtStatus BtAdapter::setActiveLinkPolicy(uint16_t policy, const bt::BtAddress& address) {
    const BD_ADDR a = address.toBdAddr();
    BtRemoteDevice* remDev = ME_FindRemoteDeviceP(a.addr);
    if (remDev == nullptr) {
        return BT_STATUS_NO_CONNECTION;
    }
    // When the new policy forbids sniff, the device is asked to leave that mode first. A failure
    // is logged, and the policy is written regardless.
    if (!(policy & kSniffBit)) {
        BtStatus stop = ME_StopSniff(remDev);
        OSW_debugOut(1, "ph::BtAdapter::%s() ME_StopSniff[%s]", __func__, bt::btStatusToString(stop));
    }
    // Allocated on the heap because the command may complete after this method has returned. While
    // it is pending, the token belongs to staticLinkPolicyComplete, which deletes it.
    auto* token = new MeCommandToken{};
    token->callback = &BtAdapter::staticLinkPolicyComplete;
    token->in.hciCommand = kWriteLinkPolicy;
    token->in.parmLen = 4;
    // HCI parameters are little-endian, handle first, then policy. Handle 0x002A with policy
    // 0x0005 is sent as 2A 00 05 00, which makes the length of 4.
    token->in.parms[0] = static_cast<uint8_t>(remDev->hciHandle & 0xFF);
    token->in.parms[1] = static_cast<uint8_t>(remDev->hciHandle >> 8);
    token->in.parms[2] = static_cast<uint8_t>(policy & 0xFF);
    token->in.parms[3] = static_cast<uint8_t>(policy >> 8);
    token->in.event = HCE_COMMAND_COMPLETE;
    BtStatus status = ME_SendHciCommandSync(token);
    OSW_debugOut(1, "ph::BtAdapter::%s() policy[0x%02x][%s]handler[%u]result[%s]token[%p]", __func__, policy,
                 policyNames(policy).c_str(), remDev->hciHandle, bt::btStatusToString(status),
                 static_cast<void*>(token));
    // Any status other than pending means no completion will take the token over, so it is freed
    // here. Freeing it while pending would leave the kit with a dangling pointer.
    if (status != BT_STATUS_PENDING) {
        delete token;
    }
    return status;
}

void BtAdapter::staticLinkPolicyComplete(const ::BtEvent* event) {
    OSW_ASSERT(nullptr != m_instance);
    if (event == nullptr || event->eType != BTEVENT_COMMAND_COMPLETE) {
        return;
    }
    MeCommandToken* token = event->p.meToken;
    if (token == nullptr) {
        OSW_ERROR("meToken empty");
        return;
    }
    if (token->p.event == 0) {
        // Malformed completions are only logged; control still reaches the delete at the end, as
        // the token is finished either way.
        OSW_ERROR("unacceptable HciEventType");
    } else if (token->p.parms == nullptr || token->p.parmLen < 6) {
        OSW_ERROR("broken HCI cmd. parameters");
    } else {
        const uint8_t* p = token->p.parms;
        // Layout of the completion: packet count, opcode in two bytes, status, handle in two
        // bytes, hence the minimum of 6. For 01 0D 08 00 2A 00 the opcode is 0x0D | 0x08 << 8 =
        // 0x080D, the result 0 and the handle 42.
        const uint16_t opcode = static_cast<uint16_t>(p[1] | p[2] << 8);
        if (opcode == kWriteLinkPolicy) {
            OSW_debugOut(1, "ph::BtAdapter::%s() SetActiveLinkPolicy done result[%u] handle[%u]", __func__,
                         p[3], static_cast<unsigned>(p[4] | p[5] << 8));
        }
    }
    delete token;
}

// Moves the database write out of the kit callback and onto m_ioService.
void BtAdapter::postFlush() {
    m_ioService.post([this] { m_db.flush(); });
}

// Brings an existing database entry up to date with the last inquiry. Devices the inquiry did not
// list are skipped entirely, including the in-range mark and the flush. A failed read of class or
// name leaves that field alone, and equal values are not written again.
void BtAdapter::storeInquiredDevice(const BtRemoteDevice* remDev, bool inRange) {
    if (remDev == nullptr) {
        return;
    }
    const bt::BtAddress address(remDev->bdAddr);
    bt::RemoteDevice found;
    if (!m_inqDevices.getDevice(address, found)) {
        return;
    }
    uint32_t cod = 0;
    if (m_db.getDeviceCOD(address, cod) == BT_STATUS_SUCCESS && cod != found.cod) {
        m_db.setDeviceCOD(address, found.cod);
        OSW_debugOut(1, "ph::BtAdapter::%s() setDeviceCOD[%s] cod[0x%x]", __func__,
                     address.toString().c_str(), found.cod);
    }
    std::string name;
    if (m_db.getDeviceName(address, name) == BT_STATUS_SUCCESS && name != found.name) {
        m_db.setDeviceName(address, found.name);
    }
    if (inRange) {
        m_db.setInRange(address, true);
    }
    postFlush();
}

void BtAdapter::onGlobalEvent(const ::BtEvent* event) {
    // The base sees every event first, even those dropped by the range check below.
    bt::BtAdapterBase::onGlobalEvent(event);
    if (event == nullptr || event->eType < 1 || event->eType > 104) {
        return;
    }
    switch (event->eType) {
        case kInquiryResult:
        case kInquiryComplete:
        case kInquiryCanceled:
        case kSetInquiryModeCnf:
        case kNameResult:
            m_inquiry.handleEvent(event);
            break;
        case BTEVENT_LINK_CONNECT_IND:
            storeInquiredDevice(event->p.remDev, true);
            break;
        case BTEVENT_LINK_CONNECT_CNF:
            storeInquiredDevice(event->p.remDev, event->errCode != 0);
            break;
        case BTEVENT_LINK_DISCONNECT:
            onLinkDisconnect(event);
            break;
        case kModeChange:
        case kSetSniffSubratingCnf:
        case kSniffSubrateInfo:
            if (event->p.remDev != nullptr) {
                OSW_debugOut(1, "ph::BtAdapter::%s() event[%u] addr[%s] mode[%u]", __func__, event->eType,
                             bt::BtAddress(event->p.remDev->bdAddr).toString().c_str(),
                             event->p.remDev->mode);
            }
            break;
        case BTEVENT_PAIRING_COMPLETE:
            OSW_debugOut(1, "ph::BtAdapter::%s() error code[%s]", __func__,
                         bt::btErrCodeToString(event->errCode));
            if (event->errCode == 0) {
                // Passing false leaves the in-range mark as it is; it does not clear it.
                storeInquiredDevice(event->p.remDev, false);
            }
            break;
        case kSdpQueryRsp:
        case kSdpQueryErr:
        case kSdpQueryFailed:
            m_sdp.handleEvent(event);
            break;
        case BTEVENT_HCI_INITIALIZED:
            OSW_debugOut(1, "ph::BtAdapter::%s() %s", __func__, "HCI_INITIALIZED");
            break;
        case BTEVENT_HCI_FATAL_ERROR:
            OSW_debugOut(1, "ph::BtAdapter::%s() %s", __func__, "HCI_FATAL_ERROR");
            break;
        case BTEVENT_HCI_FAILED:
            OSW_debugOut(1, "ph::BtAdapter::%s() %s", __func__, "HCI_FAILED");
            break;
        default:
            break;
    }
}

void BtAdapter::onEvent(const util::Event& event) {
    bt::BtAdapterBase::onEvent(event);
    // The class id selects the concrete event type, 2 for inquiry and 4 for service search; the
    // assertion after each cast checks that id and type agree.
    if (event.getClassId() == 2) {
        const auto* inquiryEv = dynamic_cast<const bt::BtInquiryEvent*>(&event);
        OSW_ASSERT(inquiryEv != nullptr);
        OSW_debugOut(1, "ph::BtAdapter::%s() inquiry event: %s", __func__, inquiryEv->toString().c_str());
        switch (inquiryEv->getEventId()) {
            case bt::BtInquiryEvents::Cancelled:
            case bt::BtInquiryEvents::Error:
            case bt::BtInquiryEvents::Success:
                // Devices found during an inquiry are written to m_db without a flush; this single
                // flush at its end, also after cancel or error, covers them all.
                m_db.flush();
                break;
            case bt::BtInquiryEvents::RemoteDevice:
            case bt::BtInquiryEvents::RemoteDeviceName: {
                const auto& parcels = inquiryEv->getParcels();
                const auto address = parcels.get<bt::BtAddress>("btaddr");
                const auto name = parcels.get<std::string>("btname");
                const auto cod = parcels.get<unsigned int>("btcod");
                m_db.setDeviceName(address, name);
                if (inquiryEv->getEventId() == bt::BtInquiryEvents::RemoteDevice) {
                    m_db.setDeviceCOD(address, cod);
                    m_inqDevices.addDevice(address, cod, name);
                } else {
                    // A name answer may come without a class of device; 0 must not overwrite the
                    // stored one.
                    if (cod != 0) {
                        m_db.setDeviceCOD(address, cod);
                    }
                    // A name answer can arrive outside an inquiry, with no closing event to
                    // trigger the flush, so it is flushed at once.
                    m_db.flush();
                }
                break;
            }
            default:
                break;
        }
    } else if (event.getClassId() == 4) {
        const auto* sdpEv = dynamic_cast<const bt::BtSdpEvent*>(&event);
        OSW_ASSERT(sdpEv != nullptr);
        OSW_debugOut(1, "ph::BtAdapter::%s() sdp event: %s", __func__, sdpEv->toString().c_str());
    } else {
        OSW_debugOut(1, "ph::BtAdapter::%s() event id[%d]", __func__, static_cast<int>(event.getClassId()));
    }
}

}  // namespace ph
