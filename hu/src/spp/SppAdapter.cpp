/*
 * Runs one server port from service record to byte stream. The calls go activate, open, close,
 * deactivate; after closing a connected port, deactivate succeeds only once the kit's callback has
 * reported the disconnect. Kit events arrive in staticCallback, update m_connState and go out as
 * SppAdapterEvent, while writeData and readData move bytes through the kit in 16-bit chunks.
 * m_activated guards the device lock and the rings, which are usable only between activate and
 * deactivate.
 */
#include "hu/src/spp/SppAdapter.h"

#include <algorithm>
#include <cstring>

#include "bluesdk-linux/bluesdk_port.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "hu/src/spp/SppAdapterEvent.h"

namespace {

constexpr uint32_t kTelephonyAndNetworking = 0x420000;
constexpr uint8_t kSerialPortUuid[SppAdapter::kUuidSize] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                                                            0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
// RFCOMM channel placeholder until the kit writes the assigned one into the last byte.
constexpr uint8_t kProtocolDescriptorList[] = {0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00,
                                               0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0xA5};
// This list and the next are not const because SdpAttribute takes a plain uint8_t pointer and
// buildRecord passes them directly. They are shared by all adapters, so nothing specific to one
// port may be written here.
uint8_t kBrowseGroupList[] = {0x35, 0x03, 0x19, 0x10, 0x02};
uint8_t kLanguageBaseList[] = {0x35, 0x09, 0x09, 0x65, 0x6E, 0x09, 0x00, 0x6A, 0x09, 0x01, 0x00};
constexpr uint8_t kProfileDescriptorList[] = {0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x01, 0x09, 0x01, 0x02};
// The name's length is stored in a single byte of the service name element, so 255 is the largest
// it can express.
constexpr std::size_t kMaxServiceName = 255;

// The device lock around a ring access of the event loop.
class DevLock {
public:
    // The lock exists only between SPPOS_devOsInit and SPPOS_devOsdeinit, so callers check
    // m_activated before they construct this.
    explicit DevLock(SppOsDev& os) : m_os(os) { SPPOS_LockDev(&m_os); }
    ~DevLock() { SPPOS_UnlockDev(&m_os); }
    DevLock(const DevLock&) = delete;
    DevLock& operator=(const DevLock&) = delete;

private:
    SppOsDev& m_os;
};

}  // namespace

void SppAdapter::SdpAttr::set(const uint8_t* data, uint16_t length) {
    // At least one byte is allocated, so data() is not null after a set, even of length 0. A later
    // set frees the old buffer and invalidates pointers taken from data().
    m_buffer.reset(new uint8_t[length > 0 ? length : 1]);
    std::memcpy(m_buffer.get(), data, length);
    m_length = length;
}

SppAdapter::SppAdapter(uint32_t rxSize, uint32_t txSize)
    : util::EventEmitter("SppAdapter"),
      m_rxSize(rxSize),
      m_txSize(txSize),
      m_rxStorage(new uint8_t[rxSize]),
      m_txStorage(new uint8_t[txSize]) {
    // The zeroed device would hold descriptor 0, which is a valid one; SPPOS_devOsInit creates the
    // wake-up descriptor only when this is negative.
    m_dev.osDev.waitFd = -1;
    OSW_debugOut(0, "SppAdapter::%s() rx_buff_len[%d], tx_buff_len[%d]", __func__, static_cast<int>(rxSize),
                 static_cast<int>(txSize));
}

SppAdapter::~SppAdapter() {
    // While the stack runs, the rings are left allocated on purpose: leaking them is better than
    // letting the stack write into freed memory.
    if (m_activated && OS_IsRunning()) {
        // The stack may still use the rings.
        OSW_ERROR("not deactivated - buffers could not be released");
        return;
    }
    if (m_activated) {
        // The stack has stopped (a program ending through an exception): nothing uses the rings.
        (void)SPPOS_devOsdeinit(&m_dev.osDev);
    }
    delete[] m_rxStorage;
    delete[] m_txStorage;
}

