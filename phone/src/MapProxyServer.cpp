/*
 * Carries message-access calls from remote clients to the Bluetooth kit and turns the kit's events
 * back into broadcasts. A typical client call fills a kit parameter struct, starts the operation
 * and answers at once with the kit's immediate status; the outcome follows later as an event.
 * setFolder is the exception: its completion is kept in m_pendingOpers until the operation ends or
 * the link drops. Kit callbacks enter through staticOnMapEvent, copy what they need and post the
 * rest to the event loop. activate comes before the calls, and deactivate undoes it.
 */
#include "phone/src/MapProxyServer.h"

#include <algorithm>
#include <array>

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "phone/src/BtAdapter.h"
#include "util/TextConversion.h"

namespace {

using tarn::armi::ErrorCode;
using Status = util::Status;

// First field of the event triples given to m_disconnectWait. deactivate and onMapEvent have to
// name the disconnect alike for the wait to recognise it.
constexpr uint8_t kKitEventType = 0;
constexpr uint16_t kDisconnectWaitMs = 5000;
constexpr uint8_t kTransportBluetooth = 4;
// Equals kEventBufferSize, so one read can take a whole buffered report. If that buffer grows,
// this has to grow too, or the tail would stay behind and join the next report.
constexpr std::size_t kReportMax = 1000;
// Fills the event field of a setFolder answer that no complete or aborted event stands behind:
// busy, ended at the call itself, or link lost.
constexpr auto kNoEvent = static_cast<map::EventId>(255);

const char* status(unsigned long s) {
    return bt::btStatusToString(s);
}

// A name for the kit in OBEX Unicode; lives as long as the object.
class KitName {
public:
    // The units are already zeroed when this body runs, because members are initialised first. The
    // size passed is a count of units, not bytes.
    explicit KitName(const std::string& text) : m_empty(text.empty()) {
        util::utf8ToGoepUniType(m_units.data(), m_units.size(), text);
    }
    // An empty text becomes a null pointer, not an empty string. The pointer refers into this
    // object, so callers keep the KitName in a local that outlives the kit call.
    const GoepUniType* get() const { return m_empty ? nullptr : m_units.data(); }

private:
    bool m_empty;
    std::array<GoepUniType, MapProxyServer::kNameUnits> m_units{};
};

// The result points into the caller's record and is valid only as long as that record; an empty
// field gives null.
const char* textOrNull(const map::TextField& field) {
    return field[0] == '\0' ? nullptr : field.data();
}

// Lets 0, 1 and 2 through and turns everything else into 255: 2 stays 2, 3 becomes 255.
uint8_t flagOr255(uint8_t value) {
    return value <= 2 ? value : 255;
}

// Picks the operations whose end is told by a plain complete or aborted broadcast. Left out are
// set-folder, which answers its caller's completion, connect, which broadcasts a connection event,
// and send-event, whose completion broadcasts the report itself. A new operation ends without a
// broadcast unless it is added here or handled by name in onComplete and onAborted.
bool broadcastsComplete(uint8_t oper) {
    switch (oper) {
        case MAPOP_PULL:
        case MAPOP_PULL_MESSAGE:
        case MAPOP_PULL_FOLDER_LISTING:
        case MAPOP_PULL_MESSAGE_LISTING:
        case MAPOP_PUSH_MESSAGE:
        case MAPOP_SET_REGISTRATION:
        case MAPOP_UPDATE_INBOX:
        case MAPOP_SET_MESSAGE_STATUS:
        case MAPOP_GET_MAS_INSTANCE:
            return true;
        default:
            return false;
    }
}

}  // namespace

MapProxyServer::MapProxyServer(tarn::armi::Acceptor& acceptor, asio::io_service& io)
    : util::EventEmitter("map"), MapServerServiceBase(acceptor), SingleInstance("MapProxyServer"), m_io(io) {
    OSW_debugOut(0, "MapSr::%s() ", "MapProxyServer");
}

// Both records start zeroed, and one whose callback is null is skipped. Unlike deactivate, this
// neither disconnects nor waits for the link to close.
MapProxyServer::~MapProxyServer() {
    if (m_client.callback != nullptr) {
        MAP_DeregisterClient(&m_client);
    }
    if (m_notify.callback != nullptr) {
        MAP_ClientDeregisterNotify(&m_notify);
    }
}

