// The stand-in kit's serial-port profile: server ports with their published records, the
// RFCOMM channel to the simulated peer and the byte transfer through the program's SPPOS_
// hooks. Every event reaches the port's callback on the stack thread, without the kit's lock;
// the device lock is never taken while the kit's lock is held.
#include <algorithm>
#include <list>
#include <mutex>

#include "simulator/btkit/KitCore.h"
#include "simulator/btkit/SppBridge.h"
#include "simulator/btkit/SppPeer.h"

// The hooks come with the program that opens a port; programs without one need not supply them.
#pragma weak SPPOS_LockDev
#pragma weak SPPOS_UnlockDev
#pragma weak SPPOS_DevRx
#pragma weak SPPOS_DevTx
#pragma weak SPPOS_ReturnBuf
#pragma weak SPPOS_ReadBuf
#pragma weak SPPOS_WriteBuf

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint16_t kServiceNameId = 0x0100;
constexpr uint16_t kProtocolListId = 0x0004;
constexpr uint16_t kUserRequest = 1;
// Channels are handed out upward and not reused after a close; only sppReset() starts again at 1.
// Once 30 are used, SPP_Open returns BT_STATUS_IN_USE.
constexpr uint8_t kMaxChannel = 30;
constexpr uint32_t kRecordHandleBase = 0x00010000;

// One opened port. The entry lives from SPP_Open until an SPP_Close that finds the port
// unconnected, or until sppReset().
struct Port {
    SppDev* dev = nullptr;
    std::string name;
    bool connected = false;
    // A channelDown() is queued but has not run. connected stays true meanwhile, yet SPP_Write
    // already refuses data.
    bool goingDown = false;
    // Each peer connection counts up; SPP_Close remembers the one it closes, so that the
    // channel close that follows it cannot take down a peer that connected in between.
    uint64_t link = 0;
    // 0 means that no SPP_Close is outstanding; a real link is at least 1, because sppPeerConnect
    // counts up before the link is used.
    uint64_t closingLink = 0;
    // Bytes the port sent to the peer. They are cleared at the next connect, not at the
    // disconnect, so they can still be read afterwards.
    std::string received;
};

struct Spp {
    std::list<Port> ports;
    uint8_t nextChannel = 1;
    SppPeerSink sink = nullptr;
};

// The shared state of all ports; hold core::mutex() while using it.
Spp& spp() {
    static Spp instance;
    return instance;
}

// The pointer holds only while the kit's lock is held, since a close can remove the entry. Queued
// tasks therefore capture the SppDev and look the port up again.
Port* byDev(const SppDev* dev) {
    for (auto& p : spp().ports) {
        if (p.dev == dev) {
            return &p;
        }
    }
    return nullptr;
}

// With duplicate names the port opened first wins.
Port* byName(const std::string& name) {
    for (auto& p : spp().ports) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

SdpAttribute* attribute(SdpRecord* record, uint16_t id) {
    for (uint8_t i = 0; record != nullptr && i < record->num; ++i) {
        if (record->attribs[i].id == id) {
            return &record->attribs[i];
        }
    }
    return nullptr;
}

// The text of a ServiceName element (0x25, length, text).
std::string serviceName(SdpRecord* record) {
    const SdpAttribute* a = attribute(record, kServiceNameId);
    // The length byte must fit the bytes present: with len 7 the text may have up to 5. Anything
    // else gives an empty name rather than a read past the value.
    if (a == nullptr || a->len < 2 || a->value[0] != 0x25 || a->value[1] > a->len - 2) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(a->value + 2), a->value[1]);
}

// Call it without the kit's lock, because the program's callback may take locks of its own.
void callback(SppDev* dev, SppCallbackParms& parms) {
    if (dev->callback != nullptr) {
        dev->callback(dev, &parms);
    }
}

// Unlike the port's callback, the sink runs with the kit's lock held. Empty bytes with down set
// mark the end of the connection.
void notifySink(const std::string& name, const std::string& bytes, bool down) {
    if (spp().sink != nullptr) {
        spp().sink(name, bytes, down);
    }
}

// Stack thread: the channel of the port goes down; the port listens again.
void channelDown(SppDev* dev, uint16_t reason) {
    {
        Lock lock(core::mutex());
        Port* p = byDev(dev);
        // The port may have been closed or reset while this task was queued; then no event is
        // raised.
        if (p == nullptr || !p->connected) {
            return;
        }
        // The state is settled before the callback runs, so a callback that asks for it sees a
        // listening port again.
        p->connected = p->goingDown = false;
        dev->state = SPP_DEV_STATE_OPEN;
        dev->channel.state = 0;
        dev->channel.remDev = nullptr;
        notifySink(p->name, std::string(), true);
    }
    SppCallbackParms parms{};
    parms.event = SPP_EVENT_REMDEV_DISCONNECTED;
    parms.p.reason = reason;
    callback(dev, parms);
}

