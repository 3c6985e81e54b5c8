/*
 * Serves a client's message-access requests from the modem library's SMS store. A request is
 * answered at once through its Completion; where that answer is pending, the data follow as events
 * and a complete or aborted event closes the operation. The library's callbacks carry no object
 * pointer, so they find the single instance through get() and queue their events on the event loop
 * with post. m_listingMutex guards the current folder and the listing state that both sides use.
 * After construction activate must run: until the ready callback reports a non-zero value,
 * requests that need the store are refused as failed.
 */
#include "nad/src/MapProxyServer.h"

#include <stdexcept>
#include <vector>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "nad/src/MapTexts.h"

namespace {

constexpr int kNewSmsSlot = 11;
constexpr int kMasReadySlot = 35;
// Single folder names, not paths: setFolder accepts "inbox" but not "telecom/msg/inbox". The root
// is the empty string, which setFolder admits separately.
const char* const kFolders[] = {"telecom", "msg", "inbox", "outbox", "draft", "sent"};

const char* statusText(util::Status status) {
    return util::toString(status);
}

// Adapts the library's part lookup to the callback that the nad text builders take, so they can
// reach the further parts of a long message. The result points into the library's own storage and
// must not be kept.
const gsm_smsentry_t* findPart(const gsm_smsentry_t& of, int seq) {
    return gsm_GetMessagePart(&of, seq);
}

// Drafts count with outbox and sent. The answer goes into the listing request that shapes each
// message entry.
bool isSentFolder(const std::string& folder) {
    return folder == "outbox" || folder == "sent" || folder == "draft";
}

// Wraps text for the client as raw bytes, exactly text.size() of them with no terminator. The name
// tells the streams apart: "other" for listings and messages, "event" for notifications.
map::MapEvent dataEvent(const char* name, const std::string& text) {
    map::MapEvent event(map::MapEvents::data);
    event.getParcels().add<std::string>("name") = name;
    event.getParcels().add<std::vector<unsigned char>>("data") =
        std::vector<unsigned char>(text.begin(), text.end());
    return event;
}

}  // namespace

// The static callbacks have no other way to the object, so it must exist for as long as one of
// them is registered with the library.
MapProxyServer* MapProxyServer::m_instance = nullptr;

MapProxyServer::MapProxyServer(tarn::armi::Acceptor& acceptor, tarn::armi::IoService& io)
    : util::EventEmitter("map"), MapServerServiceBase(acceptor), m_io(io) {
    // Throwing here leaves the first instance in place: the destructor does not run for an object
    // whose constructor threw, so m_instance is not reset.
    if (m_instance != nullptr) {
        throw std::logic_error("MapProxyServer is already instantiated");
    }
    OSW_debugOut(0, "MapProxyServer::%s() ", "MapProxyServer");
    m_instance = this;
}

MapProxyServer::~MapProxyServer() {
    // The ready callback outlives deactivate, which removes only the new-SMS slot, so it is taken
    // out here before the instance pointer goes.
    gsm_UnregisterCallBack(kMasReadySlot);
    m_instance = nullptr;
}

MapProxyServer& MapProxyServer::get() {
    OSW_ASSERT(m_instance != nullptr);
    return *m_instance;
}

bool MapProxyServer::activate() {
    OSW_debugOut(0, "MapProxyServer::%s() [%d]", "activate", 1);
    gsm_RegisterCallBack(kMasReadySlot, &MapProxyServer::onMasReady, 0);
    gsm_RegisterCallBack(kNewSmsSlot, &MapProxyServer::onNewSmsIndication, 0);
    return true;
}

bool MapProxyServer::deactivate() {
    OSW_debugOut(0, "MapProxyServer::%s() [%d]", "deactivate", 1);
    gsm_UnregisterCallBack(kNewSmsSlot);
    return true;
}

// Queues the event for the loop, which makes it usable from library threads. The event is captured
// by value because the caller's copy is gone when the loop runs; this is captured as a pointer, so
// the object has to outlive the queued work.
void MapProxyServer::post(map::MapEvent event) {
    m_io.post([this, event] { broadcastEvent(event); });
}