// Registers the client record, then the notification record, then ties the second to the first.
// Each step runs only if the one before succeeded, so the result reflects the first failure; steps
// already done stay in place.
bool MapProxyServer::activate() {
    const MapRegistration registration{&MapProxyServer::staticOnMapEvent, nullptr, kSecurity, 0};
    BtStatus s = MAP_RegisterClientEx(&m_client, &registration);
    OSW_debugOut(2, "MapSr::%s() MAP_RegisterClientEx[%s]", "activate", status(s));
    if (s == BT_STATUS_SUCCESS) {
        s = MAP_ClientRegisterNotifyEx(&m_notify, &registration);
        OSW_debugOut(2, "MapSr::%s() MAP_ClientRegisterNotifyEx[%s]", __func__, status(s));
    }
    if (s == BT_STATUS_SUCCESS) {
        s = MAP_ClientSetNotify(&m_client, &m_notify);
        OSW_debugOut(2, "MapSr::%s() MAP_ClientSetNotify[%s]", __func__, status(s));
    }
    return s == BT_STATUS_SUCCESS;
}

// Can block the caller for up to five seconds. Deregistration goes ahead even if the wait timed
// out, and the result reflects only the deregistration steps, not the disconnect.
bool MapProxyServer::deactivate() {
    m_disconnectWait.cancel();
    // The awaited event is set up before the disconnect starts, because the kit's thread may
    // report it before MAP_ClientDisconnect has returned. Set up afterwards, a quick event could
    // be missed and the wait would run its full time.
    m_disconnectWait.setEvents(true, {{kKitEventType, MAP_EVENT_TP_DISCONNECTED, false}});
    BtStatus s = MAP_ClientDisconnect(&m_client);
    OSW_debugOut(2, "MapSr::%s() MAP_ClientDisconnect[%s]", "deactivate", status(s));
    if (s == BT_STATUS_PENDING && !m_disconnectWait.wait(kDisconnectWaitMs)) {
        OSW_ERROR("MAP - disconnection failed");
    }
    m_disconnectWait.cancel();
    s = MAP_DeregisterClient(&m_client);
    OSW_debugOut(2, "MapSr::%s() MAP_DeregisterClient[%s]", __func__, status(s));
    // The notification record is released only once the client record it was tied to is gone.
    if (s == BT_STATUS_SUCCESS) {
        s = MAP_ClientDeregisterNotify(&m_notify);
        OSW_debugOut(2, "MapSr::%s() MAP_ClientDeregisterNotify[%s]", __func__, status(s));
    }
    return s == BT_STATUS_SUCCESS;
}

// The answer tells only whether the kit took the request. That the link is up is learned later,
// when MAP_EVENT_COMPLETE for MAPOP_CONNECT sets m_ready and leads to the Connected and ready
// broadcasts.
void MapProxyServer::createServiceLink(const std::string& address, Completion<Status> done) {
    // The target is kept in a member because later connection broadcasts and the remote name
    // lookup read the address from it. A refused connect still leaves the new address there.
    m_connectTarget.type = kTransportBluetooth;
    m_connectTarget.addr = bt::BtAddress(address).toBdAddr();
    BtStatus s = MAP_ClientConnect(&m_client, &m_connectTarget);
    OSW_debugOut(2, "MapSr::%s() MAP_ClientConnect[%s] addr[%s]", __func__, status(s), address.c_str());
    done(bt::toStatus(s), ErrorCode());
}

void MapProxyServer::disconnectServiceLink(Completion<Status> done) {
    BtStatus s = MAP_ClientDisconnect(&m_client);
    OSW_debugOut(2, "MapSr::%s() MAP_ClientDisconnect[%s]", __func__, status(s));
    done(bt::toStatus(s), ErrorCode());
}

// The completion reports the start only. Received bytes go out as data broadcasts named "other",
// and the end as a complete or aborted broadcast.
void MapProxyServer::getMessage(const GetMessageArgs& args, Completion<Status> done) {
    const auto& [handle, attachment, charset, fraction] = args;
    OSW_debugOut(2, "MapSr::%s() Client: MAP Starting Get Message operation", __func__);
    const KitName name(handle);
    MapGetMsgParms parms{};
    parms.handle = name.get();
    parms.attachment = attachment ? 1 : 0;
    parms.charset = charset == map::CharsetFlags::utf8 ? 1 : 0;
    // The first fraction gives 0, the next one gives 1, and any other value gives 255.
    parms.fractionRequest = fraction == map::FractionReqFlags::first  ? 0
                            : fraction == map::FractionReqFlags::next ? 1
                                                                      : 255;
    BtStatus s = MAP_GetMessage(&m_client, &parms);
    operStarted(MAPOP_PULL_MESSAGE, s);
    OSW_debugOut(2, "MapSr::%s() MAP_GetMessage[%s] handle[%s] attachment[%d] charset[%s] fractionReq[%s]",
                 __func__, status(s), handle.c_str(), attachment, map::toString(charset),
                 map::toString(fraction));
    done(bt::toStatus(s), ErrorCode());
}

