// The stand-in kit's MAP client and notification server, and the simulated phone's message access
// server with its message store behind them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bluesdk/map.h"
#include "simulator/btkit/KitCore.h"
#include "simulator/btkit/Neighbours.h"
#include "simulator/btkit/SimMap.h"
#include "util/TextConversion.h"

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// MAP_ClientConnect looks for this value among the neighbour's services and answers with a
// disconnect event when it is not there.
constexpr uint16_t kMapService = 0x1132;
// This and the next two values reach the client as u.abortReason of a MAP_EVENT_ABORTED event;
// they are not BtStatus results.
constexpr uint8_t kNotFound = 0x44;
constexpr uint8_t kForbidden = 0x43;
constexpr uint8_t kBadRequest = 0x40;
constexpr std::size_t kMaxName = 2100;
// Returned by start() while another operation of the client is still in progress.
constexpr BtStatus kBusy = 11;
// Upper bound of one piece of a pushed body, and the size of the stack buffer that the client
// fills in requestPushData().
constexpr uint16_t kDataRequest = 512;
// Pause before the client is asked again after it supplied no bytes, so that a client still
// waiting for its data is not polled without a break.
constexpr std::chrono::milliseconds kRetry{2};
// The folders directly under telecom/msg. isFolder() and the folder listing both read this table,
// so a new entry becomes reachable and listed at once.
const char* const kFolders[] = {"inbox", "outbox", "sent", "deleted"};

// The client's one running operation. MAPOP_NONE means idle, and assigning a default Operation is
// how the code ends or cancels one.
struct Operation {
    uint8_t oper = MAPOP_NONE;
    // Parts of the answer body not yet handed to the client, in sending order.
    std::deque<std::vector<uint8_t>> pages;
    // True from the moment a page is taken with more behind it until MAP_ClientContinue is called;
    // nextPage() delivers nothing in between.
    bool awaitingContinue = false;
};

// Everything the client side and the simulated phone share. It is accessed under core::mutex(),
// which is recursive, so helpers can lock again below an entry point that already holds it.
struct MapState {
    MapClient* client = nullptr;
    MapClient* notify = nullptr;
    bool connected = false;
    // Set by MAP_RegisterNotification. While it is false sendReport() drops reports, though
    // incoming messages are still stored.
    bool notifications = false;
    // The current folder, one element per level; empty stands for the root.
    std::vector<std::string> path;
    Operation op;
    std::size_t pageSize = 2000;
    std::vector<StoredMessage> messages;
    // Handles of messages added at run time. It starts above the seeded ones, which use 0x10 to
    // 0x14 and 0x18 to 0x1A, so handles stay distinct.
    unsigned nextHandle = 0x20;
    // The push in progress.
    std::string pushFolder;
    // The length announced in MAP_PushMessage. The push ends when pushed has grown to this size,
    // not on a sign from the client.
    uint32_t pushLength = 0;
    std::vector<uint8_t> pushed;
    std::vector<MapMasInstance> instances;
    // Set by MAP_ClientAbort on the notification record and polled by sendReport() between chunks;
    // each new report clears it first.
    bool reportAborted = false;
};

// Builds a stored message. The handle is n as 16 upper-case hex digits, so 0x1A becomes
// "000000000000001A", and lookups compare that text exactly. The subject is the first 20 bytes of
// the body.
StoredMessage message(unsigned n, const std::string& folder, const std::string& sender,
                      const std::string& body, bool read) {
    char handle[20];
    std::snprintf(handle, sizeof handle, "%016X", n);
    return StoredMessage{handle, folder, sender, body.substr(0, 20), body, read};
}

// The state at start and after a reset: five inbox messages, of which the first three are read,
// three read sent messages, and two instances. The first inbox subject is cut to "Inbox message 0
// & <t", so a listing of it needs escaping.
MapState fresh() {
    MapState s;
    for (unsigned i = 0; i < 5; ++i) {
        s.messages.push_back(message(0x10 + i, "inbox", "+4917100000" + std::to_string(i),
                                     "Inbox message " + std::to_string(i) + " & <text>", i < 3));
    }
    for (unsigned i = 0; i < 3; ++i) {
        s.messages.push_back(message(0x18 + i, "sent", "+4917200000" + std::to_string(i),
                                     "Sent message " + std::to_string(i), true));
    }
    MapMasInstance sms{};
    sms.profileVersion = 0x0104;
    sms.msgTypes = 0x02 | 0x08;
    sms.features = 0x7F;
    std::strcpy(sms.serviceName, "SMS/MMS");
    sms.instanceId = 0;
    sms.rfcommChannel = 4;
    // Starts as a copy of the SMS entry, so it keeps the profile version; the fields that differ
    // are overwritten below.
    MapMasInstance email = sms;
    email.msgTypes = 0x01;
    email.features = 0;
    std::strcpy(email.serviceName, "Email");
    email.instanceId = 1;
    email.rfcommChannel = 5;
    // The order matters: MAP_ClientConnect preselects the second entry, so a client that wants
    // SMS/MMS has to change the selection itself.
    s.instances = {sms, email};
    return s;
}