// Takes its place in the loop's queue, so the client sees it after events posted earlier. Use it
// wherever the operation's data also went through post.
void MapProxyServer::postComplete(map::OperId operation) {
    map::MapEvent event(map::MapEvents::complete);
    event.getParcels().add<map::OperId>("oper") = operation;
    post(event);
}

// Sends at once, without the queue. It suits request methods that broadcast their data directly
// just before; mixed with posted data it would overtake them.
void MapProxyServer::broadcastComplete(map::OperId operation) {
    map::MapEvent event(map::MapEvents::complete);
    event.getParcels().add<map::OperId>("oper") = operation;
    broadcastEvent(event);
}

// Returns a copy made under the mutex, so callers can go on using the name after a callback or
// another request has taken the lock.
std::string MapProxyServer::currentFolder() {
    std::lock_guard<std::mutex> lock(m_listingMutex);
    return m_currentFolder;
}

// ---- methods ----

void MapProxyServer::createServiceLink(const std::string& address, Completion<util::Status> done) {
    // There is nothing to set up for a link, so success is answered whether or not the store is
    // ready.
    OSW_debugOut(0, "MapProxyServer::%s() [%s] addr[%s]", "createServiceLink",
                 statusText(util::Status::success), address.c_str());
    done(util::Status::success, {});
}

void MapProxyServer::disconnectServiceLink(Completion<util::Status> done) {
    OSW_debugOut(0, "MapProxyServer::%s() [%s]", "disconnectServiceLink", statusText(util::Status::success));
    done(util::Status::success, {});
}

void MapProxyServer::getMessage(const GetMessageArgs& args, Completion<util::Status> done) {
    if (!m_isReady) {
        done(util::Status::failed, {});
        return;
    }
    m_charset = std::get<2>(args);
    const std::string& handleText = std::get<0>(args);
    OSW_debugOut(0, "MapProxyServer::%s() MH [%s]", "getMessage", handleText.c_str());
    uint32_t handle = 0;
    std::string folder = currentFolder();
    std::string text;
    // A handle that does not parse and one the store does not know both leave this false and end
    // in the same failed answer.
    bool found = false;
    if (nad::parseMapHandle(handleText, handle)) {
        // The entries are the library's: they stay in place only under its lock.
        OswLibLock lock;
        const gsm_smsentry_t* entry = gsm_GetEntryByUID(handle);
        if (entry != nullptr) {
            // The whole text is built while the library lock is held, since entry and the parts
            // found through findPart belong to the library. Only the finished string is used after
            // the lock is released.
            text = nad::bMessage(*entry, m_charset, folder, &findPart);
            found = true;
        }
    }
    if (!found) {
        OSW_debugOut(0, "MapProxyServer::%s() [%s]", "getMessage", statusText(util::Status::failed));
        done(util::Status::failed, {});
        return;
    }
    // The order matters to the client: first the pending answer, then the message text, then
    // complete. All three go out directly from this call, so none can overtake another.
    done(util::Status::pending, {});
    broadcastEvent(dataEvent("other", text));
    broadcastComplete(map::OperId::pullMessage);
}

void MapProxyServer::setFolder(const SetFolderArgs& args, Completion<SetFolderResult> done) {
    util::Status status = util::Status::failed;
    std::string folder;
    if (m_isReady) {
        const std::string& name = std::get<0>(args);
        // An empty name selects the root and so counts as known from the start.
        bool known = name.empty();
        for (const char* f : kFolders) {
            known = known || name == f;
        }
        std::lock_guard<std::mutex> lock(m_listingMutex);
        if (known) {
            m_currentFolder = name;
            status = util::Status::success;
        } else {
            // An unknown name leaves the current folder as it was. With "inbox" selected, a
            // request for "foo" answers noSupported and later listings still read "inbox".
            status = util::Status::noSupported;
        }
        folder = m_currentFolder;
    }
    OSW_debugOut(0, "MapProxyServer::%s() SF: [%s]", "setFolder", folder.c_str());
    done(SetFolderResult(status, map::EventId::complete, map::OperId::setFolder), {});
}