void MapProxyServer::setFolder(const SetFolderArgs& args, Completion<SetFolderResult> done) {
    const auto& [folder, flags, reset] = args;
    // The pending entry doubles as the lock. The map holds one entry per OperId, so emplacing over
    // an existing one would do nothing and the second caller's completion would be lost.
    if (m_pendingOpers.count(map::OperId::setFolder) != 0) {
        // One folder change at a time; another client's call does not wait for it.
        done(SetFolderResult{Status::busy, kNoEvent, map::OperId::setFolder}, ErrorCode());
        return;
    }
    const KitName name(folder);
    MapSetFolderParms parms{};
    parms.folderName = name.get();
    std::string flagNames;
    // The flags are joined with OR into one byte: flags worth 1 and 2 give 3. The names are
    // gathered for the log line only.
    for (auto f : flags) {
        parms.flags = static_cast<uint8_t>(parms.flags | static_cast<uint8_t>(f));
        flagNames += std::string(map::toString(f)) + " ";
    }
    parms.reset = reset;
    auto oper = std::make_shared<MapOper>();
    oper->operation = map::OperId::setFolder;
    oper->result = std::make_unique<ClosureResultType<Completion<SetFolderResult>>>(std::move(done));
    // Stored before the kit call, so that answerSetFolder is the one place that answers a started
    // change, whether it ends at once or by a later event. The completion has been moved into the
    // closure and must not be used below.
    m_pendingOpers.emplace(map::OperId::setFolder, oper);
    BtStatus s = MAP_SetFolder(&m_client, &parms);
    OSW_debugOut(2, "MapSr::%s() MAP_SetFolder[%s] folder[%s] flags[%s] reset[%d]", __func__, status(s),
                 folder.c_str(), flagNames.c_str(), reset);
    // Pending means a complete, aborted or disconnected event will answer. Any other status ends
    // the change here, which also removes the entry so that the next call is not turned away as
    // busy.
    if (s != BT_STATUS_PENDING) {
        answerSetFolder({bt::toStatus(s), kNoEvent, map::OperId::setFolder});
    }
}

// Does nothing when no change is pending, which lets the disconnect path call it without checking
// first.
void MapProxyServer::answerSetFolder(const SetFolderResult& result) {
    auto it = m_pendingOpers.find(map::OperId::setFolder);
    if (it == m_pendingOpers.end()) {
        return;
    }
    const auto oper = it->second;
    // The entry goes before the closure runs, so a client that starts another setFolder from its
    // completion finds the slot free. The local shared pointer keeps the closure alive meanwhile.
    m_pendingOpers.erase(it);
    // The cast holds because setFolder stores exactly this closure type under this key.
    auto* cl = dynamic_cast<ClosureResultType<Completion<SetFolderResult>>*>(oper->result.get());
    OSW_ASSERT(cl);
    cl->closure(result, ErrorCode());
}

void MapProxyServer::getFolderListing(const FolderListingArgs& args, Completion<Status> done) {
    OSW_debugOut(2, "MapSr::%s() Client: MAP Starting Get Folder Listing operation.", __func__);
    // The first tuple element is the maximum count and the second the start offset; swapping them
    // would still compile if their types agree.
    const MapFolderListingParms parms{std::get<0>(args), std::get<1>(args)};
    BtStatus s = MAP_GetFolderListing(&m_client, &parms);
    operStarted(MAPOP_PULL_FOLDER_LISTING, s);
    OSW_debugOut(2, "MapSr::%s() MAP_GetFolderListing[%s] maxListCount[%d] listOffset[%d]", __func__,
                 status(s), parms.maxListCount, parms.listStartOffset);
    done(bt::toStatus(s), ErrorCode());
}

void MapProxyServer::getMessagesListing(const map::GetMsgListingParams& params, Completion<Status> done) {
    const KitName folder(params.folderName);
    MapMsgListingParms parms{};
    parms.folderName = folder.get();
    parms.maxListCount = params.maxListCount;
    parms.listStartOffset = params.listStartOffset;
    parms.subjectLength = params.subjectLen;
    // Each element contributes its bits to the mask: elements worth 1 and 4 give 5. An empty set
    // leaves the mask at 0, as the struct starts zeroed.
    for (auto m : params.parameterMask) {
        parms.parameterMask |= static_cast<uint32_t>(m);
    }
    for (auto t : params.filterMsgType) {
        parms.filterMessageType = static_cast<uint8_t>(parms.filterMessageType | static_cast<uint8_t>(t));
    }
    // The record's text fields always end with a NUL.
    parms.filterPeriodBegin = textOrNull(params.filterBegin);
    parms.filterPeriodEnd = textOrNull(params.filterEnd);
    parms.filterReadStatus = flagOr255(static_cast<uint8_t>(params.filterReadStatus));
    parms.filterRecipient = textOrNull(params.filterRecipient);
    parms.filterOriginator = textOrNull(params.filterOriginator);
    parms.filterPriority = flagOr255(static_cast<uint8_t>(params.filterPriority));
    BtStatus s = MAP_GetMessagesListing(&m_client, &parms);
    operStarted(MAPOP_PULL_MESSAGE_LISTING, s);
    OSW_debugOut(2, "MapSr::%s() MAP_GetMessagesListing[%s] params: %s", __func__, status(s),
                 params.toString().c_str());
    done(bt::toStatus(s), ErrorCode());
}

