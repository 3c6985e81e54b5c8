/*
 * Holds the connection state of one device, answers questions about it, and passes changes on to
 * registered listeners. activate() opens the service connectors the allowed modes need; their
 * events then arrive in onServiceEvent(), which sorts them by connector id and class id and hands
 * them to the phone or nad handlers. The queries combine the overall device state, the list of
 * per-service states and the two SIM access states. The auto-connect list has to be loaded before
 * it can be saved. deactivate() stops timers and waits first, then marks the object inactive, and
 * closes the links last.
 */
#include "hu/src/ConnectionManagerVexo55.h"

#include <algorithm>
#include <stdexcept>

#include "debug/OSW_debug.h"
#include "proxies/NadEvents.h"

// Nothing is opened here; that waits for activate(). The id given to each connector is the one
// onServiceEvent() compares to find the source of an event.
ConnectionManagerVexo55::ConnectionManagerVexo55(tarn::armi::IoService& io, HfRouter& hfRouter,
                                                 PbapRouter& pbapRouter, MapRouter& mapRouter,
                                                 DeviceSettingAgent& settingAgent)
    : ConnectionManager(hfRouter, pbapRouter, mapRouter),
      m_phoneAdapter(this, phoneAdapterId, "ConnMng->PhAdapter", io, PhoneAdapterInterface::socketPath),
      m_nadAdapter(this, nadAdapterId, "ConnMng->NadAdapter", io, NadAdapterInterface::socketPath),
      m_sapServer(this, sapServerId, "ConMng->SapService", io, SapServerInterface::socketPath),
      m_deviceSettingAgent(settingAgent),
      m_aclDiscTimer(io, "aclDisc"),
      m_devDiscTimer(io, "devDisc"),
      m_autoConnTimer(io, "autoConn"),
      m_rSapReadTimer(io, "rSapRead"),
      m_rsapClientWait(io),
      m_attempt(io, "ConnMngVexo55") {}

// The handlers made by reply() hold a weak_ptr to m_alive, so the reset makes their expired() test
// true. The body runs before any member is destroyed, the connectors included.
ConnectionManagerVexo55::~ConnectionManagerVexo55() {
    // Replies the connectors complete while closing must not reach a half-destroyed manager.
    m_alive.reset();
}

// True as soon as one bit is shared, so a mask of several bits would pass with just one of them
// allowed. This is why activate() tests phoneAndNad with == instead.
bool ConnectionManagerVexo55::hasMode(util::ConnectionMode bit) const {
    return (static_cast<unsigned>(m_allowedModes) & static_cast<unsigned>(bit)) != 0;
}

// Returns false when no mode is given or when a needed link can't be opened. The first failure
// ends the chain: later links are not tried, and those opened before it stay open until
// deactivate(). With an empty mode the previous m_allowedModes is kept, though the
// hfpWhileSapEnabled value is already stored.
bool ConnectionManagerVexo55::activate(util::ConnectionMode allowedModes, bool hfpWhileSapEnabled) {
    m_hfpWhileSapEnabled = hfpWhileSapEnabled;
    bool result = true;
    if (static_cast<unsigned>(allowedModes) == 0) {
        OSW_debugOut(0, "ConnMngVexo55::%s() allowed modes - none", __func__);
        result = false;
    } else {
        // Must come before the checks below, because hasMode() reads this member and not the
        // parameter.
        m_allowedModes = allowedModes;
        // A branch is entered just when its link is needed and open() fails; otherwise the next
        // condition is tried. With both bits set the order is nad, phone, sap. The && keeps open()
        // from being called for a mode that isn't allowed.
        if (hasMode(util::ConnectionMode::nad) && !m_nadAdapter.open()) {
            OSW_debugOut(0, "ConnMngVexo55::%s() nad proxy connection failed", __func__);
            result = false;
        } else if (hasMode(util::ConnectionMode::phone) && !m_phoneAdapter.open()) {
            OSW_debugOut(0, "ConnMngVexo55::%s() phone proxy connection failed", __func__);
            // The SAP service is needed only when phone and nad are used together, so a single
            // mode never opens it.
            result = false;
        } else if (allowedModes == util::ConnectionMode::phoneAndNad && !m_sapServer.open()) {
            OSW_debugOut(0, "ConnMngVexo55::%s() sap proxy connection failed", __func__);
            result = false;
        }
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%d] allowedModes[%s] hfpWhileSapEnabled[%d]", __func__, result,
                 util::toString(allowedModes), hfpWhileSapEnabled);
    return result;
}

