// The message client toward the phone and its notification server, served as
// MapServerInterface. Methods become kit calls; kit events come on the kit's thread, which feeds or
// drains the two byte buffers and posts everything else to the event loop for broadcasting.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "bluesdk/map.h"
#include "hf/map/MapEvent.h"
#include "hf/map/MapRecords.h"
#include "phone/src/Placeholder.h"
#include "proxies/MapServerServiceBase.h"
#include "util/CircularBuffer.h"
#include "util/event/EventEmitter.h"
#include "util/event/EventGroup.h"

// Two kit records share one callback: m_client for the client's operations and m_notify for the
// notification server. A single instance is needed because that callback carries no object.
class MapProxyServer : public util::EventEmitter,
                       public MapServerServiceBase,
                       public ph::SingleInstance<MapProxyServer> {
public:
    // Limits how many message bytes can wait for the kit at one time; a chunk beyond it is
    // answered with noResources.
    static constexpr std::size_t kPushBufferSize = 40000;
    static constexpr std::size_t kEventBufferSize = 1000;
    // Counted in GoepUniType units, not bytes. Each KitName holds this many units inside the
    // object, so a call puts them on its stack.
    static constexpr std::size_t kNameUnits = 2100;
    static constexpr uint16_t kSecurity = 0x1011;

    MapProxyServer(tarn::armi::Acceptor& acceptor, asio::io_service& io);
    ~MapProxyServer() override;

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

    static void staticOnMapEvent(MapClientCallbackParms* parms);
    void onMapEvent(MapClientCallbackParms* parms);

protected:
    void onConnected(tarn::armi::Transport& transport) override;
    void onConnectionError(tarn::armi::Transport& transport, const tarn::armi::ErrorCode& ec) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

private:
    // Lets a MapOper hold a completion of any result type. The virtual destructor is needed twice:
    // the closure is deleted through this base, and dynamic_cast needs a polymorphic type.
    struct ClosureResult {
        virtual ~ClosureResult() = default;
    };
    template <class C>
    struct ClosureResultType : ClosureResult {
        explicit ClosureResultType(C c) : closure(std::move(c)) {}
        C closure;
    };
    struct MapOper {
        map::OperId operation;
        std::unique_ptr<ClosureResult> result;
    };

    // Answers and removes the pending folder change, so each stored completion runs at most once.
    void answerSetFolder(const SetFolderResult& result);
    void broadcastConnection(int id);
    void broadcastData(const char* name, const std::vector<uint8_t>& bytes);
    void onComplete(uint8_t oper);
    void onAborted(uint8_t oper, uint8_t reason);
    // Event loop: an operation the kit took (pending) runs until its complete or aborted.
    void operStarted(uint8_t oper, BtStatus status);
    // Kit thread.
    void chooseMasInstance(MapClientCallbackParms* parms);
    void readParams(const MapClientCallbackParms* parms);
    void serveDataRequest(MapClientCallbackParms* parms);
    void collectEventReport(const MapClientCallbackParms* parms);

    // Not owned; it has to outlive this object.
    asio::io_service& m_io;
    MapClient m_client{};
    MapClient m_notify{};
    // Last address given to createServiceLink, read again when connection events are broadcast.
    ObexTpAddr m_connectTarget{};
    util::EventGroup m_disconnectWait;
    // Atomic because the kit's thread writes it while isReady reads it on behalf of clients.
    std::atomic<bool> m_ready{false};
    // Filled by pushMessageData and drained by serveDataRequest when the kit asks for data.
    util::CircularBuffer m_pushBuffer{kPushBufferSize};
    // Collects the parts of one notification report until it completes or is aborted.
    util::CircularBuffer m_eventBuffer{kEventBufferSize};
    // Holds at most one entry, as setFolder is the only operation stored here.
    std::map<map::OperId, std::shared_ptr<MapOper>> m_pendingOpers;
    // Lets a lost link be reported as an abort of the operation that was under way.
    uint8_t m_runningOper = MAPOP_NONE;
};