void MapProxyServer::updateInbox(Completion<Status> done) {
    BtStatus s = MAP_UpdateInbox(&m_client);
    operStarted(MAPOP_UPDATE_INBOX, s);
    OSW_debugOut(2, "MapSr::%s() MAP_UpdateInbox[%s]", __func__, status(s));
    done(bt::toStatus(s), ErrorCode());
}

// The message bytes are not part of this call. The kit asks for them with MAP_EVENT_DATA_REQ, and
// serveDataRequest takes them from what pushMessageData has put in m_pushBuffer.
void MapProxyServer::pushMessage(const map::PushMsgParams& params, Completion<Status> done) {
    const KitName folder(params.name);
    MapPushMsgParms parms{};
    parms.folderName = folder.get();
    const auto transparent = static_cast<uint8_t>(params.transparent);
    const auto retry = static_cast<uint8_t>(params.retry);
    // Only 0 and 1 pass here and the rest becomes 255. flagOr255 would not fit, because it also
    // lets 2 through.
    parms.transparent = transparent <= 1 ? transparent : 255;
    parms.retry = retry <= 1 ? retry : 255;
    parms.charset = params.charset == map::CharsetFlags::utf8 ? 1 : 0;
    parms.messageLength = params.messageLen;
    BtStatus s = MAP_PushMessage(&m_client, &parms);
    operStarted(MAPOP_PUSH_MESSAGE, s);
    OSW_debugOut(2, "MapSr::%s() MAP_PushMessage[%s] params: %s", __func__, status(s),
                 params.toString().c_str());
    done(bt::toStatus(s), ErrorCode());
}

void MapProxyServer::pushMessageData(const MessageDataArgs& args, Completion<Status> done) {
    const auto& [bytes, first] = args;
    OSW_debugOut(2, "MapSr::%s() data len [%d]", __func__, static_cast<int>(bytes.size()));
    // The first chunk drops whatever an earlier message left behind; later chunks are appended.
    if (first) {
        OSW_debugOut(2, "MapSr::%s() circular buffer cleared", __func__);
        m_pushBuffer.clear();
    }
    // A short write means the chunk did not fit, and the earlier chunks are dropped with it. With
    // 39000 of 40000 bytes in use, a chunk of 2000 gets noResources and leaves the buffer empty,
    // so the client has to begin again from its first chunk.
    if (m_pushBuffer.write(bytes.data(), bytes.size()) != bytes.size()) {
        m_pushBuffer.clear();
        OSW_debugOut(2, "MapSr::%s() [%s], No space for message in the buffer!", __func__, "noResources");
        done(Status::noResources, ErrorCode());
        return;
    }
    OSW_debugOut(2, "MapSr::%s() [%s]", __func__, "success");
    done(Status::success, ErrorCode());
}

void MapProxyServer::registerNotification(bool enable, Completion<Status> done) {
    BtStatus s = MAP_RegisterNotification(&m_client, enable);
    operStarted(MAPOP_SET_REGISTRATION, s);
    OSW_debugOut(2, "MapSr::%s() MAP_RegisterNotification[%s]", __func__, status(s));
    done(bt::toStatus(s), ErrorCode());
}

void MapProxyServer::setMessageStatus(const MessageStatusArgs& args, Completion<Status> done) {
    const auto& [handle, indicator, value] = args;
    const KitName name(handle);
    MapSetMsgStatusParms parms{};
    parms.handle = name.get();
    // The read indicator is sent as 0 and any other as 1.
    parms.indicator = indicator == map::SetMsgStatusFlags::read ? 0 : 1;
    parms.value = value ? 1 : 0;
    BtStatus s = MAP_SetMessageStatus(&m_client, &parms);
    operStarted(MAPOP_SET_MESSAGE_STATUS, s);
    OSW_debugOut(2, "MapSr::%s() MAP_SetMessageStatus[%s]", __func__, status(s));
    done(bt::toStatus(s), ErrorCode());
}