// The caller holds the kit's lock. Only the first request queues a task, so its reason is the one
// reported and the program gets a single disconnect event.
void scheduleDown(Port& p, uint16_t reason) {
    if (!p.goingDown) {
        p.goingDown = true;
        SppDev* dev = p.dev;
        core::schedule([dev, reason] { channelDown(dev, reason); });
    }
}

// Stack thread: what the port transmitted goes to the peer.
void transmit(SppDev* dev) {
    {
        Lock lock(core::mutex());
        Port* p = byDev(dev);
        if (p == nullptr || !p->connected) {
            return;
        }
    }
    std::string bytes;
    // The kit's lock was released above, as the device lock must not be taken under it.
    SPPOS_LockDev(&dev->osDev);
    for (;;) {
        // Both are reset in each round, so a hook that leaves len alone ends the loop.
        uint8_t* data = nullptr;
        uint16_t len = 0;
        SPPOS_DevTx(&dev->osDev, &data, &len);
        if (len == 0) {
            break;
        }
        // Copied before SPPOS_ReturnBuf gives the buffer space back.
        bytes.append(reinterpret_cast<const char*>(data), len);
        SPPOS_ReturnBuf(&dev->osDev, len);
    }
    SPPOS_UnlockDev(&dev->osDev);
    // Each SPP_Write queues a transmit, and an earlier one may already have drained the data of
    // several writes.
    if (bytes.empty()) {
        return;
    }
    Lock lock(core::mutex());
    // Looked up again, since the port may have been closed while the lock was free.
    Port* p = byDev(dev);
    if (p != nullptr) {
        p->received += bytes;
        notifySink(p->name, bytes, false);
    }
}

}  // namespace

// True means the connection was accepted. The state changes at once, but the program's connect
// event follows later on the stack thread.
bool sppPeerConnect(const std::string& service, const BD_ADDR& address) {
    Lock lock(core::mutex());
    Port* p = byName(service);
    // A port in the closing state is refused too, until channelDown() has put it back to open.
    if (p == nullptr || p->dev->state != SPP_DEV_STATE_OPEN || p->connected) {
        return false;
    }
    p->connected = true;
    ++p->link;
    p->received.clear();
    SppDev* dev = p->dev;
    dev->state = SPP_DEV_STATE_CONNECTED;
    BtRemoteDevice* remDev = core::device(address, true);
    // A device that already has a link, for example through another profile, keeps that link and
    // its role.
    if (remDev->state == BDS_DISCONNECTED) {
        core::setLink(remDev, BDS_CONNECTED, 0x00A0);
        remDev->role = 1;
    }
    dev->channel.remDev = remDev;
    dev->channel.state = 1;
    // The channel number sits above the lowest bit, the RFCOMM direction bit: channel 3 gives DLCI
    // 6.
    dev->channel.dlci = static_cast<uint8_t>(dev->service->service.serviceId << 1);
    core::schedule([dev, remDev] {
        {
            Lock inner(core::mutex());
            Port* q = byDev(dev);
            if (q == nullptr || !q->connected) {
                return;
            }
            // Stored before the event, so that the callback already finds the device in the
            // variable given to SPP_Open.
            if (dev->remDevField != nullptr) {
                *dev->remDevField = remDev;
            }
        }
        SppCallbackParms parms{};
        parms.event = SPP_EVENT_REMDEV_CONNECTED;
        parms.p.remDev = remDev;
        callback(dev, parms);
    });
    return true;
}

void sppPeerDisconnect(const std::string& service, uint16_t reason) {
    Lock lock(core::mutex());
    Port* p = byName(service);
    if (p != nullptr && p->connected) {
        scheduleDown(*p, reason);
    }
}