// Final for this object: activate() does not set *m_alive back to 0, so handlers from reply() stay
// silent afterwards. Timers and the client wait are ended before the links close, so that they
// don't act on a closed link.
bool ConnectionManagerVexo55::deactivate() {
    m_rSapReadTimer.stop();
    m_autoConnTimer.stop();
    m_aclDiscTimer.stop();
    m_devDiscTimer.stop();
    m_rsapClientWait.leave();
    *m_alive = 1;  // calls completed by the closing links are not acted on
    m_phoneAdapter.close();
    m_nadAdapter.close();
    m_sapServer.close();
    m_hfpWhileSapEnabled = false;
    return true;
}

// Refuses a pointer that is already registered, which would otherwise get each notification twice.
// The pointer is not owned and must not be null, since the emit methods call through it unchecked.
bool ConnectionManagerVexo55::registerListener(Listener* listener) {
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end()) {
        return false;
    }
    m_listeners.push_back(listener);
    return true;
}

// An unknown pointer is ignored. A listener removed while a notification is running still receives
// that one, because the loop walks a copy; it must therefore stay alive until the loop has ended.
void ConnectionManagerVexo55::removeListener(Listener* listener) {
    const auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end()) {
        m_listeners.erase(it);
    }
}

void ConnectionManagerVexo55::emitDeviceConnecting(const bt::BtAddress& address, bool isNad,
                                                   bool aclConnected) {
    // The loop runs over a copy because a callback may register or remove listeners, which would
    // invalidate the iterators of m_listeners.
    const auto listeners = m_listeners;
    for (auto* l : listeners) {
        l->onDeviceConnecting(address, isNad, aclConnected);
    }
}

// Updates the manager's own records before calling out, so a listener that asks for the last
// failed address from its callback already sees the new value.
void ConnectionManagerVexo55::emitDeviceConnected(util::Status status, bool complete,
                                                  const bt::BtAddress& address,
                                                  const std::vector<bt::SdpServiceClass>& services,
                                                  RdpParam::ConnType connType, uint8_t errCode) {
    if (status == util::Status::failed) {
        m_lastFailedConnectionAddress = address;
    } else {
        // Just the same device clears the record. If A failed and B then connects, A is still
        // remembered; a later report for A with a status other than failed clears it.
        if (m_lastFailedConnectionAddress == address) {
            m_lastFailedConnectionAddress.clear();
        }
        // Success without complete is the early notice that HF is up while the connection as a
        // whole is not finished.
        if (status == util::Status::success && !complete) {
            m_hfConnectedNotified = true;
            OSW_debugOut(1, "ConnMngVexo55::%s() HF connected notification", __func__);
        }
    }
    const auto listeners = m_listeners;
    for (auto* l : listeners) {
        l->onDeviceConnected(status, complete, address, services, connType, errCode);
    }
}

void ConnectionManagerVexo55::emitDeviceDisconnected(util::Status status, const bt::BtAddress& address,
                                                     uint8_t aclDiscErrCode) {
    const auto listeners = m_listeners;
    for (auto* l : listeners) {
        l->onDeviceDisconnected(status, address, aclDiscErrCode);
    }
}

void ConnectionManagerVexo55::emitAutoConnectDeactivated() {
    const auto listeners = m_listeners;
    for (auto* l : listeners) {
        l->onAutoConnectDeactivated();
    }
}

// Gives end() when the service is not listed. The iterator is valid only until m_deviceServices is
// next changed in size.
std::vector<ConnectionManagerVexo55::DeviceService>::iterator ConnectionManagerVexo55::getDeviceService(
    bt::SdpServiceClass serviceClass) {
    return std::find_if(m_deviceServices.begin(), m_deviceServices.end(),
                        [&](const DeviceService& s) { return s.serviceClass == serviceClass; });
}

bool ConnectionManagerVexo55::setDeviceServiceState(bt::SdpServiceClass serviceClass,
                                                    util::ConnectionState state) {
    const auto it = getDeviceService(serviceClass);
    // A service that isn't part of this connection is reported with false and not added.
    if (it == m_deviceServices.end()) {
        return false;
    }
    it->state = state;
    return true;
}

util::ConnectionState ConnectionManagerVexo55::getServiceConnectionState(
    bt::SdpServiceClass serviceClass) const {
    for (const auto& s : m_deviceServices) {
        if (s.serviceClass == serviceClass) {
            return s.state;
        }
    }
    // An unlisted service reads the same as a listed one that is down, so callers can't tell the
    // two apart here.
    return util::ConnectionState::disconnected;
}

// Also true for an empty service list.
bool ConnectionManagerVexo55::allServicesDisconnected() const {
    return !anyServiceNotDisconnected();
}

// Counts states in between as well. With HF disconnected and PBAP connecting this is true, while
// anyServiceConnected() is false.
bool ConnectionManagerVexo55::anyServiceNotDisconnected() const {
    return std::any_of(m_deviceServices.begin(), m_deviceServices.end(),
                       [](const DeviceService& s) { return s.state != util::ConnectionState::disconnected; });
}

