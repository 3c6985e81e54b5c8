// The stand-in kit's MAP servers (MAS instances) and notification client, with the simulated head
// unit's MAP client and notification server in front of them.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bluesdk/maps.h"
#include "simulator/btkit/HuClientPeer.h"
#include "simulator/btkit/KitCore.h"
#include "simulator/btkit/ObexServer.h"
#include "util/TextConversion.h"

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
// One slot per MAS instance. The same index selects the steps and the engine, and it becomes the
// masInstanceId at registration.
constexpr std::size_t kServers = 2;
constexpr std::size_t kMaxName = 2100;
constexpr uint8_t kUserTerminated = 0x13;

// The head unit's request of one operation.
struct Request {
    // Holds a folder name or a message handle, depending on the operation.
    std::string name;
    uint8_t flags = 0;
    bool reset = false;
    HuMapListing listing;
    uint8_t indicator = 0;
    // Used for both the notification switch and the new message status; params() copies it to both
    // fields.
    uint8_t value = 0;
    // The instance a MAS instance query asks about, which may differ from the one it is sent to.
    uint8_t asked = 0;
};

// Calls the session's callback, or does nothing for a null session. Callers do not hold their own
// lock guard at this point, so the server can call back into the MAP functions.
void callServer(MapServerSession* s, MapServerCallbackParms& parms) {
    if (s != nullptr && s->callback != nullptr) {
        parms.server = s;
        s->callback(&parms);
    }
}

// One server slot: turns the steps of an OBEX operation into MAP server events. Methods that need
// the request copy it under the lock and hand out pointers into that copy, so the data is valid
// during the callback and no longer.
class MasSteps : public obexserver::Steps {
public:
    void start(uint8_t oper) override { deliver(MAP_EVENT_START, oper); }
    void params(uint8_t oper) override {
        Request r;
        {
            Lock lock(core::mutex());
            r = request;
        }
        // Kept in a local because the event carries a bare pointer to the converted name.
        const auto name = obexserver::unicode(r.name);
        MapServerCallbackParms parms{};
        parms.event = MAP_EVENT_PARAMS_RX;
        parms.oper = oper;
        auto& p = parms.u.paramsRx;
        p.name = name.data();
        p.maxListCount = r.listing.maxListCount;
        p.listStartOffset = r.listing.listStartOffset;
        p.parameterMask = r.listing.parameterMask;
        p.filterPeriodBegin = r.listing.periodBegin.data();
        p.filterPeriodBeginLen = static_cast<uint16_t>(r.listing.periodBegin.size());
        p.filterPeriodEnd = r.listing.periodEnd.data();
        p.filterPeriodEndLen = static_cast<uint16_t>(r.listing.periodEnd.size());
        p.filterRecipient = r.listing.recipient.data();
        p.filterRecipientLen = static_cast<uint16_t>(r.listing.recipient.size());
        p.filterOriginator = r.listing.originator.data();
        p.filterOriginatorLen = static_cast<uint16_t>(r.listing.originator.size());
        // From here to retry the values are fixed; the head unit's request has no fields that feed
        // them.
        p.filterReadStatus = 0;
        p.filterPriority = 0;
        p.attachment = 0;
        p.charset = 1;
        p.fractionRequest = 255;
        p.transparent = 0;
        p.retry = 1;
        p.notificationStatus = r.value;
        p.statusIndicator = r.indicator;
        p.statusValue = r.value;
        p.masInstanceId = r.asked;
        call(parms);
        // Follows the request parameters at once and gives the server its moment to answer with
        // MAP_ServerSetMsgParams.
        MapServerCallbackParms provide{};
        provide.event = MAP_EVENT_PROVIDE_PARAMS;
        provide.oper = oper;
        call(provide);
    }
    void precomplete(uint8_t oper, bool final) override {
        Request r;
        {
            Lock lock(core::mutex());
            r = request;
        }
        const auto name = obexserver::unicode(r.name);
        MapServerCallbackParms parms{};
        parms.event = MAP_EVENT_PRECOMPLETE;
        parms.oper = oper;
        parms.u.precomplete.name = name.data();
        parms.u.precomplete.flags = r.flags;
        // One field with two meanings: for set-folder it carries the reset wish, for other
        // operations whether this is the final packet.
        parms.u.precomplete.resetFinal = oper == MAPOP_SET_FOLDER ? (r.reset ? 1 : 0) : (final ? 1 : 0);
        parms.u.precomplete.type = "x-bt/message";
        call(parms);
    }
    void lengthRequest(uint8_t oper) override {
        if (oper == MAPOP_GET_MAS_INSTANCE) {
            return;  // answered by application parameters only
        }
        Request r;
        {
            Lock lock(core::mutex());
            r = request;
        }
        const auto name = obexserver::unicode(r.name);
        MapServerCallbackParms parms{};
        parms.event = MAP_EVENT_OBJECT_LENGTH_REQ;
        parms.oper = oper;
        parms.u.objectLength.name = name.data();
        call(parms);
    }
    void continueStep(uint8_t oper, bool final) override {
        MapServerCallbackParms parms{};
        parms.event = MAP_EVENT_CONTINUE;
        parms.oper = oper;
        parms.u.finalPacket = final ? 1 : 0;
        call(parms);
    }
    // Lets the server write straight into the engine's buffer. len goes in as the room available
    // and comes back as the number of bytes written, while more tells whether another request
    // should follow.
    std::size_t dataRequest(uint8_t oper, uint8_t* buffer, std::size_t capacity, bool& more) override {
        Request r;
        {
            Lock lock(core::mutex());
            r = request;
        }
        const auto name = obexserver::unicode(r.name);
        MapServerCallbackParms parms{};
        parms.event = MAP_EVENT_DATA_REQ;
        parms.oper = oper;
        parms.u.dataReq.type = MAP_DATA_REQ_READ_FLEX;
        parms.u.dataReq.name = name.data();
        parms.u.dataReq.buffer = buffer;
        // The length field has 16 bits, so a larger capacity is offered as 65535.
        parms.u.dataReq.len = static_cast<uint16_t>(std::min<std::size_t>(capacity, 0xFFFF));
        call(parms);
        more = parms.u.dataReq.more != 0;
        return parms.u.dataReq.len;
    }
    void dataIndication(uint8_t oper, const uint8_t* data, std::size_t length) override {
        MapServerCallbackParms parms{};
        parms.event = MAP_EVENT_DATA_IND;
        parms.oper = oper;
        parms.u.dataInd.buffer = data;
        parms.u.dataInd.len = static_cast<uint16_t>(length);
        call(parms);
    }
    void complete(uint8_t oper) override { deliver(MAP_EVENT_COMPLETE, oper); }
    void aborted(uint8_t oper, uint8_t) override { deliver(MAP_EVENT_ABORTED, oper); }