util::Status MapProxyServer::startListing(const std::string& box, uint16_t offset, uint16_t max) {
    // Callers pass an empty box when the selected folder has nothing to list; it is refused before
    // the library is asked.
    if (box.empty()) {
        return util::Status::failed;
    }
    // The box is the store's: it stays in place only under the library lock.
    OswLibLock lock;
    ma_box_t* found = gsm_GetBox(box.c_str());
    if (found == nullptr) {
        return util::Status::failed;
    }
    // Zero means the load was accepted. Its records then arrive one by one at gsm_BoxLoadingState,
    // not as a result of this call.
    if (gsm_BoxLoad(found, offset, max, &MapProxyServer::gsm_BoxLoadingState) != 0) {
        return util::Status::failed;
    }
    // Marks the listing as owing an end. Whichever comes first, the end record or the closing of
    // the store, clears the flag and sends the closing event.
    std::lock_guard<std::mutex> listing(m_listingMutex);
    m_listingRuns = true;
    return util::Status::pending;
}

void MapProxyServer::getFolderListing(const FolderListingArgs& args, Completion<util::Status> done) {
    if (!m_isReady) {
        done(util::Status::failed, {});
        return;
    }
    uint16_t max = std::get<0>(args);
    uint16_t offset = std::get<1>(args);
    OSW_debugOut(0, "MapProxyServer::%s() start :%d items:%d", "getFolderListing", offset, max);
    // Stays empty for the leaf folders, which have no subfolders: with "inbox" selected
    // startListing gets "" and the request fails. The root goes by the name "root" in the store,
    // while "telecom" and "msg" keep their own.
    std::string box;
    {
        std::lock_guard<std::mutex> lock(m_listingMutex);
        // The limit and the operation are stored before the load starts because the callback reads
        // them to format its records. The scope ends before startListing, which locks the same
        // non-recursive mutex and would otherwise deadlock.
        m_folderListingMaxCount = max;
        m_currentOperation = map::OperId::pullFolderListing;
        if (m_currentFolder.empty()) {
            box = "root";
        } else if (m_currentFolder == "telecom" || m_currentFolder == "msg") {
            box = m_currentFolder;
        }
    }
    util::Status status = startListing(box, offset, max);
    OSW_debugOut(0, "MapProxyServer::%s() [%s]", "getFolderListing", statusText(status));
    done(status, {});
}

void MapProxyServer::getMessagesListing(const map::GetMsgListingParams& params,
                                        Completion<util::Status> done) {
    if (!m_isReady) {
        done(util::Status::failed, {});
        return;
    }
    OSW_debugOut(0, "MapProxyServer::%s() FN [%s]", "getMessagesListing", params.folderName.c_str());
    OSW_debugOut(0, "MapProxyServer::%s() fBeg: %s; fEnd:%s;fRec:%s;fOrig:%s,subLen:%d;",
                 "getMessagesListing", map::getText(params.filterBegin).c_str(),
                 map::getText(params.filterEnd).c_str(), map::getText(params.filterRecipient).c_str(),
                 map::getText(params.filterOriginator).c_str(), params.subjectLen);
    std::string box;
    {
        std::lock_guard<std::mutex> lock(m_listingMutex);
        // The full parameters are kept, since each arriving record is formatted against them later
        // in onMapEventDataInd.
        m_msgListingParams = params;
        m_currentOperation = map::OperId::pullMessageListing;
        // A folder named in the request wins for this listing without changing the current folder.
        // If both are empty the box is empty too, and startListing refuses it.
        box = params.folderName.empty() ? m_currentFolder : params.folderName;
    }
    util::Status status = startListing(box, params.listStartOffset, params.maxListCount);
    OSW_debugOut(0, "MapProxyServer::%s() [%s]", "getMessagesListing", statusText(status));
    done(status, {});
}