// Built on first use. reset() assigns into this same object, so references to it stay valid across
// a reset.
MapState& state() {
    static MapState instance = fresh();
    return instance;
}

// The one way out to client code. Callers leave their own locked block first, and buffers named in
// parms are often locals of the caller, so the client has to copy what it wants to keep beyond the
// callback.
void deliver(MapClient* record, MapClientCallbackParms& parms) {
    if (record != nullptr && record->callback != nullptr) {
        parms.record = record;
        record->callback(&parms);
    }
}

// Looked up when an event is delivered, not when the work was scheduled. After
// MAP_DeregisterClient it yields null and deliver() drops the event.
MapClient* client() {
    Lock lock(core::mutex());
    return state().client;
}

// Sends an event that carries no data; without a record it goes to the registered client.
void event(uint8_t type, uint8_t oper, MapClient* record = nullptr) {
    MapClientCallbackParms parms{};
    parms.event = type;
    parms.oper = oper;
    deliver(record != nullptr ? record : client(), parms);
}

// Ends an operation with MAP_EVENT_ABORTED. The operation is cleared before the callback runs, so
// the client can start its next one from inside it.
void fail(uint8_t oper, uint8_t reason, MapClient* record = nullptr) {
    {
        Lock lock(core::mutex());
        // An abort addressed to the notification record concerns an event report, so it must leave
        // the client's own running operation alone.
        if (record == nullptr || record == state().client) {
            state().op = Operation{};
        }
    }
    MapClientCallbackParms parms{};
    parms.event = MAP_EVENT_ABORTED;
    parms.oper = oper;
    parms.u.abortReason = reason;
    deliver(record != nullptr ? record : client(), parms);
}

// Converts a name from the client to UTF-8. Null gives an empty string, which the operations treat
// as "no name given".
std::string text(const GoepUniType* name) {
    std::string out;
    if (name != nullptr) {
        util::goepUniTypeToUtf8(name, kMaxName, out);
    }
    return out;
}

// Joins folder levels with slashes: {"telecom", "msg"} gives "telecom/msg", and an empty path
// gives "".
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

// The whole folder tree the phone knows: the root, telecom, telecom/msg and the entries of
// kFolders below it. The comparison is exact, case included.
bool isFolder(const std::string& path) {
    if (path.empty() || path == "telecom" || path == "telecom/msg") {
        return true;
    }
    for (const char* f : kFolders) {
        if (path == std::string("telecom/msg/") + f) {
            return true;
        }
    }
    return false;
}

// The store folder ("inbox", ...) of a path, or "".
std::string storeFolder(const std::string& path) {
    const std::string prefix = "telecom/msg/";
    // Searching from position 0 makes rfind() a test for the prefix. "telecom/msg/inbox" gives
    // "inbox", while "telecom/msg" and an unknown folder below it give "".
    return path.rfind(prefix, 0) == 0 && isFolder(path) ? path.substr(prefix.size()) : std::string();
}

// Makes a value fit for a double-quoted XML attribute. Each input character is looked at once, so
// the ampersands it inserts are not escaped again.
std::string escaped(const std::string& value) {
    std::string out;
    for (char c : value) {
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '"' ? "&quot;" : std::string(1, c);
    }
    return out;
}

// Hands the client one page and then says whether more follows. A 4500-byte body at page size 2000
// goes out as 2000 bytes with CONTINUE, 2000 with CONTINUE and 500 with COMPLETE. Without any page
// just COMPLETE is sent.
void nextPage() {
    std::vector<uint8_t> page;
    uint8_t oper;
    bool more;
    {
        Lock lock(core::mutex());
        Operation& op = state().op;
        // A step that was queued before an abort or a disconnect finds no operation here and ends
        // quietly.
        if (op.oper == MAPOP_NONE || op.awaitingContinue) {
            return;
        }
        oper = op.oper;
        if (!op.pages.empty()) {
            page = std::move(op.pages.front());
            op.pages.pop_front();
        }
        more = !op.pages.empty();
        // Set before the data event goes out, so MAP_ClientContinue is already accepted from
        // within that callback.
        op.awaitingContinue = more;
        if (!more) {
            // The operation ends before its last data is delivered, so start() no longer answers
            // busy when the client reacts to these events.
            op = Operation{};
        }
    }
    if (!page.empty()) {
        MapClientCallbackParms parms{};
        parms.event = MAP_EVENT_DATA_IND;
        parms.oper = oper;
        parms.u.dataInd.buffer = page.data();
        parms.u.dataInd.len = static_cast<uint16_t>(page.size());
        deliver(client(), parms);
    }
    event(more ? MAP_EVENT_CONTINUE : MAP_EVENT_COMPLETE, oper);
}