void SppAdapter::buildRecord(const uint8_t* uuid, const std::string& serviceName) {
    // The sequence header 0x35 0x11 announces 17 bytes: the type byte 0x1C and the 16 bytes of the
    // UUID.
    uint8_t classList[3 + kUuidSize] = {0x35, 0x11, 0x1C};
    std::memcpy(classList + 3, uuid != nullptr ? uuid : kSerialPortUuid, kUuidSize);
    m_serviceClassList.set(classList, sizeof classList);
    // Copied per adapter because the kit writes the assigned channel into it; two ports sharing
    // one array would overwrite each other's channel.
    m_protocolDescriptorList.set(kProtocolDescriptorList, sizeof kProtocolDescriptorList);
    m_profileDescriptorList.set(kProfileDescriptorList, sizeof kProfileDescriptorList);
    // Cut by bytes, not characters, so a multi-byte character at the limit may be split.
    const std::string name = serviceName.substr(0, kMaxServiceName);
    std::string element;
    element += static_cast<char>(0x25);
    element += static_cast<char>(name.size());
    element += name;
    element += '\0';
    m_serviceName.set(reinterpret_cast<const uint8_t*>(element.data()),
                      static_cast<uint16_t>(element.size()));

    // The entries hold pointers, not copies, so every SdpAttr must be filled before its entry is
    // made and must stay unchanged while the record is in use. The chain from m_service over
    // m_record and m_attributes to the buffers lies within this object.
    auto entry = [](uint16_t id, uint16_t len, uint8_t* value) { return SdpAttribute{id, len, value, 0}; };
    m_attributes[0] = entry(0x0001, m_serviceClassList.length(), m_serviceClassList.data());
    m_attributes[1] = entry(0x0004, m_protocolDescriptorList.length(), m_protocolDescriptorList.data());
    m_attributes[2] = entry(0x0005, sizeof kBrowseGroupList, kBrowseGroupList);
    m_attributes[3] = entry(0x0006, sizeof kLanguageBaseList, kLanguageBaseList);
    m_attributes[4] = entry(0x0009, m_profileDescriptorList.length(), m_profileDescriptorList.data());
    m_attributes[5] = entry(0x0100, m_serviceName.length(), m_serviceName.data());
    m_record.num = kAttrCount;
    m_record.attribs = m_attributes;
    m_record.classOfDevice = kTelephonyAndNetworking;
    m_service.sdpRecord = &m_record;
}

BtStatus SppAdapter::activate(const uint8_t* uuid, const std::string& serviceName,
                              const std::string& adapterName) {
    // Comes first because it creates the mutex and the wake-up descriptor that later calls on the
    // device rely on.
    const BtStatus st = SPPOS_devOsInit(&m_dev.osDev);
    OSW_ASSERT(BT_STATUS_SUCCESS == st);
    m_name = adapterName;
    buildRecord(uuid, serviceName);
    m_dev.portType = SPP_SERVER_PORT;
    m_dev.service = &m_service;
    (void)SPP_InitDevice(&m_dev, &m_packet, 1);
    m_dev.osDev.rxRing = &m_rxRing;
    m_dev.osDev.txRing = &m_txRing;
    RING_BufInit(&m_rxRing, m_rxStorage, m_rxSize);
    RING_BufInit(&m_txRing, m_txStorage, m_txSize);
    // Set only after the rings are initialised, since the other methods take this flag as leave to
    // touch them.
    m_activated = true;
    OSW_debugOut(0, "SppAdapter::%s() [%s] status[%s]", __func__, m_name.c_str(),
                 bt::btStatusToString(BT_STATUS_SUCCESS));
    return BT_STATUS_SUCCESS;
}

BtStatus SppAdapter::open() {
    // Must be set before SPP_Open, because staticCallback finds the adapter through it, and an
    // event may come as soon as the port is open.
    m_dev.context = this;
    BtStatus status = BT_STATUS_FAILED;
    // A port that is not activated or already has a peer gives BT_STATUS_FAILED. Success does not
    // mean connected: m_connState changes only when the kit reports a peer.
    if (m_activated && m_connState != util::ConnectionState::connected) {
        status = SPP_Open(&m_dev, &m_remDev, &SppAdapter::staticCallback);
    }
    OSW_debugOut(0, "SppAdapter::%s() [%s] status[%s]", __func__, m_name.c_str(),
                 bt::btStatusToString(status));
    return status;
}