    void deliver(uint8_t event, uint8_t oper) {
        MapServerCallbackParms parms{};
        parms.event = event;
        parms.oper = oper;
        call(parms);
    }
    // Reads the session at the moment of the call, so events for a deregistered server are
    // dropped.
    void call(MapServerCallbackParms& parms) {
        MapServerSession* s;
        {
            Lock lock(core::mutex());
            s = server;
        }
        callServer(s, parms);
    }

    // Null marks the slot as free.
    MapServerSession* server = nullptr;
    bool connected = false;
    Request request;
    // What the server supplied through MAP_ServerSetMsgParams for the current request; begin()
    // empties it.
    HuMapParams received;
};

// The head unit's notification server and the one report on its way to it. A report gathers in
// current and moves to reports when its last packet has arrived.
struct Mns {
    MapServerSession* client = nullptr;
    // While false, MAP_ServerSendEvent fails at once; huMnsConnect() sets it again.
    bool available = true;
    bool connected = false;
    bool sending = false;
    uint8_t instance = 0;
    std::vector<uint8_t> current;
    std::vector<std::vector<uint8_t>> reports;
    // Runs parallel to reports: the entry at an index names the instance that report was sent for.
    std::vector<uint8_t> instances;
    std::size_t packetSize = 1000;
    // Number of packets after which the link drops; 0 turns this off.
    std::size_t dropAfter = 0;
    bool dropOnComplete = false;
    std::size_t packetsOfReport = 0;
    // Raised by each new send, abort, disconnect and deregistration. A queued packet step carries
    // the number it was made with and does nothing once the two differ.
    uint64_t generation = 0;
};

