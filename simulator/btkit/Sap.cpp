// The stand-in kit's SAP client and the simulated phone's SIM behind it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "bluesdk/sap.h"
#include "simulator/btkit/KitCore.h"
#include "simulator/btkit/Neighbours.h"
#include "simulator/btkit/SapMessage.h"
#include "simulator/btkit/SimSap.h"

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// SAP_ClientOpen succeeds only with a neighbour whose service list holds this value.
constexpr uint16_t kSapService = 0x112D;
constexpr uint16_t kAclHandle = 0x0050;

// SAP message and parameter ids.
enum : uint8_t {
    kConnectReq = 0x00,
    kConnectResp = 0x01,
    kDisconnectReq = 0x02,
    kDisconnectResp = 0x03,
    kApduReq = 0x05,
    kApduResp = 0x06,
    kAtrReq = 0x07,
    kAtrResp = 0x08,
    kPowerOffReq = 0x09,
    kPowerOffResp = 0x0A,
    kPowerOnReq = 0x0B,
    kPowerOnResp = 0x0C,
    kResetReq = 0x0D,
    kResetResp = 0x0E,
    kStatusInd = 0x11,
    kErrorResp = 0x12,
};
enum : uint8_t {
    kMaxMsgSize = 0x00,
    kConnectionStatus = 0x01,
    kResultCode = 0x02,
    kCommandApdu = 0x04,
    kResponseApdu = 0x05,
    kAtr = 0x06,
    kStatusChange = 0x08,
    kCommandApdu7816 = 0x10,
};

const std::vector<uint8_t> kAtrBytes{0x3B, 0x9F, 0x96, 0x80, 0x1F, 0xC7, 0x80,
                                     0x31, 0xE0, 0x73, 0xFE, 0x21, 0x1B};
