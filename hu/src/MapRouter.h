// Message router: the MAP servers (MAS instances) and the notification client toward the head
// unit, fed by the phone-side and modem-side message services.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "bluesdk/maps.h"
#include "bt/BtAddress.h"
#include "hf/map/MapEvent.h"
#include "hf/map/MapRecords.h"
#include "hu/src/ProfileRouterBase.h"
#include "hu/src/RelayBuffer.h"
#include "proxies/MapServerProxy.h"
#include "tarn/armi/Flavour.h"
#include "util/CircularBuffer.h"
#include "util/Status.h"
#include "util/event/EventEmitter.h"
#include "util/event/EventGroup.h"
#include "util/event/SystemEventNotifier.h"

class MapRouter : public util::EventEmitter, public ProfileRouterBase {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onMapProxyConnected(util::Status status, const bt::BtAddress& address) = 0;
        virtual void onMapProxyDisconnected(util::Status status, const bt::BtAddress& address) = 0;
    };

    using Instance = ProfileRouterBase::ProfileProxyInstance<MapServerProxy, MapRouter>;
    using SetFolderStep = std::tuple<std::string, std::vector<map::SetFolderFlag>, bool>;

    struct MapProxyParams {
        MapServerSession m_server{};
        bool m_registered = false;
        bool m_proxyWaiting = false;
        bool m_serverWaiting = false;
        uint32_t m_dataSize = 0;
        // The head unit's operation on this server was ended; a later end sends nothing.
        bool m_ended = false;
        // The side's data; its end is the side's completion (m_proxyCompleted).
        RelayBuffer m_buffer{kBufferSize};
        // The side's notifications to this server as the head unit's registrations left them
        // during the side's link; a restart's relink sets them again.
        bool m_notifying = false;
        // The side answered that registration: its end follows.
        bool m_renotifyTaken = false;
        // The folder steps a restart's relink replays before the next operation on this server.
        std::list<SetFolderStep> m_replay;
    };

    static constexpr std::size_t kBufferSize = 300000;
    static constexpr std::size_t kProxyContinueFree = 8000;
    static constexpr std::size_t kServerContinueFill = 240000;
    static constexpr uint32_t kPushLimit = 40000;
    static constexpr std::size_t kEventBufferSize = 3000;
    static constexpr uint8_t kNotFound = 0x44;
    static constexpr uint8_t kNotAcceptable = 0x46;
    static constexpr uint8_t kNotImplemented = 0x51;
    static constexpr uint8_t kServiceUnavailable = 0x53;

    MapRouter(tarn::armi::IoService& io, SystemEventNotifier& notifier);
    ~MapRouter() override;
    MapRouter(const MapRouter&) = delete;
    MapRouter& operator=(const MapRouter&) = delete;

    virtual bool activate(util::ConnectionMode mode);
    virtual bool deactivate();
    virtual unsigned long createServiceLink(util::ConnectionMode mode, const bt::BtAddress& address);
    virtual unsigned long disconnectServiceLink();
    virtual unsigned long disconnectHuDevice();
    virtual void allowConnectionByTrigger(bool allowed) { m_connectionByTriggerAllowed = allowed; }
    bool isConnectionByTriggerAllowed() const { return m_connectionByTriggerAllowed; }
    virtual void setDefaultSettings() { m_address = bt::BtAddress(); }
    void setListener(Listener* listener) { m_listener = listener; }
    bool isConnected() const { return m_state == 2 || m_state == 3 || m_state == 4; }
    bool isReady() const { return m_state == 4; }

    void onEvent(const util::Event& event) override;
    void onServiceEvent(ProfileProxyService side, const util::Event& event);
    static void serverStaticCallback(MapServerCallbackParms* parms);
    static void serverNotifyStaticCallback(MapServerCallbackParms* parms);

    // Queued event reports and the bytes they hold.
    std::size_t queuedReports() const;
    std::size_t queuedReportBytes() const { return m_eventBuffer.size(); }

    static MapRouter* m_instance;

protected:
    Listener* m_listener = nullptr;