void MapProxyServer::updateInbox(Completion<util::Status> done) {
    if (!m_isReady) {
        done(util::Status::failed, {});
        return;
    }
    std::string folder = currentFolder();
    util::Status status = util::Status::failed;
    {
        // The box is the store's: it stays in place only under the library lock.
        OswLibLock lock;
        ma_box_t* box = gsm_GetBox(folder.c_str());
        // Pending needs both a known box and an accepted reload. The closing event then comes from
        // updateInboxComplete.
        if (box != nullptr && gsm_BoxReLoad(box, &MapProxyServer::updateInboxComplete) == 0) {
            status = util::Status::pending;
        }
    }
    OSW_debugOut(0, "MapProxyServer::%s() [%s]", "updateInbox", statusText(status));
    done(status, {});
}

void MapProxyServer::pushMessage(const map::PushMsgParams& params, Completion<util::Status> done) {
    (void)params;
    OSW_debugOut(0, "MapProxyServer::%s() ..", "pushMessage");
    // The buffer is emptied into data before the readiness test, so a push refused because the
    // store is not ready does not leave its bytes for the next one. The string is then cut to the
    // count actually read.
    std::string data(m_pushBuffer.size(), '\0');
    data.resize(m_pushBuffer.read(&data[0], data.size()));
    if (!m_isReady) {
        done(util::Status::failed, {});
        return;
    }
    std::string folder = currentFolder();
    bool outbox = folder == "outbox";
    nad::PushedMessage message = nad::readPushedMessage(data, outbox);
    // Keeps the Completion to a single call across several recipients. With three numbers of which
    // the second fails, the client gets one pending answer, two MessageHandleRx events and one
    // complete.
    bool answered = false;
    for (const std::string& number : message.numbers) {
        if (outbox) {
            GSM_TST(GSM_LOG_LEV1, "%s: number:%s text :%s box: %s", "pushMessage", number.c_str(),
                    message.text.c_str(), folder.c_str());
        }
        uint32_t handle = gsm_PushMsg(number.c_str(), message.text.c_str(), folder.c_str());
        if (outbox) {
            GSM_TST(GSM_LOG_LEV1, "%s: success:%d", "pushMessage", handle != 0 ? 1 : 0);
        }
        // A zero handle means this recipient's message was not taken; the others are still tried.
        if (handle == 0) {
            continue;
        }
        if (!answered) {
            answered = true;
            done(util::Status::pending, {});
        }
        OSW_debugOut(0, "%s() Msg handle rx", "pushMessage");
        map::MapEvent event(map::MapEvents::MessageHandleRx);
        event.getParcels().add<std::string>("msgHandle") = nad::mapHandleText(handle);
        post(event);
    }
    // Reached when there was no recipient or every push returned zero. Nothing was stored, so no
    // complete event follows the failed answer.
    if (!answered) {
        OSW_debugOut(0, "MapProxyServer::%s() [%s]", "pushMessage", statusText(util::Status::failed));
        done(util::Status::failed, {});
        return;
    }
    postComplete(map::OperId::pushMessage);
}

void MapProxyServer::pushMessageData(const MessageDataArgs& args, Completion<util::Status> done) {
    if (!m_isReady) {
        done(util::Status::failed, {});
        return;
    }
    // The flag in the arguments starts a new message: leftovers of an earlier, unfinished transfer
    // are dropped before the chunk is added.
    if (std::get<1>(args)) {
        m_pushBuffer.clear();
        OSW_debugOut(0, "MapProxyServer::%s() circular buffer cleared", "pushMessageData");
    }
    const std::vector<uint8_t>& bytes = std::get<0>(args);
    // A chunk is taken whole or not at all. With 100 bytes free, a chunk of 120 is refused, and
    // the chunks gathered so far are discarded too, because a message with a gap would be useless.
    if (bytes.size() > m_pushBuffer.free()) {
        m_pushBuffer.clear();
        OSW_debugOut(0, "MapProxyServer::%s() [%s], No space for message in the buffer!", "pushMessageData",
                     statusText(util::Status::noResources));
        done(util::Status::noResources, {});
        return;
    }
    m_pushBuffer.write(bytes.data(), bytes.size());
    done(util::Status::success, {});
}

