// The modem's SMS message store as MapServerInterface: folder navigation, listings in
// blocks, message pull and push, status changes and the store's notifications as events.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "hf/map/MapEvent.h"
#include "hf/map/MapRecords.h"
#include "nad/gsmlib/gsm/gsm_mas.h"
#include "proxies/MapServerServiceBase.h"
#include "tarn/armi/Flavour.h"
#include "util/CircularBuffer.h"
#include "util/event/EventEmitter.h"

class MapProxyServer : public util::EventEmitter, public MapServerServiceBase {
public:
    MapProxyServer(tarn::armi::Acceptor& acceptor, tarn::armi::IoService& io);
    ~MapProxyServer() override;

    static MapProxyServer& get();

    bool activate();
    bool deactivate();

    void createServiceLink(const std::string& address, Completion<util::Status> done) override;
    void disconnectServiceLink(Completion<util::Status> done) override;
    void getMessage(const GetMessageArgs& args, Completion<util::Status> done) override;
    void setFolder(const SetFolderArgs& args, Completion<SetFolderResult> done) override;
    void getFolderListing(const FolderListingArgs& args, Completion<util::Status> done) override;
    void getMessagesListing(const map::GetMsgListingParams& params, Completion<util::Status> done) override;
    void updateInbox(Completion<util::Status> done) override;
    void pushMessage(const map::PushMsgParams& params, Completion<util::Status> done) override;
    void pushMessageData(const MessageDataArgs& args, Completion<util::Status> done) override;
    void registerNotification(bool enable, Completion<util::Status> done) override;
    void setMessageStatus(const MessageStatusArgs& args, Completion<util::Status> done) override;
    void getMasInstanceInfo(std::uint8_t instanceId, Completion<util::Status> done) override;
    void continueOper(Completion<util::Status> done) override;
    void abortOper(Completion<util::Status> done) override;
    void isReady(Completion<bool> done) override;

    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override;
    void onConnected(tarn::armi::Transport& t) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

    // Entry points of the message store (modem engine thread).
    static void onMasReady(void* data);
    static void gsm_BoxLoadingState(ma_listing_t* rec);
    static void updateInboxComplete(int result);
    static void onMAPNotification(ma_notification_t* notification);
    // A message stored on the SIM and announced by the module (+CMTI): read it into the store.
    static void onNewSmsIndication(void* data);
    static void onNewSmsLoaded(gsm_smsload_t* rec);

private:
    void onMapEventDataInd(ma_listing_t* rec);
    util::Status startListing(const std::string& box, uint16_t offset, uint16_t max);
    void post(map::MapEvent event);
    void postComplete(map::OperId operation);
    void broadcastComplete(map::OperId operation);
    std::string currentFolder();

    static MapProxyServer* m_instance;

    tarn::armi::IoService& m_io;
    bool m_isReady = false;
    util::CircularBuffer m_pushBuffer{40000};
    map::CharsetFlags m_charset = map::CharsetFlags::native;

    // Written on the loop, read by the store's listing records on the engine thread.
    std::mutex m_listingMutex;
    std::string m_currentFolder;
    map::GetMsgListingParams m_msgListingParams;
    uint16_t m_folderListingMaxCount = 0;
    map::OperId m_currentOperation = map::OperId::none;
    // A listing was started and has not been answered with its end yet.
    bool m_listingRuns = false;
};