private:
    using ErrorCode = tarn::armi::ErrorCode;
    // A queued report: its bytes still to send and the instance it is sent for.
    struct QueuedReport {
        int32_t length;
        uint8_t instance;
    };

    void post(std::function<void()> task);
    Instance& instance(ProfileProxyService side) { return side == nad ? m_nadProxy : m_phProxy; }
    MapServerProxy& proxy(ProfileProxyService side) { return *instance(side).m_proxy; }
    MapProxyParams& record(ProfileProxyService side);
    ProfileProxyService getProxyService(uint8_t masInstance) const;
    bool isInstanceOutOfBounds(uint8_t masInstance) const;

    // Registration and links.
    bool registerServer(MapProxyParams& rec, const char* name, Instance& side);
    bool deregisterServer(MapProxyParams& rec, const char* label);
    void serverTpDisconnect(MapProxyParams& rec, const char* label);
    void onLinkAnswer(ProfileProxyService side, const util::Status& status, const ErrorCode& ec,
                      bool trigger);
    friend class ProfileRouterBase::ProfileProxyInstance<MapServerProxy, MapRouter>;
    // A call's transport error: the side's service is gone, and its link goes down with it.
    bool gone(ProfileProxyService side, const char* function, const ErrorCode& ec);
    // The side's link is down: the head unit's operation there ends, and nothing of the side's
    // earlier session applies any more.
    void linkDown(ProfileProxyService side);
    // The address the side's link is set up for.
    std::string linkAddress(ProfileProxyService side) const;
    void restoreLink(ProfileProxyService side);
    // The end of the registration a restart sets again; true when the event was one.
    bool endOfRenotify(ProfileProxyService side, const map::MapEvent& event);
    void onDisconnectAnswer(ProfileProxyService side, const util::Status& status, const ErrorCode& ec);
    void nadProxyDisconnectServiceLink();
    void processConnectionResult();
    void processDisconnectionResult();
    void askReady(ProfileProxyService side);
    void applyReadiness(bool afterAnswer);
    void onServiceBtConnEvent(ProfileProxyService side, const util::Event& event);
    void connectingByTrigger();
    void connectionTriggerResult(ProfileProxyService side);
    void connectionTriggerFailed();
    void releaseWaitingServer(ProfileProxyService side, const char* text);

    // Relay.
    void serverCallback(MapServerCallbackParms* parms);
    void onMapEventStart(uint8_t oper, uint8_t inst);
    void onMapEventParamsRx(MapServerCallbackParms* parms);
    void onMapEventDataReq(MapServerCallbackParms* parms);
    void onMapEventDataInd(MapServerCallbackParms* parms);
    void onMapEventContinue(MapServerSession* server, uint8_t oper, bool final);
    void relayStep(uint8_t oper, bool final, ProfileProxyService side);
    void proxyCommonResult(const char* name, const util::Status& status);
    // The head unit's operation at its side: begun with its first request there, ended with the
    // side's answer or end, or cut when the head unit leaves it (the side then owes its end).
    // False while the side still ends a cut operation: the step runs again once it has.
    bool readyAtSide(uint8_t oper, bool final, ProfileProxyService side);
    void endAtSide();
    void cutAtSide();
    void sendAbort(ProfileProxyService side, const util::RequestTag& cut);
    bool answerApplies(ProfileProxyService side, const util::RequestTag& tag, const char* what, bool final);
    bool eventOfCutOperation(ProfileProxyService side, const map::MapEvent& event);
    void onServiceMapEvent(ProfileProxyService side, const map::MapEvent& event);
    bool mayProxyContinue(ProfileProxyService side);
    bool mayServerContinue(ProfileProxyService side);
    void proxyContinue(ProfileProxyService side);
    void proxyAbort(ProfileProxyService side);
    void checkProxyContinue(ProfileProxyService side);
    void serverContinue(MapProxyParams& rec);
    void endOperation(MapProxyParams& rec, uint8_t code);
    void endRelayedOnce(MapProxyParams& rec, uint8_t code);
    void onHuTransportDown(uint8_t inst);

    // Event reports.
    void serverNotifyCallback(MapServerCallbackParms* parms);
    void queueReport(ProfileProxyService side, const std::vector<uint8_t>& report);
    void sendFrontReport();
    void dropFrontReport();

    std::array<MapProxyParams, 2> m_proxyParams;
    MapServerSession m_notifyClient{};
    bool m_notifyRegistered = false;
    util::CircularBuffer m_eventBuffer{kEventBufferSize};
    std::deque<QueuedReport> m_eventOffsets;
    mutable std::mutex m_eventOffsetsMutex;
    std::atomic<bool> m_notifyIdle{true};
    // The front report is being sent (from its send until COMPLETE or ABORTED); under
    // m_eventOffsetsMutex.
    bool m_reportInFlight = false;
    MapProxyParams* m_currentServer = nullptr;
    MapServerRegistration m_registerParams{};
    MapServerMsgParams m_serverParams{};
    uint32_t m_state = 0;
    bool m_disconnectRequested = false;
    util::ConnectionMode m_connMode{};
    util::ConnectionMode m_allowedModes{};
    util::EventGroup m_eventGroup;
    bool m_triggerInProgress = false;
    bool m_connectionByTriggerAllowed = true;
    Instance m_phProxy;
    Instance m_nadProxy;

    // Operation parameters.
    uint8_t m_currentOper = 0;
    // The head unit's operations; the side the current one runs at (-1: none), and whether the
    // side runs it already (an abort then ends it there).
    util::RequestScope m_hu;
    int m_opSide = -1;
    bool m_opAtSide = false;
    bool m_operRelayed = false;
    // The final flag of the continue step held back by a set-folder step or a connection by
    // trigger; the step runs again with it.
    bool m_deferredFinal = true;
    std::list<SetFolderStep> m_setFolderQueue;
    MapServerInterface::FolderListingArgs m_folderListingParams;
    map::GetMsgListingParams m_msgListingParams;
    MapServerInterface::GetMessageArgs m_getMessageParams;
    map::PushMsgParams m_pushMsgParams;
    MapServerInterface::MessageDataArgs m_pushData;
    bool m_pushFirst = true;
    bool m_registration = false;
    MapServerInterface::MessageStatusArgs m_setMsgStatusParams;
    uint8_t m_masInstance = 0;
    std::vector<uint16_t> m_msgHandle = std::vector<uint16_t>(2100, 0);
    // Bytes of the running push seen by the kit's data indications (stack thread only).
    uint32_t m_pushReceived = 0;
    // The handle of a get message known to the stack thread.
    std::atomic<bool> m_haveHandle{false};

    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