void MapProxyServer::getMasInstanceInfo(std::uint8_t instanceId, Completion<Status> done) {
    BtStatus s = MAP_GetMasInstanceInfo(&m_client, instanceId);
    operStarted(MAPOP_GET_MAS_INSTANCE, s);
    OSW_debugOut(2, "MapSr::%s() MAP_GetMasInstanceInfo[%s]", __func__, status(s));
    done(bt::toStatus(s), ErrorCode());
}

void MapProxyServer::continueOper(Completion<Status> done) {
    BtStatus s = MAP_ClientContinue(&m_client);
    OSW_debugOut(2, "MapSr::%s() MAP_ClientContinue[%s]", __func__, status(s));
    done(bt::toStatus(s), ErrorCode());
}

// Does not touch m_runningOper. The operation counts as running until the kit's complete or
// aborted event, or the loss of the link, clears it.
void MapProxyServer::abortOper(Completion<Status> done) {
    BtStatus s = MAP_ClientAbort(&m_client);
    OSW_debugOut(2, "MapSr::%s() MAP_ClientAbort[%s]", __func__, status(s));
    done(bt::toStatus(s), ErrorCode());
}

// Reads the flag that the kit's thread sets and clears directly, so the answer can be ahead of
// connection broadcasts still queued in the event loop.
void MapProxyServer::isReady(Completion<bool> done) {
    const bool ready = m_ready;
    OSW_debugOut(2, "MapSr::%s() [%d]", __func__, ready);
    done(ready, ErrorCode());
}

void MapProxyServer::onConnected(tarn::armi::Transport&) {
    OSW_debugOut(2, "MapSr::%s() armi client connected", __func__);
}

void MapProxyServer::onConnectionError(tarn::armi::Transport&, const ErrorCode& ec) {
    OSW_debugOut(2, "MapSr::%s() armi connection error: %s", __func__, ec.message().c_str());
}

void MapProxyServer::onAcceptError(const ErrorCode& ec) {
    OSW_debugOut(2, "MapSr::%s() armi accept error: %s", __func__, ec.message().c_str());
}

// The registered callback is a plain function without an object, so the instance is found through
// get(). Events of both kit records arrive here.
void MapProxyServer::staticOnMapEvent(MapClientCallbackParms* parms) {
    get().onMapEvent(parms);
}

// The address is that of the last createServiceLink call, not one taken from the event.
void MapProxyServer::broadcastConnection(int id) {
    broadcastEvent(bt::makeConnectionEvent(static_cast<bt::ConnectionEvents::EventId>(id),
                                           bt::BtAddress(m_connectTarget.addr), 0, 0, bt::BtProfile::MAP,
                                           bt::RemoteDeviceType::mobile));
}

// The name tells the receivers what the bytes are: "event" for a whole notification report,
// "other" for a chunk of any other received data.
void MapProxyServer::broadcastData(const char* name, const std::vector<uint8_t>& bytes) {
    map::MapEvent event(map::MapEvents::data);
    event.getParcels().add<std::string>("name") = name;
    event.getParcels().add<std::vector<uint8_t>>("data") = bytes;
    broadcastEvent(event);
}

// Any status but pending leaves m_runningOper as it was, so a refused call does not hide an
// operation still under way. Set-folder is not recorded here, since its pending entry does that
// job.
void MapProxyServer::operStarted(uint8_t oper, BtStatus status) {
    if (status == BT_STATUS_PENDING) {
        m_runningOper = oper;
    }
}

void MapProxyServer::onComplete(uint8_t oper) {
    // Only the recorded operation is cleared. Another one ending meanwhile must not wipe the
    // record, or a lost link would no longer report the one still running.
    if (oper == m_runningOper) {
        m_runningOper = MAPOP_NONE;
    }
    if (oper == MAPOP_CONNECT) {
        OSW_debugOut(2, "MapSr::%s() MAPOP_CONNECT: addr[%s]", "onMapEvent",
                     bt::BtAddress(m_connectTarget.addr).toString().c_str());
        broadcastConnection(bt::ConnectionEvents::Connected);
        map::MapEvent ready(map::MapEvents::ready);
        ready.getParcels().add<bool>("ready") = true;
        broadcastEvent(ready);
    } else if (oper == MAPOP_SET_FOLDER) {
        answerSetFolder({Status::success, map::EventId::complete, map::OperId::setFolder});
    } else if (broadcastsComplete(oper)) {
        map::MapEvent complete(map::MapEvents::complete);
        // The kit's operation number becomes an OperId by a bare cast, so the two numberings have
        // to agree for every operation in broadcastsComplete.
        complete.getParcels().add<map::OperId>("oper") = static_cast<map::OperId>(oper);
        broadcastEvent(complete);
    }
}

