// A message source: dovrel for the phone's messages, kelvane for the modem's SMS store.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "Event.h"
#include "MapRecords.h"
#include "MapTypes.h"
#include "SocketPaths.h"
#include "Status.h"
#include "tarn/armi/Completion.h"

class MapServerInterface {
public:
    static constexpr const char* interfaceName = "MapServerInterface";
    static constexpr const char* phoneServiceSocketPath = proxies::kPhoneMapServerSocketPath;
    static constexpr const char* nadServiceSocketPath = proxies::kNadMapServerSocketPath;

    // Handle, attachment, charset, fraction request.
    using GetMessageArgs = std::tuple<std::string, bool, map::CharsetFlags, map::FractionReqFlags>;
    // Folder, set-path flags, reset.
    using SetFolderArgs = std::tuple<std::string, std::vector<map::SetFolderFlag>, bool>;
    using SetFolderResult = std::tuple<util::Status, map::EventId, map::OperId>;
    // Max list count, list start offset.
    using FolderListingArgs = std::tuple<std::uint16_t, std::uint16_t>;
    // Bytes, restart.
    using MessageDataArgs = std::tuple<std::vector<std::uint8_t>, bool>;
    // Handle, indicator, value.
    using MessageStatusArgs = std::tuple<std::string, map::SetMsgStatusFlags, bool>;

    template <class R>
    using Completion = tarn::armi::Completion<R>;

    virtual ~MapServerInterface() = default;

    virtual void createServiceLink(const std::string& address, Completion<util::Status> done) = 0;
    virtual void disconnectServiceLink(Completion<util::Status> done) = 0;
    virtual void getMessage(const GetMessageArgs& args, Completion<util::Status> done) = 0;
    virtual void setFolder(const SetFolderArgs& args, Completion<SetFolderResult> done) = 0;
    virtual void getFolderListing(const FolderListingArgs& args, Completion<util::Status> done) = 0;
    virtual void getMessagesListing(const map::GetMsgListingParams& params,
                                    Completion<util::Status> done) = 0;
    virtual void updateInbox(Completion<util::Status> done) = 0;
    virtual void pushMessage(const map::PushMsgParams& params, Completion<util::Status> done) = 0;
    virtual void pushMessageData(const MessageDataArgs& args, Completion<util::Status> done) = 0;
    virtual void registerNotification(bool enable, Completion<util::Status> done) = 0;
    virtual void setMessageStatus(const MessageStatusArgs& args, Completion<util::Status> done) = 0;
    virtual void getMasInstanceInfo(std::uint8_t instanceId, Completion<util::Status> done) = 0;
    virtual void continueOper(Completion<util::Status> done) = 0;
    virtual void abortOper(Completion<util::Status> done) = 0;
    virtual void isReady(Completion<bool> done) = 0;
};
