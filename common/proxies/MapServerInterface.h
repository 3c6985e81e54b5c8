// A message source: dovrel for the phone's messages, kelvane for the modem's SMS store.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "hf/map/MapRecords.h"
#include "hf/map/MapTypes.h"
#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"
#include "util/Status.h"
#include "util/event/Event.h"

// Most calls answer with a Status only. getMessage and the listing calls therefore do not return
// messages or entries in their result; a good Status is not the data itself. setFolder is the
// exception, adding an EventId and an OperId. continueOper and abortOper take no operation id, so
// a caller cannot say through them which operation is meant.
#define TARN_MAP_SERVER_METHODS(M)                                                                 \
    M(createServiceLink, (const std::string& address, Completion<util::Status> done))              \
    M(disconnectServiceLink, (Completion<util::Status> done))                                      \
    M(getMessage, (const GetMessageArgs& args, Completion<util::Status> done))                     \
    M(setFolder, (const SetFolderArgs& args, Completion<SetFolderResult> done))                    \
    M(getFolderListing, (const FolderListingArgs& args, Completion<util::Status> done))            \
    M(getMessagesListing, (const map::GetMsgListingParams& params, Completion<util::Status> done)) \
    M(updateInbox, (Completion<util::Status> done))                                                \
    M(pushMessage, (const map::PushMsgParams& params, Completion<util::Status> done))              \
    M(pushMessageData, (const MessageDataArgs& args, Completion<util::Status> done))               \
    M(registerNotification, (bool enable, Completion<util::Status> done))                          \
    M(setMessageStatus, (const MessageStatusArgs& args, Completion<util::Status> done))            \
    M(getMasInstanceInfo, (std::uint8_t instanceId, Completion<util::Status> done))                \
    M(continueOper, (Completion<util::Status> done))                                               \
    M(abortOper, (Completion<util::Status> done))                                                  \
    M(isReady, (Completion<bool> done))

// Calls with several inputs bundle them in a tuple, where only the position tells the fields
// apart. FolderListingArgs(20, 40), for example, asks for at most 20 entries from offset 40;
// exchanging the two numbers still compiles and asks for something else.
class MapServerInterface {
public:
    static constexpr const char* interfaceName = "MapServerInterface";
    // The phone and the modem each have their own socket for the same calls, so a user of this
    // interface picks the path, and with it the message store.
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

    // Needs an explicit result type each time, since the alias has no default.
    template <class R>
    using Completion = tarn::armi::Completion<R>;

    // Stays below the aliases, because the expanded parameter lists use them unqualified.
    TARN_ARMI_INTERFACE(MapServerInterface, TARN_MAP_SERVER_METHODS)
};