// Serves the kit's aborted event and also a lost link, where the disconnect handler supplies the
// reason itself.
void MapProxyServer::onAborted(uint8_t oper, uint8_t reason) {
    if (oper == m_runningOper) {
        m_runningOper = MAPOP_NONE;
    }
    if (oper == MAPOP_SET_FOLDER) {
        answerSetFolder({Status::failed, map::EventId::aborted, map::OperId::setFolder});
    } else if (broadcastsComplete(oper) || oper == MAPOP_SEND_EVENT) {
        map::MapEvent aborted(map::MapEvents::aborted);
        aborted.getParcels().add<map::OperId>("oper") = static_cast<map::OperId>(oper);
        aborted.getParcels().add<map::MapResponseCode>("reason") = map::toMapResponseCode(reason);
        broadcastEvent(aborted);
    }
}

// Entry point for kit events. The kit's parameters are read only before this returns; the posted
// lambdas hold copies. They also hold a plain this, so the object has to outlive the work queued
// in m_io.
void MapProxyServer::onMapEvent(MapClientCallbackParms* parms) {
    OSW_ASSERT(parms);
    const uint8_t oper = parms->oper;
    OSW_debugOut(2, "MapSr::%s() event[%d][%s] operation[%d][%s]", "onMapEvent", parms->event,
                 map::eventToStr(parms->event), oper, map::operToStr(oper));
    switch (parms->event) {
        case MAP_EVENT_TP_DISCONNECTED:
            OSW_debugOut(2, "MapSr::%s() disc_reason[%d]", __func__, parms->u.discReason);
            m_ready = false;
            // Wakes deactivate straight from the kit's thread. If this were posted, a deactivate
            // blocking the event loop would hold up the very event it waits for.
            m_disconnectWait.considerEvent({kKitEventType, MAP_EVENT_TP_DISCONNECTED, true});
            m_io.post([this] {
                // A folder change the phone will never finish is answered now.
                answerSetFolder({Status::busy, kNoEvent, map::OperId::setFolder});
                // So is an operation the kit ended without a word.
                if (m_runningOper != MAPOP_NONE) {
                    OSW_debugOut(2, "MapSr::%s() link lost - operation[%s] aborted", "onMapEvent",
                                 map::operToStr(m_runningOper));
                    // This also resets m_runningOper, so the same operation is not reported again
                    // at the next disconnect.
                    onAborted(m_runningOper, static_cast<uint8_t>(map::MapResponseCode::serviceUnavailable));
                }
                // Comes last, so clients hear about ended operations before they hear that the
                // link is gone.
                broadcastConnection(bt::ConnectionEvents::Disconnected);
            });
            break;
        case MAP_EVENT_COMPLETE:
            if (oper == MAPOP_CONNECT) {
                // Set before the Connected and ready broadcasts are posted, so a client that asks
                // isReady on hearing them gets true as long as the link holds.
                m_ready = true;
                ph::BtAdapter::get().getRemoteName(bt::BtAddress(m_connectTarget.addr));
            }
            if (oper == MAPOP_SEND_EVENT) {
                // The report is taken whole here, before a next one's first part can join it.
                std::vector<uint8_t> report(kReportMax);
                // The vector starts at full size to give read room and is then trimmed: with 300
                // bytes buffered, read returns 300 and the 1000 bytes shrink to 300.
                report.resize(m_eventBuffer.read(report.data(), report.size()));
                m_io.post([this, report] {
                    OSW_debugOut(2, "MapSr::%s() MAPOP_SEND_EVENT complete, send event data", "onMapEvent");
                    broadcastData("event", report);
                });
                // Leaves the switch before onComplete is posted; the data broadcast stands in for
                // the complete event.
                break;
            }
            m_io.post([this, oper] { onComplete(oper); });
            break;
        case MAP_EVENT_ABORTED: {
            const uint8_t reason = parms->u.abortReason;
            // This range limits the log line only; onAborted is posted for every operation.
            if (oper >= MAPOP_PULL && oper != MAPOP_PUSH) {
                OSW_debugOut(2, "MapSr::%s() abort_reason[%d][%s]", __func__, reason,
                             map::respCodeToStr(reason));
            }
            if (oper == MAPOP_SEND_EVENT) {
                // What arrived of an aborted report is never taken for the next one.
                m_eventBuffer.clear();
            }
            m_io.post([this, oper, reason] { onAborted(oper, reason); });
            break;
        }
        case MAP_EVENT_CONTINUE:
            m_io.post([this] { broadcastEvent(map::MapEvent(map::MapEvents::continueEv)); });
            break;
        case MAP_EVENT_PARAMS_RX:
            readParams(parms);
            break;
        case MAP_EVENT_DATA_IND:
            if (oper == MAPOP_SEND_EVENT) {
                collectEventReport(parms);
            } else {
                // The bytes are copied now because the lambda runs later on the event loop. A null
                // buffer gives an empty chunk, which is still broadcast.
                const auto* data = parms->u.dataInd.buffer;
                std::vector<uint8_t> chunk;
                if (data != nullptr) {
                    chunk.assign(data, data + parms->u.dataInd.len);
                }
                m_io.post([this, chunk] { broadcastData("other", chunk); });
            }
            break;
        case MAP_EVENT_DATA_REQ:
            if (oper == MAPOP_PUSH_MESSAGE) {
                serveDataRequest(parms);
            } else {
                OSW_debugOut(2, "MapSr::%s() map event data req: Length %d", __func__, parms->u.dataReq.len);
            }
            break;
        case MAP_EVENT_MSG_HANDLE_RX: {
            OSW_debugOut(2, "MapSr::%s() Msg handle rx", __func__);
            // The handle belongs to the pushed message, so bytes still waiting in the buffer are
            // leftovers and are dropped.
            m_pushBuffer.clear();
            std::string handle;
            // Without a handle the event still goes out, with an empty text.
            if (parms->u.msgHandle != nullptr) {
                util::goepUniTypeToUtf8(parms->u.msgHandle, kNameUnits - 1, handle);
            }
            m_io.post([this, handle] {
                map::MapEvent event(map::MapEvents::MessageHandleRx);
                event.getParcels().add<std::string>("msgHandle") = handle;
                broadcastEvent(event);
            });
            break;
        }
        case MAP_EVENT_PROVIDE_MAS_INST:
            chooseMasInstance(parms);
            break;
        case MAP_EVENT_MAS_INSTANCE_INFO_RX: {
            // Copied before posting. The null check is needed because a std::string must not be
            // built from a null pointer.
            const std::string info = parms->u.instanceInfo != nullptr ? parms->u.instanceInfo : "";
            OSW_debugOut(2, "MapSr::%s() MAS Information received[%s]", __func__, info.c_str());
            m_io.post([this, info] {
                map::MapEvent event(map::MapEvents::MasInstanceInfoRx);
                event.getParcels().add<std::string>("instInfo") = info;
                broadcastEvent(event);
            });
            break;
        }
        default:
            break;
    }
}