// Cuts the body into pages and delivers the first one. An empty body produces no page, so the
// operation completes without a data event.
void answerWith(const std::string& body) {
    {
        Lock lock(core::mutex());
        Operation& op = state().op;
        for (std::size_t pos = 0; pos < body.size(); pos += state().pageSize) {
            const std::string part = body.substr(pos, state().pageSize);
            op.pages.emplace_back(part.begin(), part.end());
        }
    }
    nextPage();
}

// Completes an operation that has no body left to deliver. Clearing it before the event lets the
// callback start the next operation.
void done(uint8_t oper) {
    {
        Lock lock(core::mutex());
        state().op = Operation{};
    }
    event(MAP_EVENT_COMPLETE, oper);
}

// Common gate of the client's operations. The calling entry point holds the lock, so the checks
// and the claim of the operation form one step. PENDING means that the outcome arrives later
// through the callback.
BtStatus start(MapClient* record, uint8_t oper, std::function<void()> run) {
    MapState& s = state();
    if (record == nullptr || record != s.client) {
        return BT_STATUS_FAILED;
    }
    if (!s.connected) {
        return BT_STATUS_NO_CONNECTION;
    }
    if (s.op.oper != MAPOP_NONE) {
        return kBusy;
    }
    // Claimed now rather than when run executes, so a second call made before then gets kBusy.
    s.op.oper = oper;
    // run executes after the entry point's parameters may be gone, which is why the callers
    // capture copies instead of pointers.
    core::schedule(std::move(run));
    return BT_STATUS_PENDING;
}

// Stack thread: asks the client for the rest of the pushed body, piece by piece.
void requestPushData() {
    // Lives for this one call, so the client has to fill it before its callback returns.
    uint8_t buffer[kDataRequest];
    uint16_t wanted;
    {
        Lock lock(core::mutex());
        MapState& s = state();
        if (s.op.oper != MAPOP_PUSH_MESSAGE) {
            return;
        }
        // A body of 1200 bytes is asked for as 512, 512 and 176.
        wanted = static_cast<uint16_t>(std::min<std::size_t>(kDataRequest, s.pushLength - s.pushed.size()));
    }
    uint16_t given = 0;
    uint32_t remaining = 0;
    MapClientCallbackParms parms{};
    parms.event = MAP_EVENT_DATA_REQ;
    parms.oper = MAPOP_PUSH_MESSAGE;
    parms.u.dataReq.type = MAP_DATA_REQ_READ;
    parms.u.dataReq.buffer = buffer;
    parms.u.dataReq.len = wanted;
    parms.u.dataReq.actualLen = &given;
    parms.u.dataReq.remainingLen = &remaining;
    deliver(client(), parms);
    std::string handle;
    {
        Lock lock(core::mutex());
        MapState& s = state();
        // Checked again because the client may have aborted, or the link may have gone, while its
        // callback ran; the bytes it gave are then discarded.
        if (s.op.oper != MAPOP_PUSH_MESSAGE) {
            return;
        }
        // The count comes from the client, so it is capped at what was asked; a larger one would
        // read past the buffer and overrun the announced length.
        s.pushed.insert(s.pushed.end(), buffer, buffer + std::min(given, wanted));
        if (s.pushed.size() < s.pushLength) {
            // Asks for the next piece at once when there was progress, and after kRetry when the
            // client gave nothing.
            core::schedule(requestPushData, given == 0 ? kRetry : std::chrono::milliseconds(0));
            return;
        }
        // The complete body becomes a message marked as read in the folder chosen at the start of
        // the push, with the pushed bytes kept as they came.
        StoredMessage m =
            message(s.nextHandle++, s.pushFolder, "me", std::string(s.pushed.begin(), s.pushed.end()), true);
        handle = m.handle;
        s.messages.push_back(m);
    }
    // One unit more than the 16 digits, for the terminator.
    std::vector<GoepUniType> units(handle.size() + 1);
    util::utf8ToGoepUniType(units.data(), units.size(), handle);
    MapClientCallbackParms rx{};
    rx.event = MAP_EVENT_MSG_HANDLE_RX;
    rx.oper = MAPOP_PUSH_MESSAGE;
    rx.u.msgHandle = units.data();
    // The client gets the handle while the push is still its running operation; COMPLETE follows.
    deliver(client(), rx);
    done(MAPOP_PUSH_MESSAGE);
}