BtStatus SppAdapter::close() {
    BtStatus status = BT_STATUS_FAILED;
    if (m_activated) {
        // The kit's own port state decides, not m_connState, because a port that is merely
        // listening and one that is closed both count as disconnected here. In a state not listed,
        // nothing is changed and the result is BT_STATUS_FAILED.
        switch (SPP_GetState(&m_dev)) {
            case SPP_DEV_STATE_CLOSED:
                m_connState = util::ConnectionState::disconnected;
                status = BT_STATUS_SUCCESS;
                break;
            case SPP_DEV_STATE_OPEN:
                // No peer is attached, so no disconnect event needs to be awaited and deactivate
                // may follow at once.
                m_connState = util::ConnectionState::disconnected;
                status = SPP_Close(&m_dev);
                OSW_debugOut(0, "SppAdapter::%s() [%s] SPP_Close[%s]", __func__, m_name.c_str(),
                             bt::btStatusToString(status));
                break;
            case SPP_DEV_STATE_CONNECTED: {
                // Set before the close calls, so that a disconnect event arriving during them has
                // the last word and is not overwritten with disconnecting.
                m_connState = util::ConnectionState::disconnecting;
                status = SPP_Close(&m_dev);
                OSW_debugOut(0, "SppAdapter::%s() [%s] SPP_Close[%s]", __func__, m_name.c_str(),
                             bt::btStatusToString(status));
                const BtStatus rf = RF_CloseChannel(&m_dev.channel);
                // Pending is normal for a channel that closes asynchronously. Other results are
                // only logged; the returned status remains that of SPP_Close.
                if (rf != BT_STATUS_SUCCESS && rf != BT_STATUS_PENDING) {
                    OSW_debugOut(0, "SppAdapter::%s() [%s] RF_CloseChannel[%s]", __func__, m_name.c_str(),
                                 bt::btStatusToString(rf));
                }
                break;
            }
            default:
                break;
        }
    }
    OSW_debugOut(0, "SppAdapter::%s() [%s] status[%s]", __func__, m_name.c_str(),
                 bt::btStatusToString(status));
    return status;
}

BtStatus SppAdapter::deactivate() {
    BtStatus status = BT_STATUS_FAILED;
    // Refused while connected or disconnecting, since the stack may still use the rings and the
    // lock then. The ring storage itself stays allocated until the destructor, so the adapter can
    // be activated again.
    if (m_activated && m_connState == util::ConnectionState::disconnected) {
        // A port that listens again after its last peer left must not reach the released rings.
        if (SPP_GetState(&m_dev) == SPP_DEV_STATE_OPEN) {
            (void)SPP_Close(&m_dev);
        }
        (void)SPPOS_devOsdeinit(&m_dev.osDev);
        m_activated = false;
        status = BT_STATUS_SUCCESS;
    }
    OSW_debugOut(0, "SppAdapter::%s() [%s] status[%s]", __func__, m_name.c_str(),
                 bt::btStatusToString(status));
    return status;
}

void SppAdapter::clearRxBuffer() {
    if (m_activated) {
        DevLock lock(m_dev.osDev);
        RING_BufFlush(&m_rxRing);
    }
}

void SppAdapter::clearTxBuffer() {
    if (m_activated) {
        DevLock lock(m_dev.osDev);
        RING_BufFlush(&m_txRing);
    }
}