// Read while file 0x2FE2 is selected, as kImsi is for 0x6F07; apduAnswer appends the status bytes.
const std::vector<uint8_t> kIccid{0x98, 0x94, 0x20, 0x00, 0x10, 0x32, 0x54, 0x76, 0x98, 0xF0};
const std::vector<uint8_t> kImsi{0x08, 0x29, 0x62, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

// Shared by the API calls and the scheduled work, hence guarded by core::mutex(). At most one of
// `open` and `opening` is set: SAP_ClientOpen sets `opening`, its scheduled part swaps it for
// `open`, and closeConnection clears both.
struct SapState {
    SapClient* client = nullptr;
    bool open = false;
    bool opening = false;
    BD_ADDR address{};
    uint16_t frameSize = 128;
    // The caller's packet whose status event is still due; null when the next one may be sent.
    SapPacket* inHands = nullptr;
    // Bytes sent by the client that do not yet make up a complete message.
    std::vector<uint8_t> inbound;
    // Packets as the client sent them, while `received` holds whole messages. One message split
    // over two packets adds two entries here and one there.
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::vector<uint8_t>> received;
    // File id from the last SELECT; READ BINARY picks its data by it.
    uint16_t selected = 0;
    bool powered = true;
};

SapState& sapState() {
    static SapState instance;
    return instance;
}

// The channel handler of an open connection; the stand-in routes nothing through it.
void channelHandler() {}

// Takes the parameters by value so that it can fill in the client. The callback runs after the
// lock taken here is released; without a client the event is dropped.
void deliver(SapClientCallbackParms parms) {
    SapClient* client;
    {
        Lock lock(core::mutex());
        client = sapState().client;
    }
    if (client != nullptr && client->callback != nullptr) {
        parms.client = client;
        client->callback(&parms);
    }
}

// A response that carries nothing but a result code.
sap::Message result(uint8_t id, uint8_t code) {
    return sap::Message{id, {{kResultCode, {code}}}};
}

// Returns response data followed by two status bytes, 90 00 on success. The caller holds the lock,
// since the selected file may change here.
std::vector<uint8_t> apduAnswer(const std::vector<uint8_t>& apdu) {
    SapState& s = sapState();
    if (!s.powered) {
        return {};
    }
    // Class, instruction and two parameter bytes are the least a command can have.
    if (apdu.size() < 4) {
        return {0x67, 0x00};
    }
    switch (apdu[1]) {
        case 0xA4:  // SELECT
            // Five header bytes and a two-byte file id make 7. For 00 A4 00 0C 02 2F E2 the last
            // two bytes give 0x2FE2. A shorter SELECT is accepted but keeps the earlier selection.
            if (apdu.size() >= 7) {
                s.selected = static_cast<uint16_t>(apdu[apdu.size() - 2] << 8 | apdu[apdu.size() - 1]);
            }
            return {0x90, 0x00};
        case 0xB0: {  // READ BINARY
            std::vector<uint8_t> out = s.selected == 0x2FE2   ? kIccid
                                       : s.selected == 0x6F07 ? kImsi
                                                              : std::vector<uint8_t>{};
            // No file with data is selected: the answer is the "file not found" status.
            if (out.empty()) {
                return {0x6A, 0x82};
            }
            out.insert(out.end(), {0x90, 0x00});
            return out;
        }
        case 0xC0:  // GET RESPONSE
        case 0xF2:  // STATUS
            return {0x90, 0x00};
        default:
            return {0x6D, 0x00};
    }
}

// The SIM's answers to one request; `close` set when the connection ends after them.
std::vector<sap::Message> answer(const sap::Message& request, bool& close) {
    SapState& s = sapState();
    switch (request.id) {
        case kConnectReq:
            // A new connection starts with the card on, even if the previous one had switched it
            // off.
            s.powered = true;
            return {sap::Message{kConnectResp, {{kConnectionStatus, {0x00}}}},
                    sap::Message{kStatusInd, {{kStatusChange, {0x01}}}}};
        case kDisconnectReq:
            close = true;
            return {sap::Message{kDisconnectResp, {}}};
        case kApduReq: {
            const auto* apdu = sap::find(request, kCommandApdu);
            // Either parameter may carry the command; kCommandApdu wins when both are present.
            if (apdu == nullptr) {
                apdu = sap::find(request, kCommandApdu7816);
            }
            if (apdu == nullptr) {
                return {sap::Message{kErrorResp, {}}};
            }
            // Refused with a result code alone, so a powered-off card never yields a response
            // APDU.
            if (!s.powered) {
                return {result(kApduResp, 0x03)};
            }
            return {sap::Message{kApduResp, {{kResultCode, {0x00}}, {kResponseApdu, apduAnswer(*apdu)}}}};
        }
        case kAtrReq:
            return {sap::Message{kAtrResp, {{kResultCode, {0x00}}, {kAtr, kAtrBytes}}}};
        case kPowerOffReq:
            s.powered = false;
            return {result(kPowerOffResp, 0x00)};
        case kPowerOnReq:
            s.powered = true;
            return {result(kPowerOnResp, 0x00)};
        case kResetReq:
            // A reset neither switches the card on nor changes the selected file.
            return {result(kResetResp, s.powered ? 0x00 : 0x03)};
        default:
            return {sap::Message{kErrorResp, {}}};
    }
}

// Common end for a close by the client, a close by the phone, a refused open and a disconnect
// request. What the events need is collected under the lock, and they are delivered after it is
// released.
void closeConnection() {
    BtRemoteDevice* remDev = nullptr;
    SapPacket* returned = nullptr;
    {
        Lock lock(core::mutex());
        SapState& s = sapState();
        // Makes a second scheduled close harmless: the closed event goes out once per connection.
        if (!s.open && !s.opening) {
            return;
        }
        s.open = s.opening = false;
        s.inbound.clear();
        returned = s.inHands;
        s.inHands = nullptr;
        remDev = core::device(s.address, false);
        if (s.client != nullptr) {
            s.client->channel = SapChannel{};
        }
    }
    // A packet still in hand goes back to its owner with an error before the closed event, so no
    // packet is left without a status.
    if (returned != nullptr) {
        SapClientCallbackParms parms{};
        parms.event = SAEVENT_CLIENT_PACKET_STATUS;
        parms.status = BT_STATUS_NO_CONNECTION;
        parms.packet = returned;
        deliver(parms);
    }
    SapClientCallbackParms parms{};
    parms.event = SAEVENT_CLIENT_CLOSED;
    parms.remDev = remDev;
    deliver(parms);
}

// Stack thread: the packet has gone; the SIM answers every message now complete.
void packetSent(SapPacket* packet) {
    // Replies are gathered under the lock and delivered later, outside it.
    std::vector<std::vector<uint8_t>> replies;
    bool close = false;
    {
        Lock lock(core::mutex());
        SapState& s = sapState();
        // If the connection closed since the send, closeConnection has already returned this
        // packet and a second status must not follow.
        if (s.inHands != packet) {
            return;
        }
        // Cleared before the status event, so the client's callback can send the next packet at
        // once.
        s.inHands = nullptr;
    }
    SapClientCallbackParms status{};
    status.event = SAEVENT_CLIENT_PACKET_STATUS;
    status.packet = packet;
    deliver(status);
    {
        Lock lock(core::mutex());
        SapState& s = sapState();
        // One packet may complete several messages or none; the loop runs until the rest is
        // incomplete.
        for (;;) {
            sap::Message request;
            std::size_t used = 0;
            const sap::Parse p = sap::parse(s.inbound.data(), s.inbound.size(), request, used);
            if (p == sap::Parse::incomplete) {
                break;
            }
            if (p == sap::Parse::invalid) {
                // After a malformed message there is no telling where the next one starts, so the
                // buffered bytes are all dropped and one error response is sent.
                s.inbound.clear();
                replies.push_back(sap::encode(sap::Message{kErrorResp, {}}));
                break;
            }
            // Kept as raw bytes, copied before the erase below removes them.
            s.received.emplace_back(s.inbound.begin(), s.inbound.begin() + static_cast<long>(used));
            s.inbound.erase(s.inbound.begin(), s.inbound.begin() + static_cast<long>(used));
            for (const auto& m : answer(request, close)) {
                replies.push_back(sap::encode(m));
            }
        }
    }
    for (const auto& reply : replies) {
        SapClientCallbackParms parms{};
        parms.event = SAEVENT_CLIENT_DATA_IND;
        // Points into a local vector, so the client must copy what it wants to keep before its
        // callback returns.
        parms.data = reply.data();
        parms.dataLen = static_cast<uint16_t>(reply.size());
        deliver(parms);
    }
    // Closing comes last, so the disconnect response reaches the client before the closed event.
    if (close) {
        closeConnection();
    }
}

}  // namespace