// Sends an event report to the notification record, in pieces of at most chunk bytes: 150 bytes at
// chunk 64 go out as 64, 64 and 22. chunk must be at least 1 or the loop would not advance;
// callers see to that.
void sendReport(const std::vector<uint8_t>& report, std::size_t chunk) {
    MapClient* notify;
    {
        Lock lock(core::mutex());
        if (!state().connected || !state().notifications) {
            return;
        }
        notify = state().notify;
        state().reportAborted = false;
    }
    for (std::size_t pos = 0; pos < report.size(); pos += chunk) {
        {
            Lock lock(core::mutex());
            // Stops before the next piece if the callback aborted. MAP_ClientAbort schedules the
            // ABORTED event itself, so nothing is sent from here.
            if (state().reportAborted) {
                return;
            }
        }
        MapClientCallbackParms parms{};
        parms.event = MAP_EVENT_DATA_IND;
        parms.oper = MAPOP_SEND_EVENT;
        parms.u.dataInd.buffer = report.data() + pos;
        parms.u.dataInd.len = static_cast<uint16_t>(std::min(chunk, report.size() - pos));
        deliver(notify, parms);
    }
    {
        Lock lock(core::mutex());
        // Covers an abort made during the last piece, which must not be followed by COMPLETE.
        if (state().reportAborted) {
            return;
        }
    }
    event(MAP_EVENT_COMPLETE, MAPOP_SEND_EVENT, notify);
}

}  // namespace

std::vector<StoredMessage> mapMessages() {
    Lock lock(core::mutex());
    return state().messages;
}

std::string mapFolder() {
    Lock lock(core::mutex());
    return joined(state().path);
}

// At least 1, because answerWith() steps by this size and would never reach the end of a body with
// 0.
void setMapPageSize(std::size_t size) {
    Lock lock(core::mutex());
    state().pageSize = std::max<std::size_t>(size, 1);
}

// A new message arrives on the phone. It is stored unread in the inbox whether or not a client is
// connected; the report follows if the client is connected and has registered for notifications.
void mapPhoneReceives(const std::string& sender, const std::string& body) {
    core::schedule([sender, body] {
        std::string handle;
        {
            Lock lock(core::mutex());
            StoredMessage m = message(state().nextHandle++, "inbox", sender, body, false);
            handle = m.handle;
            state().messages.push_back(m);
        }
        const std::string report =
            "<MAP-event-report version=\"1.0\">\r\n<event type=\"NewMessage\" handle=\"" + handle +
            "\" folder=\"telecom/msg/inbox\" msg_type=\"SMS_GSM\"/>\r\n"
            "</MAP-event-report>\r\n";
        sendReport(std::vector<uint8_t>(report.begin(), report.end()), 64);
    });
}

void mapPhoneSendsReport(const std::vector<uint8_t>& report, std::size_t chunk) {
    core::schedule([report, chunk] { sendReport(report, std::max<std::size_t>(chunk, 1)); });
}

// Drops the link from the phone's side. A running operation is discarded in either case;
// reportRunning decides whether the client is told with ABORTED ahead of the disconnect event.
void mapPhoneDisconnects(bool reportRunning) {
    core::schedule([reportRunning] {
        uint8_t running;
        {
            Lock lock(core::mutex());
            if (!state().connected) {
                // Not connected, so a second disconnect produces no second event.
                return;
            }
            state().connected = false;
            running = state().op.oper;
            state().op = Operation{};
        }
        if (running != MAPOP_NONE && reportRunning) {
            fail(running, 0x50);
        }
        MapClientCallbackParms parms{};
        parms.event = MAP_EVENT_TP_DISCONNECTED;
        parms.u.discReason = 0x13;
        deliver(client(), parms);
    });
}

namespace mapcore {
// Also forgets the registered records, so a client has to register again afterwards.
void reset() {
    Lock lock(core::mutex());
    state() = fresh();
}
}  // namespace mapcore

}  // namespace btkit

using namespace btkit;