void MapProxyServer::registerNotification(bool enable, Completion<util::Status> done) {
    if (!m_isReady) {
        done(util::Status::failed, {});
        return;
    }
    // A null callback switches notifications off. Both directions end with the same
    // setRegistration complete event, sent only if the library accepted the change.
    int result = gsm_RegisterMapNotification(enable ? &MapProxyServer::onMAPNotification : nullptr);
    util::Status status = result == 0 ? util::Status::pending : util::Status::failed;
    OSW_debugOut(0, "MapProxyServer::%s() [%s]", "registerNotification", statusText(status));
    done(status, {});
    if (result == 0) {
        broadcastComplete(map::OperId::setRegistration);
    }
}

void MapProxyServer::setMessageStatus(const MessageStatusArgs& args, Completion<util::Status> done) {
    if (!m_isReady) {
        done(util::Status::failed, {});
        return;
    }
    const std::string& handleText = std::get<0>(args);
    map::SetMsgStatusFlags flag = std::get<1>(args);
    bool value = std::get<2>(args);
    OSW_debugOut(0, "MapProxyServer::%s() status flag [%s]", "setMessageStatus",
                 flag == map::SetMsgStatusFlags::deleted ? "deleted" : "read");
    OSW_debugOut(0, "MapProxyServer::%s() flag value [%s]", "setMessageStatus", value ? "true" : "flase");
    OSW_debugOut(0, "MapProxyServer::%s() handle [%s]", "setMessageStatus", handleText.c_str());
    uint32_t handle = 0;
    // Starts as failure, so a handle that does not parse or a flag other than deleted and read
    // ends in a failed answer without touching the store.
    int result = -1;
    if (!nad::parseMapHandle(handleText, handle)) {
        result = -1;
    } else if (flag == map::SetMsgStatusFlags::deleted) {
        // Undeleting keeps the message: it is acknowledged and the store is left alone.
        if (!value) {
            done(util::Status::failed, {});
            return;
        }
        result = gsm_DeleteMessage(handle);
    } else if (flag == map::SetMsgStatusFlags::read) {
        result = gsm_SetReadStatus(handle, value ? 1 : 0);
    }
    util::Status status = result == 0 ? util::Status::pending : util::Status::failed;
    OSW_debugOut(0, "MapProxyServer::%s() [%s]", "setMessageStatus", statusText(status));
    done(status, {});
    if (result == 0) {
        postComplete(map::OperId::setMessageStatus);
    }
}

void MapProxyServer::getMasInstanceInfo(std::uint8_t instanceId, Completion<util::Status> done) {
    // Zero is the single instance offered. The information is a fixed text, so this request does
    // not depend on the store being ready.
    if (instanceId != 0) {
        OSW_debugOut(0, "MapProxyServer::%s() [%s]", "getMasInstanceInfo", statusText(util::Status::failed));
        done(util::Status::failed, {});
        return;
    }
    OSW_debugOut(0, "MapProxyServer::%s() [%s]", "getMasInstanceInfo", statusText(util::Status::pending));
    done(util::Status::pending, {});
    map::MapEvent info(map::MapEvents::MasInstanceInfoRx);
    info.getParcels().add<std::string>("instInfo") = "NAD MAS instance";
    broadcastEvent(info);
    broadcastComplete(map::OperId::getMasInstance);
}

void MapProxyServer::continueOper(Completion<util::Status> done) {
    if (!m_isReady) {
        done(util::Status::failed, {});
        return;
    }
    // The client's reply to a continueEv event: it lets the library go on with the box
    // synchronisation.
    gsm_BoxSyncContinue();
    done(util::Status::success, {});
}

void MapProxyServer::abortOper(Completion<util::Status> done) {
    done(m_isReady ? util::Status::success : util::Status::failed, {});
}

void MapProxyServer::isReady(Completion<bool> done) {
    done(m_isReady, {});
}

// ---- store entry points ----