bool ConnectionManagerVexo55::anyServiceConnected() const {
    return std::any_of(m_deviceServices.begin(), m_deviceServices.end(),
                       [](const DeviceService& s) { return s.state == util::ConnectionState::connected; });
}

bool ConnectionManagerVexo55::isServiceConnected(bt::SdpServiceClass serviceClass) const {
    return getServiceConnectionState(serviceClass) == util::ConnectionState::connected;
}

bool ConnectionManagerVexo55::isServiceConnecting(bt::SdpServiceClass serviceClass) const {
    return getServiceConnectionState(serviceClass) == util::ConnectionState::connecting;
}

bool ConnectionManagerVexo55::isServiceAvailable(const std::vector<bt::SdpServiceClass>& services,
                                                 bt::SdpServiceClass serviceClass) {
    return std::find(services.begin(), services.end(), serviceClass) != services.end();
}

std::vector<bt::SdpServiceClass> ConnectionManagerVexo55::getConnectedServices() const {
    std::vector<bt::SdpServiceClass> connected;
    // Empty until the device as a whole is connected: with the device still connecting and HF
    // already up, the result has no entries. The order is that of m_deviceServices.
    if (m_devConnState == util::ConnectionState::connected) {
        for (const auto& s : m_deviceServices) {
            if (s.state == util::ConnectionState::connected) {
                connected.push_back(s.serviceClass);
            }
        }
    }
    return connected;
}

bool ConnectionManagerVexo55::isHandsFreeConnected() const {
    return isServiceConnected(bt::SdpServiceClass::HfAudioGateway);
}

// One side in a state such as connecting is enough; neither the SAP link nor the client has to be
// fully up. With the device disconnected, leftover SIM access states don't count.
bool ConnectionManagerVexo55::isSapInvolved() const {
    return m_devConnState != util::ConnectionState::disconnected &&
           (m_sapState != util::ConnectionState::disconnected ||
            m_rsapClientState != util::ConnectionState::disconnected);
}

// The stored service list is considered only while the device is connecting or connected, so what
// it holds in other states has no effect.
bool ConnectionManagerVexo55::isSapSupported() const {
    return (m_devConnState == util::ConnectionState::connected ||
            m_devConnState == util::ConnectionState::connecting) &&
           isServiceAvailable(m_phoneSupportedServices, bt::SdpServiceClass::SimAccess);
}

// Derives the type from the mode alone, whether or not hands-free is up; getRconConnectionType()
// adds that test. In phoneAndNad mode a client that is still connecting gives phoneAndNadLocalSim,
// and the type changes to phoneAndNadRemoteSim once it is connected. A mode that is neither nad
// nor phoneAndNad falls back to phoneOnly.
RdpParam::ConnType ConnectionManagerVexo55::rconConnectionType() const {
    RdpParam::ConnType type = RdpParam::phoneOnly;
    if (m_connMode == util::ConnectionMode::nad) {
        type = RdpParam::nadOnly;
    } else if (m_connMode == util::ConnectionMode::phoneAndNad) {
        type = m_rsapClientState == util::ConnectionState::connected ? RdpParam::phoneAndNadRemoteSim
                                                                     : RdpParam::phoneAndNadLocalSim;
    }
    OSW_debugOut(1, "ConnMngVexo55::%s() type[%d]", __func__, static_cast<int>(type));
    return type;
}

RdpParam::ConnType ConnectionManagerVexo55::getRconConnectionType() const {
    const RdpParam::ConnType type = isHandsFreeConnected() ? rconConnectionType() : RdpParam::noHandsFree;
    OSW_debugOut(1, "ConnMngVexo55::%s() type[%d]", __func__, static_cast<int>(type));
    return type;
}

// The stored problem flag shows only while hands-free is connected and the phone's settings use
// SAP. Otherwise the answer is false even if the flag is set.
bool ConnectionManagerVexo55::isRSapClientConnectionProblem() const {
    bool problem = false;
    if (isHandsFreeConnected()) {
        if (!m_phoneSettings.getUseSap()) {
            OSW_debugOut(1, "ConnMngVexo55::%s() SAP using disabled", __func__);
        } else {
            problem = m_rsapClientConnProblem;
        }
    }
    OSW_debugOut(1, "ConnMngVexo55::%s() [%d]", __func__, problem);
    return problem;
}

bool ConnectionManagerVexo55::loadAutoConnectList() {
    // The result does not decide whether saving is unlocked: once load() has returned, the flag
    // below is set even on failure.
    const bool result = autoconnect::load(m_autoConnectList, m_autoConnectFilePath);
    // Read, or kept aside (or, when no copy could be kept, held from every save) by the load.
    m_autoConnectFileRead = true;
    if (!result) {
        OSW_debugOut(0, "ConnMngVexo55::%s() Exception while auto-connect list loading", __func__);
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%d] devs: %s", __func__, result,
                 m_autoConnectList.toString().c_str());
    return result;
}