struct MapServerState {
    std::array<MasSteps, kServers> steps;
    std::vector<std::unique_ptr<obexserver::Engine>> engines;
    Mns mns;
    // Engine i is built on steps[i], so the two containers must keep the same order.
    MapServerState() {
        for (auto& s : steps) {
            engines.push_back(std::make_unique<obexserver::Engine>(s));
        }
    }
};

MapServerState& state() {
    static MapServerState instance;
    return instance;
}

// Finds the slot of a registered session; null or an unknown session gives -1, which callers must
// test before indexing.
int slotOf(const MapServerSession* server) {
    Lock lock(core::mutex());
    for (std::size_t i = 0; i < kServers; ++i) {
        if (server != nullptr && state().steps[i].server == server) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Goes by the id stored in the session, so an instance is found only while its server is
// registered.
int slotOfInstance(uint8_t instance) {
    Lock lock(core::mutex());
    for (std::size_t i = 0; i < kServers; ++i) {
        if (state().steps[i].server != nullptr && state().steps[i].server->masInstanceId == instance) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void notifyEvent(uint8_t event, uint8_t oper, uint8_t reason = 0) {
    MapServerSession* c;
    {
        Lock lock(core::mutex());
        c = state().mns.client;
    }
    MapServerCallbackParms parms{};
    parms.event = event;
    parms.oper = oper;
    parms.u.discReason = reason;
    callServer(c, parms);
}

// Takes one slot's link down. A slot of -1 is accepted, since huMapDisconnect passes its lookup
// result on unchecked, and a link that is already down causes no event.
void transportDown(int slot, uint8_t reason) {
    if (slot < 0) {
        return;
    }
    {
        Lock lock(core::mutex());
        if (!state().steps[slot].connected) {
            return;
        }
        // Cleared first, so begin() refuses new requests while the engine is dropped and the
        // server is told.
        state().steps[slot].connected = false;
    }
    state().engines[slot]->drop();
    MapServerCallbackParms parms{};
    parms.event = MAP_EVENT_TP_DISCONNECTED;
    parms.u.discReason = reason;
    state().steps[slot].call(parms);
}

// Ends the notification link and throws away a half-received report; finished reports are kept.
// The server hears of it only if the link was up.
void mnsDown() {
    bool wasConnected;
    {
        Lock lock(core::mutex());
        Mns& m = state().mns;
        wasConnected = m.connected;
        m.connected = false;
        m.sending = false;
        m.current.clear();
        // Makes a packet step that is still queued for the lost report end without effect.
        ++m.generation;
    }
    if (wasConnected) {
        notifyEvent(MAP_EVENT_SERVER_TP_DISCONNECTED, MAPOP_NONE, kUserTerminated);
    }
}

// Stack thread: one packet of the report being sent.
void reportPacket(uint64_t generation) {
    std::vector<uint8_t> packet;
    MapServerSession* c;
    {
        Lock lock(core::mutex());
        Mns& m = state().mns;
        if (generation != m.generation || !m.sending) {
            return;
        }
        packet.resize(m.packetSize);
        c = m.client;
    }
    MapServerCallbackParms parms{};
    parms.event = MAP_EVENT_DATA_REQ;
    parms.oper = MAPOP_SEND_EVENT;
    parms.u.dataReq.type = MAP_DATA_REQ_READ_FLEX;
    parms.u.dataReq.buffer = packet.data();
    parms.u.dataReq.len = static_cast<uint16_t>(packet.size());
    if (c != nullptr) {
        // Tells the session which instance the report belongs to before it is asked for the data.
        c->masInstanceId = state().mns.instance;
    }
    callServer(c, parms);
    bool more = parms.u.dataReq.more != 0;
    bool dropNow = false;
    {
        Lock lock(core::mutex());
        Mns& m = state().mns;
        // The callback may have aborted the report or deregistered the session; its data is then
        // dropped.
        if (generation != m.generation || !m.sending) {
            return;
        }
        // The server sets the length, so it is capped at the buffer size before the copy.
        const std::size_t n = std::min<std::size_t>(parms.u.dataReq.len, packet.size());
        m.current.insert(m.current.end(), packet.begin(), packet.begin() + static_cast<long>(n));
        // The link may drop after the last packet too, before the send completes.
        if (m.dropAfter != 0 && ++m.packetsOfReport >= m.dropAfter) {
            // Works once. With a drop after 2 packets the second packet still counts, but
            // mnsDown() then discards the report, even if that packet was its last. Later sends
            // fail until huMnsConnect().
            m.dropAfter = 0;
            m.available = false;
            core::schedule([] { mnsDown(); });
            return;
        }
        if (!more) {
            m.reports.push_back(m.current);
            m.instances.push_back(m.instance);
            m.current.clear();
            // Cleared before COMPLETE is delivered, so the server may send its next report from
            // that callback.
            m.sending = false;
            dropNow = m.dropOnComplete;
            m.dropOnComplete = false;
        }
    }
    if (more) {
        // One packet per stack step, under the same generation, so an abort or a disconnect can
        // take effect between packets.
        core::schedule([generation] { reportPacket(generation); });
        return;
    }
    notifyEvent(MAP_EVENT_COMPLETE, MAPOP_SEND_EVENT);
    // In the same stack step: the server learns of the drop before anything it posted runs.
    if (dropNow) {
        mnsDown();
    }
}

// Common path of the head unit's requests. It returns false when the instance has no server or no
// connection, and otherwise what the engine answers. body matters for a push alone.
bool begin(uint8_t instance, uint8_t oper, obexserver::Kind kind, const Request& request,
           std::vector<uint8_t> body = {}) {
    const int slot = slotOfInstance(instance);
    if (slot < 0) {
        return false;
    }
    {
        Lock lock(core::mutex());
        if (!state().steps[slot].connected) {
            return false;
        }
        // Stored before the engine starts, because the steps read the request from here.
        state().steps[slot].request = request;
        state().steps[slot].received = HuMapParams{};
    }
    return state().engines[slot]->begin(oper, kind, std::move(body));
}

}  // namespace

// True means that the instance exists and the connect step is queued, not that the link is up. If
// it is already up, the step does nothing.
bool huMapConnect(uint8_t instance) {
    const int slot = slotOfInstance(instance);
    if (slot < 0) {
        return false;
    }
    core::schedule([slot] {
        {
            Lock lock(core::mutex());
            if (state().steps[slot].connected) {
                return;
            }
            state().steps[slot].connected = true;
            // With the transport: nobody sees it up and idle before its OBEX connect (which runs
            // from the next step, after the transport event).
            state().engines[slot]->begin(MAPOP_CONNECT, obexserver::Kind::Plain);
        }
        state().steps[slot].deliver(MAP_EVENT_TP_CONNECTED, MAPOP_CONNECT);
    });
    return true;
}

void huMapDisconnect(uint8_t instance) {
    const int slot = slotOfInstance(instance);
    core::schedule([slot] { transportDown(slot, kUserTerminated); });
}

bool huMapConnected(uint8_t instance) {
    const int slot = slotOfInstance(instance);
    Lock lock(core::mutex());
    return slot >= 0 && state().steps[slot].connected;
}

// name, flags and reset are passed on as given; interpreting them is up to the server.
bool huMapSetFolder(uint8_t instance, const std::string& name, uint8_t flags, bool reset) {
    Request r;
    r.name = name;
    r.flags = flags;
    r.reset = reset;
    return begin(instance, MAPOP_SET_FOLDER, obexserver::Kind::Set, r);
}

bool huMapFolderListing(uint8_t instance, uint16_t maxListCount, uint16_t offset) {
    Request r;
    r.listing.maxListCount = maxListCount;
    r.listing.listStartOffset = offset;
    return begin(instance, MAPOP_PULL_FOLDER_LISTING, obexserver::Kind::Get, r);
}

// The folder travels as the request's name, the rest of the listing parameters in their own
// fields.
bool huMapMessagesListing(uint8_t instance, const HuMapListing& params) {
    Request r;
    r.name = params.folder;
    r.listing = params;
    return begin(instance, MAPOP_PULL_MESSAGE_LISTING, obexserver::Kind::Get, r);
}

bool huMapGetMessage(uint8_t instance, const std::string& handle) {
    Request r;
    r.name = handle;
    return begin(instance, MAPOP_PULL_MESSAGE, obexserver::Kind::Get, r);
}

bool huMapPushMessage(uint8_t instance, const std::string& folder, const std::vector<uint8_t>& body) {
    Request r;
    r.name = folder;
    return begin(instance, MAPOP_PUSH_MESSAGE, obexserver::Kind::Put, r, body);
}

bool huMapRegisterNotification(uint8_t instance, bool on) {
    Request r;
    r.value = on ? 1 : 0;
    return begin(instance, MAPOP_SET_REGISTRATION, obexserver::Kind::Plain, r);
}

bool huMapUpdateInbox(uint8_t instance) {
    return begin(instance, MAPOP_UPDATE_INBOX, obexserver::Kind::Plain, Request{});
}

bool huMapSetMessageStatus(uint8_t instance, const std::string& handle, uint8_t indicator, uint8_t value) {
    Request r;
    r.name = handle;
    r.indicator = indicator;
    r.value = value;
    return begin(instance, MAPOP_SET_MESSAGE_STATUS, obexserver::Kind::Plain, r);
}

// instance selects the connection the query runs on, asked the instance it is about.
bool huMapGetMasInstanceInfo(uint8_t instance, uint8_t asked) {
    Request r;
    r.asked = asked;
    return begin(instance, MAPOP_GET_MAS_INSTANCE, obexserver::Kind::Get, r);
}

bool huMapBusy(uint8_t instance) {
    const int slot = slotOfInstance(instance);
    return slot >= 0 && state().engines[slot]->running();
}

// An unknown instance gives a default outcome, the same as huMapParams() does for its parameters.
HuOutcome huMapOutcome(uint8_t instance) {
    const int slot = slotOfInstance(instance);
    return slot >= 0 ? state().engines[slot]->last() : HuOutcome{};
}

HuMapParams huMapParams(uint8_t instance) {
    const int slot = slotOfInstance(instance);
    Lock lock(core::mutex());
    return slot >= 0 ? state().steps[slot].received : HuMapParams{};
}

// Applies to the message access engines of both slots; the notification link has its own size in
// huMnsPacketSize().
void huMapPacketSize(std::size_t size) {
    for (auto& e : state().engines) {
        e->setPacketSize(size);
    }
}

// Ids of the registered servers in slot order.
std::vector<uint8_t> huMapInstances() {
    Lock lock(core::mutex());
    std::vector<uint8_t> out;
    for (const auto& s : state().steps) {
        if (s.server != nullptr) {
            out.push_back(s.server->masInstanceId);
        }
    }
    return out;
}

// Makes the notification server reachable but opens no link; the link comes up with the next
// report the server sends.
void huMnsConnect() {
    Lock lock(core::mutex());
    state().mns.available = true;
}

void huMnsDisconnect() {
    {
        Lock lock(core::mutex());
        // Takes effect at once, so no new report is accepted while the disconnect step is still
        // queued.
        state().mns.available = false;
    }
    core::schedule([] { mnsDown(); });
}

// A copy of the finished reports, oldest first; a report that was aborted or cut off does not
// appear.
std::vector<std::vector<uint8_t>> huMnsReports() {
    Lock lock(core::mutex());
    return state().mns.reports;
}

std::vector<uint8_t> huMnsInstances() {
    Lock lock(core::mutex());
    return state().mns.instances;
}

void huMnsPacketSize(std::size_t size) {
    Lock lock(core::mutex());
    // At least 1, so that each data request offers the server some room.
    state().mns.packetSize = std::max<std::size_t>(size, 1);
}

// Packets are counted while this is non-zero, and the count restarts with each new report.
void huMnsDropAfter(std::size_t packets) {
    Lock lock(core::mutex());
    state().mns.dropAfter = packets;
}

// Drops the link once, right after the next finished report. Unlike huMnsDropAfter() it leaves the
// notification server available, so a later report connects again.
void huMnsDropOnComplete() {
    Lock lock(core::mutex());
    state().mns.dropOnComplete = true;
}

bool huMnsBusy() {
    Lock lock(core::mutex());
    return state().mns.sending;
}

namespace huclient {
void pbapReset();
// Returns the head unit's side to its start: registrations, links and collected reports are gone,
// and the packet size is back at 4000. The PBAP part is reset along with it.
void reset() {
    pbapReset();
    Lock lock(core::mutex());
    for (std::size_t i = 0; i < kServers; ++i) {
        state().engines[i]->reset();
        state().engines[i]->setPacketSize(4000);
        state().steps[i].server = nullptr;
        state().steps[i].connected = false;
    }
    state().mns = Mns{};
}
}  // namespace huclient

extern "C" {

// Puts the server into the first free slot and gives it that index as its instance id. The first
// two get 0 and 1, a third gets BT_STATUS_IN_USE, and a freed slot is handed out again with the
// same id.
BtStatus MAP_RegisterServerEx(MapServerSession* server, const MapServerRegistration* registration) {
    core::record("MAP_RegisterServerEx", {registration ? registration->transport : 0});
    if (server == nullptr || registration == nullptr || registration->callback == nullptr) {
        return BT_STATUS_FAILED;
    }
    const BtStatus status = core::resultOf("MAP_RegisterServerEx", BT_STATUS_SUCCESS);
    if (status != BT_STATUS_SUCCESS) {
        return status;
    }
    Lock lock(core::mutex());
    for (std::size_t i = 0; i < kServers; ++i) {
        if (state().steps[i].server == nullptr) {
            server->callback = registration->callback;
            server->masInstanceId = static_cast<uint8_t>(i);
            state().steps[i].server = server;
            return BT_STATUS_SUCCESS;
        }
    }
    return BT_STATUS_IN_USE;
}

BtStatus MAP_DeregisterServer(MapServerSession* server) {
    core::record("MAP_DeregisterServer");
    const int slot = slotOf(server);
    if (slot < 0) {
        return BT_STATUS_FAILED;
    }
    Lock lock(core::mutex());
    // Stops the engine before the session is removed; no disconnect event is sent from here.
    state().engines[slot]->reset();
    state().steps[slot].server = nullptr;
    state().steps[slot].connected = false;
    return BT_STATUS_SUCCESS;
}

BtStatus MAP_ServerRegisterNotifyEx(MapServerSession* notify, const MapServerRegistration* registration) {
    core::record("MAP_ServerRegisterNotifyEx");
    if (notify == nullptr || registration == nullptr || registration->callback == nullptr) {
        return BT_STATUS_FAILED;
    }
    const BtStatus status = core::resultOf("MAP_ServerRegisterNotifyEx", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        Lock lock(core::mutex());
        notify->callback = registration->callback;
        state().mns.client = notify;
    }
    return status;
}

BtStatus MAP_ServerDeregisterNotify(MapServerSession* notify) {
    core::record("MAP_ServerDeregisterNotify");
    Lock lock(core::mutex());
    if (notify == nullptr || state().mns.client != notify) {
        return BT_STATUS_FAILED;
    }
    state().mns.client = nullptr;
    state().mns.connected = false;
    state().mns.sending = false;
    // Invalidates a packet step that is still queued for the session.
    ++state().mns.generation;
    return BT_STATUS_SUCCESS;
}

BtStatus MAP_ServerSetNotify(MapServerSession* server, MapServerSession* notify) {
    core::record("MAP_ServerSetNotify");
    if (slotOf(server) < 0 || notify == nullptr) {
        return BT_STATUS_FAILED;
    }
    server->notify = notify;
    return BT_STATUS_SUCCESS;
}

// Closes the link from the server's side. PENDING means that the disconnect event follows from a
// later step; without a link it is BT_STATUS_NO_CONNECTION.
BtStatus MAP_ServerTpDisconnect(MapServerSession* server) {
    const int slot = slotOf(server);
    core::record("MAP_ServerTpDisconnect", {slot});
    if (slot < 0) {
        return BT_STATUS_FAILED;
    }
    if (!huMapConnected(server->masInstanceId)) {
        return BT_STATUS_NO_CONNECTION;
    }
    core::schedule([slot] { transportDown(slot, kUserTerminated); });
    return BT_STATUS_PENDING;
}

BtStatus MAP_ServerContinue(MapServerSession* server) {
    const int slot = slotOf(server);
    core::record("MAP_ServerContinue", {slot});
    // The cast gives both branches the type BtStatus; an unregistered session fails without
    // touching an engine.
    return slot < 0 ? static_cast<BtStatus>(BT_STATUS_FAILED) : state().engines[slot]->proceed();
}

BtStatus MAP_ServerAbort(MapServerSession* server, uint8_t respCode) {
    const int slot = slotOf(server);
    core::record("MAP_ServerAbort", {slot, respCode});
    return slot < 0 ? static_cast<BtStatus>(BT_STATUS_FAILED) : state().engines[slot]->abort(respCode);
}

// Collects the server's answer parameters for the head unit. A field is copied only if its flag is
// set, so the others keep their earlier values.
BtStatus MAP_ServerSetMsgParams(MapServerSession* server, const MapServerMsgParams* params) {
    const int slot = slotOf(server);
    core::record("MAP_ServerSetMsgParams", {slot, params ? params->flags : 0});
    if (slot < 0 || params == nullptr) {
        return BT_STATUS_FAILED;
    }
    Lock lock(core::mutex());
    HuMapParams& r = state().steps[slot].received;
    // Flags add up over several calls within one request; begin() starts again from none.
    r.flags |= params->flags;
    if (params->flags & MAP_SERVER_PARAM_FOLDER_LISTING_SIZE) {
        r.folderListingSize = params->folderListingSize;
    }
    if (params->flags & MAP_SERVER_PARAM_MESSAGE_LISTING_SIZE) {
        r.messageListingSize = params->messageListingSize;
    }
    if ((params->flags & MAP_SERVER_PARAM_MSG_HANDLE) && params->msgHandle != nullptr) {
        r.msgHandle.clear();
        util::goepUniTypeToUtf8(params->msgHandle, kMaxName, r.msgHandle);
    }
    if (params->flags & MAP_SERVER_PARAM_MAS_INSTANCE_INFO) {
        // The length is bounded by the field's size, so text that fills it without a terminator is
        // read no further than its end.
        r.masInstanceInfo.assign(params->masInstanceInfo,
                                 strnlen(params->masInstanceInfo, sizeof params->masInstanceInfo));
    }
    return BT_STATUS_SUCCESS;
}

// Starts one report and opens the link if it is down. No data is passed in: reportPacket() asks
// the session for it through DATA_REQ events, beginning in a later step.
BtStatus MAP_ServerSendEvent(MapServerSession* notify, uint8_t masInstanceId) {
    core::record("MAP_ServerSendEvent", {masInstanceId});
    uint64_t generation;
    bool connect;
    {
        Lock lock(core::mutex());
        Mns& m = state().mns;
        if (notify == nullptr || m.client != notify || !m.available) {
            return BT_STATUS_FAILED;
        }
        if (m.sending) {
            // One report at a time; the caller has to wait for COMPLETE, ABORTED or the disconnect
            // before the next.
            return BT_STATUS_IN_PROGRESS;
        }
        // The link stays up between reports, so the connected event goes out with the first report
        // and again after a disconnect.
        connect = !m.connected;
        m.connected = true;
        m.sending = true;
        m.instance = masInstanceId;
        m.current.clear();
        m.packetsOfReport = 0;
        generation = ++m.generation;
    }
    core::schedule([connect, generation] {
        if (connect) {
            notifyEvent(MAP_EVENT_SERVER_TP_CONNECTED, MAPOP_SERVER_CONNECT);
        }
        // The server may abort during the connected event; the generation check in reportPacket()
        // then stops the report before any data is asked for.
        reportPacket(generation);
    });
    return BT_STATUS_PENDING;
}

// Gives up the report being sent and discards what was received of it, but keeps the link. It
// fails when no report is running.
BtStatus MAP_ServerAbortNotify(MapServerSession* notify) {
    core::record("MAP_ServerAbortNotify");
    {
        Lock lock(core::mutex());
        Mns& m = state().mns;
        if (notify == nullptr || m.client != notify || !m.sending) {
            return BT_STATUS_FAILED;
        }
        m.sending = false;
        m.current.clear();
        ++m.generation;
    }
    // Sent from a later step, so the server does not get the event while still inside this call.
    core::schedule([] { notifyEvent(MAP_EVENT_ABORTED, MAPOP_SEND_EVENT); });
    return BT_STATUS_SUCCESS;
}

}  // extern "C"

}  // namespace btkit