void MapProxyServer::onMasReady(void* data) {
    // The value is copied out here because the loop uses it later, when data may no longer be
    // valid. A null pointer counts as 0, that is, not ready.
    int value = data != nullptr ? *static_cast<const int*>(data) : 0;
    OSW_debugOut(0, "MapProxyServer::%s() : %d", "onMasReady", value);
    MapProxyServer& self = get();
    if (value == 0) {
        // The store closes: a listing it was delivering ends here.
        std::lock_guard<std::mutex> lock(self.m_listingMutex);
        // Only a listing still owed its end is aborted. The event is queued before the readiness
        // change below, so the client learns of the aborted listing first and of the closed store
        // second.
        if (self.m_listingRuns) {
            self.m_listingRuns = false;
            map::MapEvent aborted(map::MapEvents::aborted);
            aborted.getParcels().add<map::OperId>("oper") = self.m_currentOperation;
            self.post(aborted);
        }
    }
    // The flag is changed on the event loop together with its ready event, so the client is told
    // of each change in the order the library reported them.
    self.m_io.post([&self, value] {
        self.m_isReady = value != 0;
        map::MapEvent event(map::MapEvents::ready);
        event.getParcels().add<bool>("ready") = self.m_isReady;
        self.broadcastEvent(event);
    });
}

void MapProxyServer::onNewSmsIndication(void*) {
    // Only starts the read; the message itself is delivered to onNewSmsLoaded.
    int rc = gsm_SmsLoad(7, &MapProxyServer::onNewSmsLoaded);
    OSW_debugOut(0, "MapProxyServer::%s() load new msg: %d", "onNewSmsIndication", rc);
}

void MapProxyServer::onNewSmsLoaded(gsm_smsload_t* rec) {
    if ((rec->flags & SMS_EV_ENTRY) != 0) {
        // The store notifies the new message to a registered client.
        gsm_StoreReceivedSms(&rec->entry);
    } else if ((rec->flags & SMS_EV_ERROR) != 0) {
        OSW_debugOut(0, "MapProxyServer::%s() reading the new msg failed", "onNewSmsLoaded");
    }
}

// Plain entry point handed to gsm_BoxLoad; a null record carries nothing and is dropped.
void MapProxyServer::gsm_BoxLoadingState(ma_listing_t* rec) {
    if (rec != nullptr) {
        get().onMapEventDataInd(rec);
    }
}

