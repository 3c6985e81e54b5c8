// Client stub of the message interface; one call of each method at a time.
#pragma once

#include "MapServerInterface.h"
#include "ProxyHelper.h"

class MapServerProxy : public ProxyHelper<MapServerInterface, 1> {
public:
    using ProxyHelper::ProxyHelper;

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
};