// Does nothing when the port is not connected. The bytes are copied into the task, so the caller
// need not keep them.
void sppPeerSend(const std::string& service, const std::string& bytes) {
    SppDev* dev;
    {
        Lock lock(core::mutex());
        Port* p = byName(service);
        if (p == nullptr || !p->connected) {
            return;
        }
        dev = p->dev;
    }
    core::schedule([dev, bytes] {
        {
            Lock lock(core::mutex());
            Port* p = byDev(dev);
            if (p == nullptr || !p->connected) {
                return;
            }
        }
        bool overrun = false;
        SPPOS_LockDev(&dev->osDev);
        for (std::size_t done = 0; done < bytes.size();) {
            // The hook's length is 16 bits wide, so 70000 bytes go in as 65535 and then 4465.
            uint16_t len = static_cast<uint16_t>(std::min<std::size_t>(bytes.size() - done, 0xFFFF));
            const uint16_t asked = len;
            SPPOS_DevRx(&dev->osDev, reinterpret_cast<const uint8_t*>(bytes.data() + done), &len);
            // Advances by what was offered, not by what was taken: bytes the hook did not accept
            // are lost, as on a real overrun, and are reported below.
            done += asked;
            overrun = overrun || len < asked;
        }
        SPPOS_UnlockDev(&dev->osDev);
        SppCallbackParms parms{};
        if (overrun) {
            parms.event = SPP_EVENT_LINE_STATUS;
            parms.p.lineStatus = SPP_LINE_STATUS_OVERRUN;
            callback(dev, parms);
        }
        // Cleared so that nothing of the line status event is left in the data event. One data
        // event is raised per send, however many pieces it took.
        parms = SppCallbackParms{};
        parms.event = SPP_EVENT_DATA_RECEIVED;
        callback(dev, parms);
    });
}

std::string sppPeerReceived(const std::string& service) {
    Lock lock(core::mutex());
    Port* p = byName(service);
    return p != nullptr ? p->received : std::string();
}

bool sppPeerConnected(const std::string& service) {
    Lock lock(core::mutex());
    Port* p = byName(service);
    return p != nullptr && p->connected;
}

// Returns copies of the attribute bytes, including the channel number that SPP_Open wrote; the
// list is empty for an unknown or closed port.
std::vector<SppRecordAttribute> sppRecord(const std::string& service) {
    Lock lock(core::mutex());
    std::vector<SppRecordAttribute> attributes;
    Port* p = byName(service);
    if (p == nullptr || p->dev->state == SPP_DEV_STATE_CLOSED) {
        return attributes;
    }
    const SdpRecord* record = p->dev->service->sdpRecord;
    for (uint8_t i = 0; i < record->num; ++i) {
        const SdpAttribute& a = record->attribs[i];
        attributes.push_back({a.id, std::vector<uint8_t>(a.value, a.value + a.len)});
    }
    return attributes;
}

void sppSetPeerSink(SppPeerSink sink) {
    Lock lock(core::mutex());
    spp().sink = sink;
}

namespace sppcore {

void sppReset() {
    Lock lock(core::mutex());
    // The sink outlives a reset, while ports and the channel counter start afresh.
    const SppPeerSink sink = spp().sink;
    spp() = Spp{};
    spp().sink = sink;
}

}  // namespace sppcore
}  // namespace btkit

using namespace btkit;