// Counts from the next open, when the value is copied into the channel; a connection already open
// keeps its limit.
void setSapFrameSize(uint16_t size) {
    Lock lock(core::mutex());
    sapState().frameSize = size;
}

std::vector<std::vector<uint8_t>> sapPackets() {
    Lock lock(core::mutex());
    return sapState().packets;
}

std::vector<std::vector<uint8_t>> sapReceived() {
    Lock lock(core::mutex());
    return sapState().received;
}

// Does nothing if no connection is open or opening by the time it runs.
void sapPhoneCloses() {
    core::schedule(closeConnection);
}

namespace sapcore {
// Forgets the client, the connection and the logs without delivering any event.
void reset() {
    Lock lock(core::mutex());
    sapState() = SapState{};
}
}  // namespace sapcore

}  // namespace btkit

using namespace btkit;

extern "C" {

BtStatus SAP_RegisterClientEx(SapClient* client, const SapRegistration* registration) {
    // Recorded before the checks, so refused calls show up too.
    core::record("SAP_RegisterClientEx");
    if (client == nullptr || registration == nullptr || registration->callback == nullptr) {
        return BT_STATUS_FAILED;
    }
    // resultOf is given the usual status; if it returns another, that goes to the caller and the
    // registration is left as it was.
    BtStatus status = core::resultOf("SAP_RegisterClientEx", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        Lock lock(core::mutex());
        // A later registration takes the place of an earlier one.
        client->callback = registration->callback;
        sapState().client = client;
    }
    return status;
}

BtStatus SAP_DeregisterClient(SapClient* client) {
    core::record("SAP_DeregisterClient");
    Lock lock(core::mutex());
    if (client == nullptr || sapState().client != client) {
        return BT_STATUS_FAILED;
    }
    // The client is let go before resultOf is asked, so a different status does not keep it
    // registered.
    sapState().client = nullptr;
    return core::resultOf("SAP_DeregisterClient", BT_STATUS_SUCCESS);
}

// Works in two steps: this call marks the connection as opening and returns pending, then the
// scheduled part reports either an open or a closed event.
BtStatus SAP_ClientOpen(SapClient* client, const BD_ADDR* address) {
    core::record("SAP_ClientOpen");
    Lock lock(core::mutex());
    SapState& s = sapState();
    if (client == nullptr || address == nullptr || s.client != client) {
        return BT_STATUS_FAILED;
    }
    if (s.open || s.opening) {
        return BT_STATUS_IN_USE;
    }
    BtStatus status = core::resultOf("SAP_ClientOpen", BT_STATUS_PENDING);
    if (status != BT_STATUS_PENDING) {
        return status;
    }
    s.opening = true;
    s.address = *address;
    // Copied because the caller's pointer need not be valid when the scheduled part runs.
    const BD_ADDR target = *address;
    core::schedule([target] {
        Neighbour n;
        const bool served = neighbourcore::find(target, n) &&
                            std::find(n.services.begin(), n.services.end(), kSapService) != n.services.end();
        BtRemoteDevice* remDev = nullptr;
        {
            Lock lock(core::mutex());
            SapState& st = sapState();
            // The attempt was closed or the client deregistered before this part ran.
            if (!st.opening || st.client == nullptr) {
                return;
            }
            if (served) {
                remDev = core::device(target, true);
                // A link that another profile has already set up is left untouched.
                if (remDev->state == BDS_DISCONNECTED) {
                    core::setLink(remDev, BDS_CONNECTED, kAclHandle);
                }
                st.opening = false;
                st.open = true;
                st.inbound.clear();
                SapChannel& ch = st.client->channel;
                // Starts from an empty channel so that nothing of an earlier connection remains;
                // maxFrameSize is the limit SAP_ClientSendPacket checks.
                ch = SapChannel{};
                ch.maxFrameSize = st.frameSize;
                ch.initFrameSize = st.frameSize;
                ch.dlcId = 2;
                ch.dlci = 5;
                ch.state = 1;
                ch.txCredit = 7;
                ch.rxCredit = 7;
                ch.callback = &channelHandler;
                st.client->cmgrHandler.remDev = remDev;
            }
        }
        if (!served) {
            // `opening` is still set here, so closeConnection passes its own check and the client
            // gets the closed event as its refusal.
            closeConnection();
            return;
        }
        SapClientCallbackParms parms{};
        parms.event = SAEVENT_CLIENT_OPEN;
        parms.remDev = remDev;
        deliver(parms);
    });
    return status;
}

// Also cancels an open still in progress. The closed event comes from the scheduled part, not from
// within this call.
BtStatus SAP_ClientClose(SapClient* client) {
    core::record("SAP_ClientClose");
    Lock lock(core::mutex());
    SapState& s = sapState();
    if (client == nullptr || s.client != client) {
        return BT_STATUS_FAILED;
    }
    if (!s.open && !s.opening) {
        return BT_STATUS_NO_CONNECTION;
    }
    core::schedule(closeConnection);
    return BT_STATUS_PENDING;
}

// The bytes are copied here, but the packet's address is held until its status event, so the
// caller must keep the packet until then.
BtStatus SAP_ClientSendPacket(SapClient* client, SapPacket* packet) {
    Lock lock(core::mutex());
    SapState& s = sapState();
    // An empty packet may have null data; a longer one needs data and must fit the channel's frame
    // size.
    if (client == nullptr || packet == nullptr || s.client != client || !s.open ||
        packet->dataLen > client->channel.maxFrameSize || (packet->dataLen > 0 && packet->data == nullptr)) {
        core::record("SAP_ClientSendPacket", {packet ? packet->dataLen : 0, BT_STATUS_FAILED});
        return BT_STATUS_FAILED;
    }
    // One packet at a time: the next is accepted after packetSent has cleared inHands.
    if (s.inHands != nullptr) {
        core::record("SAP_ClientSendPacket", {packet->dataLen, 11});
        return 11;  // busy
    }
    core::record("SAP_ClientSendPacket", {packet->dataLen, BT_STATUS_PENDING});
    s.packets.emplace_back(packet->data, packet->data + packet->dataLen);
    s.inbound.insert(s.inbound.end(), packet->data, packet->data + packet->dataLen);
    s.inHands = packet;
    core::schedule([packet] { packetSent(packet); });
    return BT_STATUS_PENDING;
}

}  // extern "C"