// Each save in the methods below passes through this check. A refusal leaves the file untouched,
// and changes already made to the list in memory are not undone.
bool ConnectionManagerVexo55::writeAutoConnectFile() {
    if (!m_autoConnectFileRead) {
        OSW_ERROR("ConnMngVexo55::%s() %s not read yet - not written", __func__,
                  m_autoConnectFilePath.c_str());
        return false;
    }
    return autoconnect::save(m_autoConnectList, m_autoConnectFilePath);
}

bool ConnectionManagerVexo55::saveAutoConnectList() {
    const bool result = writeAutoConnectFile();
    if (!result) {
        OSW_ERROR("ConnMngVexo55::%s() Exception while auto-connect list saving", __func__);
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%d]", __func__, result);
    return result;
}

bool ConnectionManagerVexo55::clearAutoConnectList() {
    // Memory is emptied before the write is tried, so a false result can mean an empty list here
    // and old entries still in the file.
    m_autoConnectList.clear();
    const bool result = writeAutoConnectFile();
    if (!result) {
        OSW_ERROR("ConnMngVexo55::%s() Exception while auto-connect list saving", __func__);
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%d]", __func__, result);
    return result;
}

bool ConnectionManagerVexo55::removeAutoConnectDevice(const bt::BtAddress& address) {
    bool result = m_autoConnectList.removeDevice(address);
    // Saves just when removeDevice() reported true. A false result therefore has two causes:
    // nothing was removed, or the save failed after the device had left the list in memory.
    if (result) {
        result = saveAutoConnectList();
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%d] addr[%s]", __func__, result, address.toString().c_str());
    return result;
}

bool ConnectionManagerVexo55::removeAllAutoConnectDevices() {
    m_autoConnectList.removeAllDevice();
    const bool result = saveAutoConnectList();
    OSW_debugOut(0, "ConnMngVexo55::%s() [%d]", __func__, result);
    return result;
}

// Logged without touching the device or service states, as is the loss of a link in
// onServiceDisconnected().
void ConnectionManagerVexo55::onServiceConnectionError(int id, const std::error_code& ec) {
    OSW_debugOut(0, "ConnMngVexo55::%s() id[%d], error[%s]", __func__, id, ec.message().c_str());
}

void ConnectionManagerVexo55::onServiceDisconnected(int id) {
    OSW_debugOut(0, "ConnMngVexo55::%s() id[%d]", __func__, id);
}

namespace {

// An event's text for the log; an event missing a field is logged by its class alone.
template <class E>
std::string describe(const E& event) {
    // The text is wanted for the log alone. An exception from toString() would otherwise leave
    // onServiceEvent() before the event reached its handler.
    try {
        return event.toString();
    } catch (const std::exception&) {
        return std::string(event.getClassName()) + " (incomplete)";
    }
}

}  // namespace

// Connection events from the phone adapter and the SAP server share one handler. Pairing and
// inquiry events are accepted from the phone adapter only, and other classes from these two
// sources are dropped. Events of the nad adapter are passed on unsorted.
void ConnectionManagerVexo55::onServiceEvent(int id, const util::Event& event) {
    OSW_debugOut(1, "ConnMngVexo55::%s() id[%d]", __func__, id);
    const unsigned classId = event.getClassId();
    if (id == phoneAdapterId || id == sapServerId) {
        if (classId == bt::ConnectionEvent::classId) {
            // The class id selects the branch and the cast supplies the type; a null pointer would
            // mean that the id and the real type disagree.
            const auto* connEv = dynamic_cast<const bt::ConnectionEvent*>(&event);
            OSW_ASSERT(connEv != nullptr);
            OSW_debugOut(1, "ConnMngVexo55::%s() Conn event: %s", __func__, describe(*connEv).c_str());
            onPhConnectionEvent(*connEv);
        } else if (id == phoneAdapterId && classId == bt::PairingReqEvent::classId) {
            const auto* pairEv = dynamic_cast<const bt::PairingReqEvent*>(&event);
            OSW_ASSERT(pairEv != nullptr);
            OSW_debugOut(1, "ConnMngVexo55::%s() Pairing event: %s", __func__, describe(*pairEv).c_str());
            onPhServPairingEvent(*pairEv);
        } else if (id == phoneAdapterId && classId == bt::BtInquiryEvent::classId) {
            const auto* inquiryEv = dynamic_cast<const bt::BtInquiryEvent*>(&event);
            OSW_ASSERT(inquiryEv != nullptr);
            OSW_debugOut(1, "ConnMngVexo55::%s() Inquiry event: %s", __func__, describe(*inquiryEv).c_str());
            onPhServInquiryEvent(*inquiryEv);
        }
    } else if (id == nadAdapterId) {
        onNadEvent(event);
    }
}
