// PhoneAudioInterface: the phone's SCO link and the in-controller audio graph behind it. Link and
// audio events come on the stack thread; everything the client sees, the fast-reconnection flag and
// its timer live on the event loop. Requests that need the hands-free channel are emitted
// in-process for the hands-free audio router.
#pragma once

#include <asio/io_service.hpp>
#include <cstdint>
#include <memory>

#include "bluesdk/btkit.h"
#include "bt/BtAddress.h"
#include "bt/BtEvents.h"
#include "bt/ScoConnection.h"
#include "phone/src/AudioStream.h"
#include "phone/src/Placeholder.h"
#include "proxies/PhoneAudioServiceBase.h"
#include "util/PeerWait.h"
#include "util/SeamTimer.h"
#include "util/event/EventEmitter.h"

class PhoneAudioService : public PhoneAudioServiceBase,
                          public util::EventEmitter,
                          public ph::SingleInstance<PhoneAudioService> {
public:
    static constexpr uint64_t kReconnectDropMs = 100;
    static constexpr uint64_t kReconnectRequestMs = 200;
    // An accepted link comes up or fails well within this (graph set-up included).
    static constexpr uint64_t kLinkUpBoundMs = 2000;
    // A link given up after that bound comes, if at all, within this after the give-up; a link
    // later than that is another one.
    static constexpr uint64_t kLateLinkBoundMs = 5000;

    PhoneAudioService(tarn::armi::Acceptor& acceptor, asio::io_service& io);
    ~PhoneAudioService() override;

    bool initialize();

    void connectAudio(const bt::BtAddress& address, VoiceType type, Completion<BtStatus> done) override;
    void disconnectAudio(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void acceptAudio(const bt::BtAddress& address, VoiceType type, Completion<> done) override;
    void rejectAudio(const bt::BtAddress& address, unsigned char reason, Completion<> done) override;
    void confirmCodec(VoiceType type, Completion<> done) override;
    void fadeOut(bool enable, Completion<> done) override;

    // For the hands-free audio router (stack thread).
    void setSpeechType(const bt::BtAddress& address, VoiceType type);
    void selectedCodecNotification(VoiceType type);

    bool fastReconnection() const { return m_fastReconnection; }

protected:
    void onConnected(tarn::armi::Transport& transport) override;
    void onConnectionError(tarn::armi::Transport& transport, const tarn::armi::ErrorCode& ec) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

private:
    static void onGlobalHandlerStatic(const BtEvent* event);
    void onGlobalHandler(const BtEvent& event);
    void onScoEvents(bt::ScoConnection::ScoEvents event, const bt::BtAddress& address, util::Status status,
                     uint8_t errCode, uint8_t type);
    // Event loop parts of the SCO events.
    void onLinkUp(const bt::BtAddress& address, uint8_t errCode, uint8_t type);
    void onLinkDown(const bt::BtAddress& address, uint8_t errCode);
    // The accepted link failed (errCode) or did not come up within the bound.
    void onLinkFailed(const bt::BtAddress& address, uint8_t errCode);
    void awaitLink(const bt::BtAddress& address);
    void giveUpLink(const bt::BtAddress& address);
    // A new exchange (or the bound) ends a give-up whose link has not come.
    void forgetAwaitedLink();
    void waitForReconnection(const bt::BtAddress& address);
    // Runs `work` on the event loop while the service lives.
    void postToLoop(std::function<void()> work);
    void broadcastLink(bt::AudioEvents::EventId id, const bt::BtAddress& address, uint8_t type,
                       uint8_t errCode);
    void emitRequest(bt::AudioEvents::EventId id, const bt::BtAddress* address);

    asio::io_service& m_io;
    std::unique_ptr<ph::AudioStream> m_audioStream;
    std::shared_ptr<bt::ScoConnection> m_sco;
    BtHandler m_handler{};
    util::SeamTimer m_reconnectTimer;
    // Which wait the timer runs: the drop of a fast-reconnected link, or the renewed request.
    enum class Wait { None, Drop, Request } m_wait = Wait::None;
    // The link that was accepted (by acceptAudio, or by rejectAudio with reason 0) coming up.
    util::PeerWait m_linkWait;
    // The accepted link that was given up after the bound: while it is Awaited, a link that comes up
    // is taken for it and released (Released), and neither its coming nor its going is announced.
    // Awaited ends with that link (up, failed or down), a new exchange of the client or
    // kLateLinkBoundMs; Released with that link's end.
    enum class GivenUp { None, Awaited, Released } m_givenUp = GivenUp::None;
    util::SeamTimer m_givenUpBound;
    bool m_fastReconnection = false;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