void MapProxyServer::onMapEventDataInd(ma_listing_t* rec) {
    // The listing state is copied under the mutex once, so the whole record is formatted with one
    // consistent set of values and no lock is held while the library is called for message parts.
    map::OperId operation;
    uint16_t max;
    nad::MessageListingRequest request;
    {
        std::lock_guard<std::mutex> lock(m_listingMutex);
        operation = m_currentOperation;
        max = operation == map::OperId::pullFolderListing ? m_folderListingMaxCount
                                                          : m_msgListingParams.maxListCount;
        request.params = m_msgListingParams;
        request.sentFolder = isSentFolder(m_currentFolder);
    }
    // One record may carry several flags. Header, entry and end are gathered here in that order
    // and leave as one data event; a record with info, entry and end set yields a complete
    // one-item listing.
    std::string text;
    if ((rec->flags & MA_EV_INFO) != 0) {
        map::ClientParamsRx params;
        if (operation == map::OperId::pullFolderListing) {
            params.folderListingSize = rec->count;
        } else {
            params.messageListingSize = rec->count;
            params.newMessage = false;
        }
        OSW_debugOut(0, "MapProxyServer::%s() client params Rx: %s", "onMapEventDataInd",
                     params.toString().c_str());
        map::MapEvent event(map::MapEvents::ClientParamsRx);
        event.getParcels().add<map::ClientParamsRx>("clientParams") = params;
        post(event);
        // A maximum of 0 asks for the size alone: the count above is still reported and the
        // complete event still comes, but no header, entry or end text is sent.
        if (max != 0) {
            text += operation == map::OperId::pullFolderListing ? nad::folderListingHeader()
                                                                : nad::messageListingHeader();
        }
    }
    if ((rec->flags & MA_EV_ENTRY) != 0 && max != 0) {
        if (operation == map::OperId::pullFolderListing) {
            // The name field may fill its array without a terminator, so the length is bounded by
            // the array size.
            text += nad::folderListingEntry(
                std::string(rec->folder.name, strnlen(rec->folder.name, sizeof(rec->folder.name))));
        } else {
            text += nad::messageListingEntry(rec->entry, request, &findPart);
        }
    }
    bool end = (rec->flags & MA_EV_END) != 0;
    // Testing and clearing the flag under one lock, as onMasReady does, ensures that a listing
    // gets either complete or aborted, never both.
    if (end) {
        std::lock_guard<std::mutex> lock(m_listingMutex);
        // A listing the store's close already ended as aborted is not answered again.
        end = m_listingRuns;
        m_listingRuns = false;
    }
    if (end && max != 0) {
        text +=
            operation == map::OperId::pullFolderListing ? nad::folderListingEnd() : nad::messageListingEnd();
    }
    if ((rec->flags & MA_EV_CONTINUE) != 0) {
        // With a real listing the client decides when to go on, by calling continueOper. A
        // size-only request needs no further entries, so the synchronisation is broken off here
        // without asking.
        if (max != 0) {
            post(map::MapEvent(map::MapEvents::continueEv));
        } else {
            gsm_BreakBoxSync();
        }
    }
    if (!text.empty()) {
        post(dataEvent("other", text));
    }
    // Comes after the text in the same queue, so the client has the last piece of the listing
    // before it hears that the operation is complete.
    if (end) {
        postComplete(operation);
    }
}

void MapProxyServer::updateInboxComplete(int result) {
    // -1: the reload ran to its end.
    if (result == -1) {
        get().postComplete(map::OperId::updateInbox);
        return;
    }
    // Every other result counts as aborted, including 0, which elsewhere in the library calls here
    // means success.
    map::MapEvent aborted(map::MapEvents::aborted);
    aborted.getParcels().add<map::OperId>("oper") = map::OperId::updateInbox;
    get().post(aborted);
}

void MapProxyServer::onMAPNotification(ma_notification_t* notification) {
    if (notification == nullptr) {
        return;
    }
    // Notifications about memory may come without a message, so a missing uid becomes handle 0.
    uint32_t handle = notification->uid != nullptr ? *notification->uid : 0;
    // Stays null for every kind but MA_NEW; the report is then built from the kind and the handle
    // alone.
    const gsm_smsentry_t* entry = nullptr;
    if (notification->kind == MA_NEW) {
        OSW_debugOut(0, "MapProxyServer::%s() new entr loc: %d", "onMAPNotification",
                     static_cast<int>(handle));
        entry = gsm_GetEntryByUID(handle);
    } else if (notification->kind == MA_MEMFULL) {
        OSW_debugOut(0, "MapProxyServer::%s() Memory full", "onMAPNotification");
    } else if (notification->kind == MA_MEMAVAIL) {
        OSW_debugOut(0, "MapProxyServer::%s() Memory avaliable", "onMAPNotification");
    }
    std::string report = nad::eventReport(notification->kind, handle, entry, &findPart);
    // An empty report means there is nothing to tell the client, and no event is sent.
    if (!report.empty()) {
        get().post(dataEvent("event", report));
    }
}

// ---- transport hooks ----

void MapProxyServer::onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) {
    (void)t;
    // A connection error is only logged: the current folder, the push buffer and a running listing
    // stay as they are.
    OSW_debugOut(0, "MapProxyServer::%s() armi connection error: %s", "onConnectionError",
                 ec.message().c_str());
}

void MapProxyServer::onConnected(tarn::armi::Transport& t) {
    (void)t;
}

void MapProxyServer::onAcceptError(const tarn::armi::ErrorCode& ec) {
    OSW_debugOut(0, "MapProxyServer::%s() armi accept error: %s", "onAcceptError", ec.message().c_str());
}