// Takes the first instance on offer, whatever the kit had preselected; the loop only logs. The
// choice is written into the kit's own struct during the callback, so this work cannot be posted.
void MapProxyServer::chooseMasInstance(MapClientCallbackParms* parms) {
    auto& offer = parms->u.masInstances;
    if (offer.count == 0 || offer.instances == nullptr) {
        offer.selected = nullptr;
        OSW_debugOut(2, "MapSr::%s() MAS Instance", __func__);
        return;
    }
    OSW_debugOut(2, "MapSr::%s() MAS Instance count [%d]", __func__, offer.count);
    if (offer.selected != nullptr) {
        OSW_debugOut(2, "MapSr::%s() MAS Instance num.: id [%d]", __func__, offer.selected->instanceId);
    }
    for (uint8_t i = 0; i < offer.count; ++i) {
        const MapMasInstance& m = offer.instances[i];
        // A name that fills the whole field may have no NUL, so the length is bounded by the field
        // size.
        const std::string name(m.serviceName, strnlen(m.serviceName, sizeof m.serviceName));
        const std::string line = "MAS Instance num.: [" + std::to_string(i) + "]rm id [" +
                                 std::to_string(m.instanceId) + "]profile version [" +
                                 std::to_string(m.profileVersion) + "]masChannel [" +
                                 std::to_string(m.rfcommChannel) + "]service name [" + name + "]";
        OSW_debugOut(2, "MapSr::%s() %s", __func__, line.c_str());
        std::string features = "Supported feat.:";
        if (m.features == 0) {
            features += "unknown";
        } else {
            // Notification needs both low bits. Features 0x0F log Notification, Browsing and
            // Uploading, while 0x0E logs only Browsing and Uploading.
            features += (m.features & 0x03) == 0x03 ? "Notification," : "";
            features += (m.features & 0x04) ? "Browsing," : "";
            features += (m.features & 0x10) ? "Delete," : "";
            features += (m.features & 0x08) ? "Uploading," : "";
            features += (m.features & 0x20) ? "Mas Instance Info," : "";
            features += (m.features & 0x40) ? "Extended Event Report," : "";
        }
        OSW_debugOut(2, "MapSr::%s() %s", __func__, features.c_str());
        std::string types = "Supported messages.:";
        if (m.msgTypes == 0) {
            types += "unknown";
        } else {
            // Each bit adds one name: 0x0A is 2 plus 8 and logs SMS_GSM and MAP_MMS.
            types += (m.msgTypes & 1) ? "EMAIL," : "";
            types += (m.msgTypes & 2) ? "SMS_GSM," : "";
            types += (m.msgTypes & 4) ? "SMS_CDMA," : "";
            types += (m.msgTypes & 8) ? "MAP_MMS," : "";
        }
        OSW_debugOut(2, "MapSr::%s() %s", __func__, types.c_str());
    }
    offer.selected = &offer.instances[0];
}