extern "C" {

BtStatus MAP_RegisterClientEx(MapClient* record, const MapRegistration* registration) {
    core::record("MAP_RegisterClientEx", {registration ? registration->security : 0});
    if (record == nullptr || registration == nullptr || registration->callback == nullptr) {
        return BT_STATUS_FAILED;
    }
    // core::resultOf decides the status, with success passed in; on another value neither the
    // record nor the state is changed.
    BtStatus status = core::resultOf("MAP_RegisterClientEx", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        Lock lock(core::mutex());
        record->callback = registration->callback;
        state().client = record;
    }
    return status;
}

BtStatus MAP_ClientRegisterNotifyEx(MapClient* notify, const MapRegistration* registration) {
    core::record("MAP_ClientRegisterNotifyEx");
    if (notify == nullptr || registration == nullptr || registration->callback == nullptr) {
        return BT_STATUS_FAILED;
    }
    BtStatus status = core::resultOf("MAP_ClientRegisterNotifyEx", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        Lock lock(core::mutex());
        notify->callback = registration->callback;
        state().notify = notify;
    }
    return status;
}

// Both records must be the ones registered at the moment. Reports are sent to state().notify, not
// through the link stored here.
BtStatus MAP_ClientSetNotify(MapClient* record, MapClient* notify) {
    core::record("MAP_ClientSetNotify");
    Lock lock(core::mutex());
    if (record == nullptr || notify == nullptr || record != state().client || notify != state().notify) {
        return BT_STATUS_FAILED;
    }
    record->notify = notify;
    return BT_STATUS_SUCCESS;
}

// Drops the connection and the running operation without any event to the client.
BtStatus MAP_DeregisterClient(MapClient* record) {
    core::record("MAP_DeregisterClient");
    Lock lock(core::mutex());
    if (record == nullptr || record != state().client) {
        return BT_STATUS_FAILED;
    }
    state().client = nullptr;
    state().connected = false;
    state().op = Operation{};
    return BT_STATUS_SUCCESS;
}

BtStatus MAP_ClientDeregisterNotify(MapClient* notify) {
    core::record("MAP_ClientDeregisterNotify");
    Lock lock(core::mutex());
    if (notify == nullptr || notify != state().notify) {
        return BT_STATUS_FAILED;
    }
    state().notify = nullptr;
    return BT_STATUS_SUCCESS;
}

// Looks for the neighbour, lets the client choose an instance and then reports the connection. The
// choice is recorded but not kept: the same message store answers whichever instance was taken.
BtStatus MAP_ClientConnect(MapClient* record, const ObexTpAddr* target) {
    core::record("MAP_ClientConnect");
    Lock lock(core::mutex());
    if (record == nullptr || target == nullptr || record != state().client) {
        return BT_STATUS_FAILED;
    }
    if (state().connected) {
        return BT_STATUS_IN_USE;
    }
    const BD_ADDR address = target->addr;
    core::schedule([address] {
        Neighbour n;
        if (!neighbourcore::find(address, n) ||
            std::find(n.services.begin(), n.services.end(), kMapService) == n.services.end()) {
            MapClientCallbackParms parms{};
            parms.event = MAP_EVENT_TP_DISCONNECTED;
            parms.u.discReason = 0x04;
            deliver(client(), parms);
            return;
        }
        // A copy, so the pointers given to the client stay valid without holding the lock during
        // its callback.
        std::vector<MapMasInstance> offered;
        {
            Lock inner(core::mutex());
            offered = state().instances;
        }
        MapClientCallbackParms offer{};
        offer.event = MAP_EVENT_PROVIDE_MAS_INST;
        offer.oper = MAPOP_CONNECT;
        offer.u.masInstances.instances = offered.data();
        offer.u.masInstances.count = static_cast<uint8_t>(offered.size());
        // Preselects the second entry, the Email one with instanceId 1. The client may point
        // selected elsewhere or set it to null to refuse.
        offer.u.masInstances.selected = offered.size() > 1 ? &offered[1] : nullptr;
        deliver(client(), offer);
        core::record("MAP_MasInstanceSelected",
                     {offer.u.masInstances.selected ? offer.u.masInstances.selected->instanceId : -1});
        if (offer.u.masInstances.selected == nullptr) {
            MapClientCallbackParms parms{};
            parms.event = MAP_EVENT_TP_DISCONNECTED;
            deliver(client(), parms);
            return;
        }
        {
            Lock inner(core::mutex());
            // Set ahead of the two events, so the client can start an operation from inside them.
            // Each connection begins at the root folder.
            state().connected = true;
            state().path.clear();
        }
        event(MAP_EVENT_TP_CONNECTED, MAPOP_CONNECT);
        event(MAP_EVENT_COMPLETE, MAPOP_CONNECT);
    });
    return BT_STATUS_PENDING;
}

BtStatus MAP_ClientDisconnect(MapClient* record) {
    core::record("MAP_ClientDisconnect");
    Lock lock(core::mutex());
    if (record == nullptr || record != state().client) {
        return BT_STATUS_FAILED;
    }
    if (!state().connected) {
        return BT_STATUS_NO_CONNECTION;
    }
    // Takes the same path as a disconnect by the phone, so the client sees the same events.
    mapPhoneDisconnects();
    return BT_STATUS_PENDING;
}

// Applies reset, then one level up for bit 0 of flags, then a step into name. From
// telecom/msg/inbox, flags 1 with name "sent" leads to telecom/msg/sent.
BtStatus MAP_SetFolder(MapClient* record, const MapSetFolderParms* parms) {
    Lock lock(core::mutex());
    if (parms == nullptr) {
        return BT_STATUS_FAILED;
    }
    const std::string name = text(parms->folderName);
    const uint8_t flags = parms->flags;
    const bool reset = parms->reset;
    core::record("MAP_SetFolder", {flags, reset});
    return start(record, MAPOP_SET_FOLDER, [name, flags, reset] {
        std::vector<std::string> path;
        {
            Lock inner(core::mutex());
            // Works on a copy, which is stored after every step succeeded; a failed request leaves
            // the current folder unchanged.
            path = state().path;
        }
        bool ok = true;
        if (reset) {
            path.clear();
        }
        if (flags & 1) {
            // There is nothing above the root, so going up from there fails as not found.
            ok = !path.empty();
            if (ok) {
                path.pop_back();
            }
        }
        if (ok && !name.empty()) {
            path.push_back(name);
            ok = isFolder(joined(path));
        }
        if (!ok) {
            fail(MAPOP_SET_FOLDER, kNotFound);
            return;
        }
        {
            Lock inner(core::mutex());
            state().path = path;
        }
        done(MAPOP_SET_FOLDER);
    });
}

BtStatus MAP_GetFolderListing(MapClient* record, const MapFolderListingParms* parms) {
    Lock lock(core::mutex());
    if (parms == nullptr) {
        return BT_STATUS_FAILED;
    }
    const MapFolderListingParms p = *parms;
    core::record("MAP_GetFolderListing", {p.maxListCount, p.listStartOffset});
    return start(record, MAPOP_PULL_FOLDER_LISTING, [p] {
        std::vector<std::string> children;
        {
            Lock inner(core::mutex());
            const std::string here = joined(state().path);
            // The store folders match none of these cases and give an empty listing.
            if (here.empty()) {
                children = {"telecom"};
            } else if (here == "telecom") {
                children = {"msg"};
            } else if (here == "telecom/msg") {
                children.assign(std::begin(kFolders), std::end(kFolders));
            }
        }
        MapClientCallbackParms params{};
        params.event = MAP_EVENT_PARAMS_RX;
        params.oper = MAPOP_PULL_FOLDER_LISTING;
        // The full number of subfolders, whatever window of them was asked for.
        params.u.paramsRx.folderListingSize = static_cast<uint16_t>(children.size());
        deliver(client(), params);
        std::string body = "<folder-listing version=\"1.0\">\r\n";
        // Offset 1 with a maximum of 2 under telecom/msg lists outbox and sent. An offset past the
        // end gives a listing without entries.
        for (std::size_t i = p.listStartOffset; i < children.size() && i - p.listStartOffset < p.maxListCount;
             ++i) {
            body += "<folder name=\"" + children[i] + "\"/>\r\n";
        }
        // A maximum of 0 asks for the size alone: the client gets PARAMS_RX and COMPLETE but no
        // body.
        answerWith(p.maxListCount == 0 ? "" : body + "</folder-listing>\r\n");
    });
}

BtStatus MAP_GetMessagesListing(MapClient* record, const MapMsgListingParms* parms) {
    Lock lock(core::mutex());
    if (parms == nullptr) {
        return BT_STATUS_FAILED;
    }
    const std::string folder = text(parms->folderName);
    const uint16_t max = parms->maxListCount;
    const uint16_t offset = parms->listStartOffset;
    const uint8_t readFilter = parms->filterReadStatus;
    // Of the filters recorded here the read status alone is applied below.
    core::record("MAP_GetMessagesListing", {max, offset, parms->parameterMask, parms->filterMessageType,
                                            readFilter, parms->filterPriority});
    return start(record, MAPOP_PULL_MESSAGE_LISTING, [folder, max, offset, readFilter] {
        std::vector<StoredMessage> listed;
        {
            Lock inner(core::mutex());
            std::vector<std::string> path = state().path;
            if (!folder.empty()) {
                path.push_back(folder);
            }
            const std::string store = storeFolder(joined(path));
            if (store.empty()) {
                state().op = Operation{};
                listed.clear();
                // The lock is still held in this block, so the failure goes out in a step of its
                // own.
                core::schedule([] { fail(MAPOP_PULL_MESSAGE_LISTING, kNotFound); });
                return;
            }
            for (const auto& m : state().messages) {
                // 1 selects unread messages, 2 read ones, and other values select all. On the
                // initial inbox 1 lists two messages and 2 lists three.
                const bool wanted = readFilter == 1 ? !m.read : readFilter == 2 ? m.read : true;
                if (m.folder == store && wanted) {
                    listed.push_back(m);
                }
            }
        }
        // Judged on the messages that passed the filter, before offset and maximum cut the list.
        const bool unread =
            std::any_of(listed.begin(), listed.end(), [](const StoredMessage& m) { return !m.read; });
        // The phone's time text is longer than the field that takes it.
        static const char time[] = "20261214T221400+0100-phone-local-time";
        MapClientCallbackParms params{};
        params.event = MAP_EVENT_PARAMS_RX;
        params.oper = MAPOP_PULL_MESSAGE_LISTING;
        params.u.paramsRx.messageListingSize = static_cast<uint16_t>(listed.size());
        params.u.paramsRx.newMessage = unread ? 1 : 0;
        params.u.paramsRx.mseTime = time;
        // The length without the terminator, 37 here.
        params.u.paramsRx.mseTimeLen = sizeof time - 1;
        deliver(client(), params);
        std::string body = "<MAP-msg-listing version=\"1.0\">\r\n";
        for (std::size_t i = offset; i < listed.size() && i - offset < max; ++i) {
            const auto& m = listed[i];
            body += "<msg handle=\"" + m.handle + "\" subject=\"" + escaped(m.subject) +
                    "\" datetime=\"20261214T210000\" sender_addressing=\"" + m.sender +
                    "\" type=\"SMS_GSM\" size=\"" + std::to_string(m.body.size()) + "\" read=\"" +
                    (m.read ? "yes" : "no") + "\"/>\r\n";
        }
        answerWith(max == 0 ? "" : body + "</MAP-msg-listing>\r\n");
    });
}

// Fetching a message by handle also marks it as read. The search covers all folders, so the
// current folder plays no part.
BtStatus MAP_GetMessage(MapClient* record, const MapGetMsgParms* parms) {
    Lock lock(core::mutex());
    if (parms == nullptr) {
        return BT_STATUS_FAILED;
    }
    const std::string handle = text(parms->handle);
    const uint8_t fraction = parms->fractionRequest;
    core::record("MAP_GetMessage", {parms->attachment, parms->charset, fraction});
    return start(record, MAPOP_PULL_MESSAGE, [handle, fraction] {
        std::string body;
        {
            Lock inner(core::mutex());
            for (auto& m : state().messages) {
                if (m.handle == handle) {
                    m.read = true;
                    body = "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:READ\r\nTYPE:SMS_GSM\r\nFOLDER:telecom/msg/" +
                           m.folder + "\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nTEL:" + m.sender +
                           "\r\nEND:VCARD\r\nBEGIN:BENV\r\nBEGIN:BBODY\r\nCHARSET:UTF-8\r\nLENGTH:" +
                           std::to_string(m.body.size() + 22) + "\r\nBEGIN:MSG\r\n" + m.body +
                           "\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\nEND:BMSG\r\n";
                }
            }
        }
        // A found message yields at least the envelope, so an empty body means that no handle
        // matched.
        if (body.empty()) {
            fail(MAPOP_PULL_MESSAGE, handle.empty() ? kBadRequest : kNotFound);
            return;
        }
        // 255 is taken as "no fraction asked for"; other values are answered with the parameter
        // event ahead of the body.
        if (fraction != 255) {
            MapClientCallbackParms params{};
            params.event = MAP_EVENT_PARAMS_RX;
            params.oper = MAPOP_PULL_MESSAGE;
            params.u.paramsRx.fractionDeliver = 1;
            deliver(client(), params);
        }
        answerWith(body);
    });
}

// Starts a push but carries no body. After the checks requestPushData() fetches the announced
// number of bytes from the client through DATA_REQ events.
BtStatus MAP_PushMessage(MapClient* record, const MapPushMsgParms* parms) {
    Lock lock(core::mutex());
    if (parms == nullptr) {
        return BT_STATUS_FAILED;
    }
    const std::string folder = text(parms->folderName);
    const uint32_t length = parms->messageLength;
    core::record("MAP_PushMessage", {parms->transparent, parms->retry, parms->charset, length});
    return start(record, MAPOP_PUSH_MESSAGE, [folder, length] {
        {
            Lock inner(core::mutex());
            std::vector<std::string> path = state().path;
            if (!folder.empty()) {
                path.push_back(folder);
            }
            const std::string store = storeFolder(joined(path));
            // The target must be a store folder, either the current one or a child given by name,
            // and an empty message is refused.
            if (store.empty() || length == 0) {
                core::schedule([] { fail(MAPOP_PUSH_MESSAGE, kForbidden); });
                return;
            }
            state().pushFolder = store;
            state().pushLength = length;
            state().pushed.clear();
        }
        // Called outside the locked block, since it calls back into the client.
        requestPushData();
    });
}

BtStatus MAP_RegisterNotification(MapClient* record, bool on) {
    core::record("MAP_RegisterNotification", {on});
    Lock lock(core::mutex());
    return start(record, MAPOP_SET_REGISTRATION, [on] {
        {
            Lock inner(core::mutex());
            state().notifications = on;
        }
        done(MAPOP_SET_REGISTRATION);
    });
}

BtStatus MAP_UpdateInbox(MapClient* record) {
    core::record("MAP_UpdateInbox");
    Lock lock(core::mutex());
    // The store needs no refresh here, so the request just completes.
    return start(record, MAPOP_UPDATE_INBOX, [] { done(MAPOP_UPDATE_INBOX); });
}

BtStatus MAP_SetMessageStatus(MapClient* record, const MapSetMsgStatusParms* parms) {
    Lock lock(core::mutex());
    if (parms == nullptr) {
        return BT_STATUS_FAILED;
    }
    const std::string handle = text(parms->handle);
    const uint8_t indicator = parms->indicator;
    const bool value = parms->value != 0;
    core::record("MAP_SetMessageStatus", {indicator, value});
    return start(record, MAPOP_SET_MESSAGE_STATUS, [handle, indicator, value] {
        bool found = false;
        {
            Lock inner(core::mutex());
            for (auto& m : state().messages) {
                if (m.handle == handle) {
                    found = true;
                    // Indicator 0 sets the read state. Another indicator with a true value moves
                    // the message to the deleted folder, where its handle keeps working; with a
                    // false value nothing changes, yet the request succeeds.
                    if (indicator == 0) {
                        m.read = value;
                    } else if (value) {
                        m.folder = "deleted";
                    }
                }
            }
        }
        found ? done(MAPOP_SET_MESSAGE_STATUS) : fail(MAPOP_SET_MESSAGE_STATUS, kNotFound);
    });
}

BtStatus MAP_GetMasInstanceInfo(MapClient* record, uint8_t instanceId) {
    core::record("MAP_GetMasInstanceInfo", {instanceId});
    Lock lock(core::mutex());
    return start(record, MAPOP_GET_MAS_INSTANCE, [instanceId] {
        std::string name;
        {
            Lock inner(core::mutex());
            for (const auto& i : state().instances) {
                if (i.instanceId == instanceId) {
                    name = i.serviceName;
                }
            }
        }
        // An empty name means that no instance has this id.
        if (name.empty()) {
            fail(MAPOP_GET_MAS_INSTANCE, kNotFound);
            return;
        }
        MapClientCallbackParms info{};
        info.event = MAP_EVENT_MAS_INSTANCE_INFO_RX;
        info.oper = MAPOP_GET_MAS_INSTANCE;
        info.u.instanceInfo = name.c_str();
        deliver(client(), info);
        done(MAPOP_GET_MAS_INSTANCE);
    });
}

BtStatus MAP_ClientContinue(MapClient* record) {
    core::record("MAP_ClientContinue");
    Lock lock(core::mutex());
    if (record == nullptr || record != state().client || !state().op.awaitingContinue) {
        return BT_STATUS_FAILED;
    }
    // Clearing the flag lets nextPage() go on, and makes a second call fail until the next
    // CONTINUE.
    state().op.awaitingContinue = false;
    core::schedule(nextPage);
    return BT_STATUS_PENDING;
}

// Serves both records. For the notification record it stops the report being sent; for the client
// record it cancels the running operation and fails when there is none.
BtStatus MAP_ClientAbort(MapClient* record) {
    core::record("MAP_ClientAbort");
    Lock lock(core::mutex());
    if (record != nullptr && record == state().notify) {
        // The running event report ends; the rest of it is not sent.
        state().reportAborted = true;
        core::schedule([record] { fail(MAPOP_SEND_EVENT, kForbidden, record); });
        return BT_STATUS_PENDING;
    }
    if (record == nullptr || record != state().client || state().op.oper == MAPOP_NONE) {
        return BT_STATUS_FAILED;
    }
    // Kept before the operation is cleared, because the ABORTED event has to name it.
    const uint8_t oper = state().op.oper;
    state().op = Operation{};
    core::schedule([oper] { fail(oper, kForbidden); });
    return BT_STATUS_PENDING;
}

}  // extern "C"