uint8_t SppAdapter::writeData(const uint8_t* data, uint32_t* len, bool logText) {
    const bool connected = m_connState == util::ConnectionState::connected;
    // Both early returns and failures set *len to 0, so a caller can rely on it without looking at
    // the status.
    if (!m_activated || !connected) {
        OSW_debugOut(0, "SppAdapter::%s() activated[%d], connected[%d]", __func__, m_activated.load() ? 1 : 0,
                     connected ? 1 : 0);
        *len = 0;
        return BT_STATUS_FAILED;
    }
    if (logText) {
        const std::string text(reinterpret_cast<const char*>(data), *len);
        OSW_debugOut(0, "SppAdapter::%s() [%s] %s", __func__, m_name.c_str(), text.c_str());
    } else {
        OSW_debugOut(0, "SppAdapter::%s() [%s] %u bytes (not logged)", __func__, m_name.c_str(), *len);
    }
    uint32_t done = 0;
    // SPP_Write takes a 16-bit length, so 70000 bytes go as 65535 and then 4465. If the second
    // call takes only 1000, the loop ends with *len 66535 and success; the caller must send the
    // rest later.
    while (done < *len) {
        uint16_t chunk = static_cast<uint16_t>(std::min<uint32_t>(*len - done, 0xFFFF));
        const uint16_t asked = chunk;
        const BtStatus status = SPP_Write(&m_dev, data + done, &chunk);
        if (status != BT_STATUS_SUCCESS) {
            *len = 0;
            return status;
        }
        done += chunk;
        m_bytesWritten += chunk;
        if (chunk < asked) {
            break;
        }
    }
    *len = done;
    return BT_STATUS_SUCCESS;
}

uint32_t SppAdapter::getFreeSpace4WriteData() {
    if (!m_activated) {
        return 0;
    }
    // The result keeps the full 32 bits, unlike SPPOS_getWriteFree, which stops at 65535. It is a
    // snapshot: the value may change once the lock is released.
    DevLock lock(m_dev.osDev);
    return RING_FreeSpace(&m_txRing);
}

uint8_t SppAdapter::readData(uint8_t* buffer, uint32_t* len) {
    if (!m_activated) {
        *len = 0;
        return BT_STATUS_FAILED;
    }
    // One call reads at most 65535 bytes, whatever the buffer size, so a larger backlog takes
    // several calls. Unlike writeData, this asks for activation only, not for a connection.
    uint16_t chunk = static_cast<uint16_t>(std::min<uint32_t>(*len, 0xFFFF));
    const BtStatus status = SPP_Read(&m_dev, buffer, &chunk);
    *len = chunk;
    m_bytesRead += chunk;
    return status;
}

const char* SppAdapter::discReason(uint16_t reason) {
    return bt::linkDiscReasonToString(reason);
}

void SppAdapter::staticCallback(SppDev* dev, SppCallbackParms* parms) {
    OSW_ASSERT(dev && parms);
    auto* adapter = static_cast<SppAdapter*>(dev->context);
    OSW_ASSERT(adapter);
    adapter->onKitEvent(*parms);
}

void SppAdapter::emitLinkEvent(int id, const bt::BtAddress* address) {
    SppAdapterEvent event(static_cast<SppAdapterEvents::EventId>(id));
    // Without an address the parcel is absent, so listeners must check for "btaddr" before they
    // get it.
    if (address != nullptr) {
        event.getParcels().add<bt::BtAddress>("btaddr") = *address;
    }
    event.setSender(this);
    emit(event);
}

void SppAdapter::onKitEvent(const SppCallbackParms& parms) {
    switch (parms.event) {
        case SPP_EVENT_REMDEV_CONNECTED: {
            OSW_debugOut(0, "SppAdapter::%s() [%s] SPP_EVENT_REMDEV_CONNECTED", "callback", m_name.c_str());
            // The address is kept for the later disconnect event. When the kit names no device,
            // the previous value stays.
            if (parms.p.remDev != nullptr) {
                m_remoteAddress = bt::BtAddress(parms.p.remDev->bdAddr);
            }
            // The state is stored before the event is emitted, so a listener that asks
            // getConnectionState or writes at once sees the new link.
            m_connState = util::ConnectionState::connected;
            emitLinkEvent(SppAdapterEvents::Connected, &m_remoteAddress);
            break;
        }
        case SPP_EVENT_REMDEV_DISCONNECTED:
            OSW_debugOut(0, "SppAdapter::%s() [%s] SPP_EVENT_REMDEV_DISCONNECTED, reason[0x%x][%s]",
                         "callback", m_name.c_str(), parms.p.reason, discReason(parms.p.reason));
            m_connState = util::ConnectionState::disconnected;
            emitLinkEvent(SppAdapterEvents::Disconnected, &m_remoteAddress);
            break;
        case SPP_EVENT_DATA_RECEIVED:
            emitLinkEvent(SppAdapterEvents::DataToRead, nullptr);
            break;
        default:
            break;
    }
}