extern "C" {

// Must come before SPP_Open, which accepts only a closed device. The service and the port type are
// left as the caller set them.
BtStatus SPP_InitDevice(SppDev* dev, BtPacket* packets, uint8_t numPackets) {
    core::record("SPP_InitDevice", {numPackets});
    if (dev == nullptr) {
        return BT_STATUS_FAILED;
    }
    dev->packets = packets;
    dev->numPackets = numPackets;
    dev->state = SPP_DEV_STATE_CLOSED;
    dev->channel = RfChannel{};
    return BT_STATUS_SUCCESS;
}

BtStatus SPP_Open(SppDev* dev, BtRemoteDevice** remDev, SppCallback cb) {
    core::record("SPP_Open");
    // A scripted failure returns before anything changes, so it uses up no channel.
    const BtStatus scripted = core::resultOf("SPP_Open", BT_STATUS_SUCCESS);
    if (scripted != BT_STATUS_SUCCESS) {
        return scripted;
    }
    if (dev == nullptr || dev->service == nullptr || dev->service->sdpRecord == nullptr ||
        dev->portType != SPP_SERVER_PORT) {
        return BT_STATUS_FAILED;
    }
    // Filled under the lock and used after it, so that the bridge is started without the kit's
    // lock.
    std::string name;
    {
        Lock lock(core::mutex());
        if (dev->state != SPP_DEV_STATE_CLOSED || spp().nextChannel > kMaxChannel) {
            return BT_STATUS_IN_USE;
        }
        SdpRecord* record = dev->service->sdpRecord;
        const uint8_t channel = spp().nextChannel++;
        dev->service->service.serviceId = channel;
        if (SdpAttribute* protocols = attribute(record, kProtocolListId)) {
            // The last byte of the protocol list is taken as the RFCOMM channel and overwritten in
            // place, so the attribute's bytes must be writable.
            if (protocols->len > 0) {
                protocols->value[protocols->len - 1] = channel;
            }
        }
        record->handle = kRecordHandleBase + channel;
        dev->callback = cb;
        dev->remDevField = remDev;
        dev->state = SPP_DEV_STATE_OPEN;
        name = serviceName(record);
        // An entry can still exist if the device was initialised again without a close; it is
        // reused, so a device never has two.
        Port* p = byDev(dev);
        if (p == nullptr) {
            spp().ports.emplace_back();
            p = &spp().ports.back();
        }
        *p = Port{};
        p->dev = dev;
        p->name = name;
    }
    (void)startSppBridge(name);
    return BT_STATUS_SUCCESS;
}

uint8_t SPP_GetState(const SppDev* dev) {
    Lock lock(core::mutex());
    return dev != nullptr ? dev->state : static_cast<uint8_t>(SPP_DEV_STATE_CLOSED);
}

// BT_STATUS_BUSY means the close is under way and a disconnect event will follow. After that the
// port is open again, and a further SPP_Close is needed to remove it.
BtStatus SPP_Close(SppDev* dev) {
    core::record("SPP_Close");
    Lock lock(core::mutex());
    Port* p = byDev(dev);
    if (p == nullptr) {
        return BT_STATUS_FAILED;
    }
    switch (dev->state) {
        case SPP_DEV_STATE_OPEN:
            dev->state = SPP_DEV_STATE_CLOSED;
            dev->service->sdpRecord->handle = 0;
            spp().ports.remove_if([dev](const Port& q) { return q.dev == dev; });
            return BT_STATUS_SUCCESS;
        case SPP_DEV_STATE_CONNECTED:
            dev->state = SPP_DEV_STATE_CLOSING;
            p->closingLink = p->link;
            scheduleDown(*p, kUserRequest);
            return BT_STATUS_BUSY;
        case SPP_DEV_STATE_CLOSING:
            return BT_STATUS_BUSY;
        default:
            return BT_STATUS_FAILED;
    }
}

// Finds the port by the address of the channel embedded in its SppDev. Closing may already be
// queued by SPP_Close; scheduleDown() then adds nothing.
BtStatus RF_CloseChannel(RfChannel* channel) {
    core::record("RF_CloseChannel");
    Lock lock(core::mutex());
    for (auto& p : spp().ports) {
        if (&p.dev->channel != channel) {
            continue;
        }
        const uint64_t closing = p.closingLink;
        p.closingLink = 0;
        // Say SPP_Close closed link 1 and a peer then connected as link 2: closing is 1, so link 2
        // stays up. With closing 0 there was no SPP_Close, and the current link is taken down. The
        // mark is used once, so a later call acts on the current link.
        if (p.connected && (closing == 0 || closing == p.link)) {
            scheduleDown(p, kUserRequest);
            return BT_STATUS_PENDING;
        }
    }
    return BT_STATUS_NO_CONNECTION;
}

BtStatus SPP_Write(SppDev* dev, const uint8_t* buffer, uint16_t* len) {
    {
        Lock lock(core::mutex());
        Port* p = byDev(dev);
        // A connection that is going down takes no more data, and the length of 0 tells the caller
        // that nothing was accepted.
        if (p == nullptr || !p->connected || p->goingDown) {
            *len = 0;
            return BT_STATUS_NO_CONNECTION;
        }
    }
    SPPOS_LockDev(&dev->osDev);
    (void)SPPOS_WriteBuf(&dev->osDev, buffer, len);
    SPPOS_UnlockDev(&dev->osDev);
    // The data reaches the peer only when the stack thread runs transmit(), so success here does
    // not mean it was delivered.
    core::schedule([dev] { transmit(dev); });
    return BT_STATUS_SUCCESS;
}

// Does not ask for a connection, so data that arrived before a disconnect can still be fetched.
BtStatus SPP_Read(SppDev* dev, uint8_t* buffer, uint16_t* len) {
    if (dev == nullptr) {
        *len = 0;
        return BT_STATUS_FAILED;
    }
    SPPOS_LockDev(&dev->osDev);
    (void)SPPOS_ReadBuf(&dev->osDev, buffer, len);
    SPPOS_UnlockDev(&dev->osDev);
    return BT_STATUS_SUCCESS;
}

}  // extern "C"