// Only the fields that belong to the operation are filled; the others keep the defaults of
// ClientParamsRx. The record is captured by value, so the kit's parameters are not needed
// afterwards.
void MapProxyServer::readParams(const MapClientCallbackParms* parms) {
    OSW_debugOut(2, "MapSr::%s() Client: MAS Received App Parameters.", __func__);
    map::ClientParamsRx params;
    const auto& rx = parms->u.paramsRx;
    if (parms->oper == MAPOP_PULL_FOLDER_LISTING) {
        params.folderListingSize = rx.folderListingSize;
    } else if (parms->oper == MAPOP_PULL_MESSAGE_LISTING) {
        params.messageListingSize = rx.messageListingSize;
        params.newMessage = rx.newMessage != 0;
        // The field holds 21 bytes; a longer time text is cut to it.
        const std::size_t length =
            rx.mseTime != nullptr ? std::min<std::size_t>(rx.mseTimeLen, params.mseTime.size()) : 0;
        // A null time text gives length 0 and nothing is copied. A text of 25 bytes gives 21
        // copied bytes and mseTimeLen 21, so readers must go by the length and not look for a NUL.
        std::copy(rx.mseTime, rx.mseTime + length, params.mseTime.begin());
        params.mseTimeLen = static_cast<uint8_t>(length);
    } else if (parms->oper == MAPOP_PULL_MESSAGE) {
        // 0 means more fractions follow, 1 means this was the last, and any other value means none
        // was issued.
        params.fractionDeliver = rx.fractionDeliver == 0   ? map::FractionDeliverFlags::more
                                 : rx.fractionDeliver == 1 ? map::FractionDeliverFlags::last
                                                           : map::FractionDeliverFlags::notIssued;
    }
    m_io.post([this, params] {
        OSW_debugOut(2, "MapSr::%s() client params Rx: %s", "onMapEvent", params.toString().c_str());
        map::MapEvent event(map::MapEvents::ClientParamsRx);
        event.getParcels().add<map::ClientParamsRx>("clientParams") = params;
        broadcastEvent(event);
    });
}

// Fills the kit's buffer before the callback returns, so it has to run on the kit's thread.
void MapProxyServer::serveDataRequest(MapClientCallbackParms* parms) {
    auto& req = parms->u.dataReq;
    OSW_debugOut(2, "MapSr::%s() map event data req: Length %d", __func__, req.len);
    if (req.type == MAP_DATA_REQ_READ) {
        // The count may fall short of the request: if 100 bytes are left and 512 are asked for,
        // actualLen gets 100. Without a buffer nothing is taken from m_pushBuffer.
        const std::size_t read = req.buffer != nullptr ? m_pushBuffer.read(req.buffer, req.len) : 0;
        if (req.actualLen != nullptr) {
            *req.actualLen = static_cast<uint16_t>(read);
        }
        OSW_debugOut(2, "MapSr::%s() map event data req size read: %d", __func__, static_cast<int>(read));
    } else if (req.type == MAP_DATA_REQ_READ_FLEX) {
        OSW_debugOut(2, "MapSr::%s() push message read flex not handled - abort", __func__);
        // Both lengths are set to 0 before the abort, so the kit does not go by stale values.
        if (req.actualLen != nullptr) {
            *req.actualLen = 0;
        }
        if (req.remainingLen != nullptr) {
            *req.remainingLen = 0;
        }
        // Aborts on the record the event came with, since both kit records share this callback.
        MAP_ClientAbort(parms->record);
    }
}

void MapProxyServer::collectEventReport(const MapClientCallbackParms* parms) {
    const auto* data = parms->u.dataInd.buffer;
    const std::size_t length = data != nullptr ? parms->u.dataInd.len : 0;
    // The free space must exceed the chunk: with 300 bytes free, 299 are taken and 300 are
    // refused. A null buffer counts as length 0.
    if (m_eventBuffer.free() > length) {
        const std::size_t size = m_eventBuffer.write(data, length);
        OSW_ASSERT(size == length);
        return;
    }
    OSW_debugOut(2, "MapSr::%s() Event buffer to small!", __func__);
    // The chunk is not stored. The aborted event that ends the operation then clears the part
    // collected so far.
    MAP_ClientAbort(parms->record);
}
