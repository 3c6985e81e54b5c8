/*
 * Carries audio link requests and events between remote clients, local listeners and one SCO
 * connection with its audio stream. Client methods and timers run on the event loop; kit callbacks
 * arrive on the stack thread and hand changes of the link state to the loop through postToLoop.
 * Three waits shape the flow: the time an accepted link may take, the delays of a fast
 * reconnection after a refusal with reason 0, and the period in which a given-up link may still
 * come up. The stream and the connection exist once initialize has run.
 */
#include "phone/src/PhoneAudioService.h"

#include "debug/OSW_debug.h"

namespace {

// BEM_LINK_CONNECT_CNF | BEM_LINK_CONNECT_IND | BEM_LINK_DISCONNECT | BEM_REMOTE_FEATURES |
// BEM_REM_HOST_FEATURES.
constexpr uint32_t kLinkEventMask = 0x60068;
constexpr uint8_t kNoEsco = 0;
constexpr uint8_t kEv3 = 1;
constexpr uint8_t kEdrEsco = 3;
// A refused audio link: the audio path could not be made.
constexpr uint8_t kLimitedResources = 0x0D;
constexpr uint8_t kEscoType = 2;

// Bits count from the least significant bit of byte 0: bit 31 is byte 3, mask 0x80, and bit 45 is
// byte 5, mask 0x20. The caller must keep bit below 64.
bool featureBit(const uint8_t features[8], unsigned bit) {
    return (features[bit / 8] >> (bit % 8)) & 1u;
}

}  // namespace

PhoneAudioService::PhoneAudioService(tarn::armi::Acceptor& acceptor, asio::io_service& io)
    : PhoneAudioServiceBase(acceptor),
      util::EventEmitter("PhoneAudioService"),
      SingleInstance("PhoneAudioService"),
      m_io(io),
      m_reconnectTimer(io),
      m_linkWait(io),
      m_givenUpBound(io) {}

PhoneAudioService::~PhoneAudioService() {
    // Work already posted by postToLoop checks this token, so from here on it is skipped.
    m_alive.reset();
    m_reconnectTimer.cancel();
    m_givenUpBound.cancel();
    // A connection exists only after initialize registered the handler. Unregistering comes before
    // the connection is released, so that kit events no longer reach it.
    if (m_sco) {
        (void)ME_UnregisterGlobalHandler(&m_handler);
    }
    // The connection goes first: it never uses a released graph.
    m_sco.reset();
    if (m_audioStream) {
        m_audioStream->destroy();
    }
}

bool PhoneAudioService::initialize() {
    m_handler.callback = &PhoneAudioService::onGlobalHandlerStatic;
    OSW_ASSERT(BT_STATUS_SUCCESS == ME_RegisterGlobalHandler(&m_handler));
    OSW_ASSERT(BT_STATUS_SUCCESS == ME_SetEventMask(&m_handler, kLinkEventMask));
    // The connection takes a reference to the stream, so the stream is made first and has to
    // outlive it.
    m_audioStream = std::make_unique<ph::AudioStream>(0);
    m_sco = std::make_shared<bt::ScoConnection>(*m_audioStream, 0);
    m_sco->connect([this](bt::ScoConnection::ScoEvents event, bt::BtAddress& address, util::Status status,
                          uint8_t errCode,
                          uint8_t type) { onScoEvents(event, address, status, errCode, type); });
    return true;
}

// Moves work from the stack thread to the event loop, where the link state is kept. The weak token
// shows whether the service is gone; the check holds only if the service is destroyed on the loop
// thread too.
void PhoneAudioService::postToLoop(std::function<void()> work) {
    m_io.post([alive = std::weak_ptr<int>(m_alive), work = std::move(work)] {
        if (!alive.expired()) {
            work();
        }
    });
}

// ---- methods (event loop)

void PhoneAudioService::connectAudio(const bt::BtAddress& address, VoiceType type,
                                     Completion<BtStatus> done) {
    OSW_debugOut(1, "PhAudioServ::%s() Connect Request", __func__);
    if (m_audioStream) {
        m_audioStream->setRequestedSpeechType(type);
    }
    // The link this asks for is no late one of an earlier accept.
    forgetAwaitedLink();
    // After a refusal with reason 0 the old link must go first, so the request is delayed;
    // otherwise it goes to the local listeners at once. In both cases the answer 0 says the
    // request was taken, not that audio is up.
    if (m_fastReconnection) {
        waitForReconnection(address);
    } else {
        emitRequest(bt::AudioEvents::EventIdConnectionRequest, &address);
    }
    done(0, {});
}

void PhoneAudioService::disconnectAudio(const bt::BtAddress& address, Completion<BtStatus> done) {
    (void)address;
    OSW_debugOut(1, "PhAudioServ::%s() HU Audio Disconnect Req", __func__);
    emitRequest(bt::AudioEvents::EventIdDisconnectionRequest, nullptr);
    done(0, {});
}

void PhoneAudioService::acceptAudio(const bt::BtAddress& address, VoiceType type, Completion<> done) {
    OSW_debugOut(1, "PhAudioServ::%s() HU Audio Accept Req, req type = %s", __func__,
                 type == 2 ? "WBS" : "NBS");
    if (m_fastReconnection) {
        waitForReconnection(address);
    } else if (m_audioStream) {
        m_audioStream->setRequestedSpeechType(type);
        // The wait opens before the graph is set up, so a quick result finds it. DspSetupComplete
        // then accepts the phone's request, and Connected closes the wait.
        awaitLink(address);
        (void)m_audioStream->set();
    }
    done({});
}

void PhoneAudioService::rejectAudio(const bt::BtAddress& address, unsigned char reason, Completion<> done) {
    (void)address;
    OSW_debugOut(1, "PhAudioServ::%s() Reject Request", __func__);
    if (reason == 0) {
        OSW_debugOut(1, "PhAudioServ::%s() fast re-connection - w/o DSP..", __func__);
    }
    const util::Status status = m_sco ? m_sco->rejectAudio(reason) : util::Status::failed;
    // Without the kit taking the answer no link follows: nothing to wait for.
    m_fastReconnection = reason == 0 && (status == util::Status::success || status == util::Status::pending);
    // A refusal with reason 0 still expects a link, which onLinkUp then drops unseen by the
    // clients; other reasons end the wait of an earlier accept. Reason 0 with status pending
    // counts, reason 0 with status failed does not.
    if (m_fastReconnection) {
        awaitLink(address);
    } else {
        m_linkWait.leave();
    }
    done({});
}

void PhoneAudioService::confirmCodec(VoiceType type, Completion<> done) {
    (void)type;
    // The same event id runs both ways: to local listeners here, to the clients in
    // selectedCodecNotification.
    emitRequest(bt::AudioEvents::EventIdSelectedCodec, nullptr);
    done({});
}

void PhoneAudioService::fadeOut(bool enable, Completion<> done) {
    if (m_audioStream) {
        (void)m_audioStream->fadeOut(enable);
    }
    done({});
}

// Opens the wait for an expected link; onLinkUp, onLinkDown or a failure closes it, and giveUpLink
// runs when the time is over.
void PhoneAudioService::awaitLink(const bt::BtAddress& address) {
    forgetAwaitedLink();
    m_linkWait.enter(kLinkUpBoundMs, [this, address] { giveUpLink(address); });
}

// Ends a wait that ran out: the link is dropped and the failure handled now. Should the link still
// come up within kLateLinkBoundMs, GivenUp::Awaited makes onLinkUp release it; after that time a
// link is treated as a new one.
void PhoneAudioService::giveUpLink(const bt::BtAddress& address) {
    OSW_ERROR("accepted audio link not up after %u ms, given up", static_cast<unsigned>(kLinkUpBoundMs));
    if (m_sco) {
        (void)m_sco->disconnect();
    }
    m_linkWait.leave();
    m_givenUp = GivenUp::Awaited;
    m_givenUpBound.start(kLateLinkBoundMs, [this] { m_givenUp = GivenUp::None; });
    onLinkFailed(address, 0);
}

void PhoneAudioService::forgetAwaitedLink() {
    // Released is left alone: that link is already being dropped, and onLinkDown needs the state
    // to keep its end from the clients.
    if (m_givenUp == GivenUp::Awaited) {
        m_givenUp = GivenUp::None;
        m_givenUpBound.cancel();
    }
}

// Turns a connection request made during fast reconnection into a later one. The timer is shared
// with the delayed drop in onLinkUp, so that drop is cancelled and done at once; Wait::Request
// then keeps onLinkDown from cancelling the timer before it emits the request.
void PhoneAudioService::waitForReconnection(const bt::BtAddress& address) {
    OSW_debugOut(1, "PhAudioServ::%s() Reconnection in progress, wait", __func__);
    m_reconnectTimer.cancel();
    if (m_sco) {
        (void)m_sco->disconnect();
    }
    m_wait = Wait::Request;
    m_reconnectTimer.start(kReconnectRequestMs, [this, address] {
        m_wait = Wait::None;
        emitRequest(bt::AudioEvents::EventIdConnectionRequest, &address);
    });
}

// Reaches local listeners through the emitter, whereas broadcastLink goes to remote clients. A
// null address leaves the btaddr parcel out.
void PhoneAudioService::emitRequest(bt::AudioEvents::EventId id, const bt::BtAddress* address) {
    bt::AudioEvent event(id);
    if (address != nullptr) {
        event.getParcels().add<bt::BtAddress>("btaddr") = *address;
    }
    emit(event);
}

void PhoneAudioService::broadcastLink(bt::AudioEvents::EventId id, const bt::BtAddress& address, uint8_t type,
                                      uint8_t errCode) {
    bt::AudioEvent event(id);
    auto& parcels = event.getParcels();
    parcels.add<bt::BtAddress>("btaddr") = address;
    parcels.add<uint8_t>("type") = type;
    parcels.add<uint8_t>("errorCode") = errCode;
    broadcastEvent(event);
}

// ---- for the hands-free audio router (stack thread)

void PhoneAudioService::setSpeechType(const bt::BtAddress& address, VoiceType type) {
    if (m_sco && address == m_sco->getAddr()) {
        m_sco->setSpeechType(type);
    }
}

void PhoneAudioService::selectedCodecNotification(VoiceType type) {
    OSW_debugOut(1, "PhAudioServ::%s() Pass Selected Codec notification", __func__);
    postToLoop([this, type] {
        bt::AudioEvent event(bt::AudioEvents::EventIdSelectedCodec);
        event.getParcels().add<uint16_t>("codec") = static_cast<uint16_t>(type);
        broadcastEvent(event);
    });
}

// ---- kit events (stack thread)

void PhoneAudioService::onGlobalHandlerStatic(const BtEvent* event) {
    // The kit is given a plain function without an object, so the instance is looked up here.
    PhoneAudioService* self = find();
    if (self != nullptr && event != nullptr) {
        self->onGlobalHandler(*event);
    }
}

void PhoneAudioService::onGlobalHandler(const BtEvent& event) {
    switch (event.eType) {
        case BTEVENT_LINK_CONNECT_IND:
        case BTEVENT_LINK_CONNECT_CNF:
            OSW_debugOut(1, "PhAudioServ::%s() BTEVENT_LINK_CONNECT_IND, err=%d", __func__, event.errCode);
            if (event.errCode == 0 && event.p.remDev != nullptr && m_sco) {
                m_sco->bind(bt::BtAddress(event.p.remDev->bdAddr), true);
            }
            break;
        case BTEVENT_LINK_DISCONNECT:
            OSW_debugOut(1, "PhAudioServ::%s() BTEVENT_LINK_DISCONNECT, err=%d", __func__, event.errCode);
            if (event.p.remDev != nullptr && m_sco) {
                m_sco->bind(bt::BtAddress(event.p.remDev->bdAddr), false);
            }
            break;
        case BTEVENT_REMOTE_FEATURES: {
            OSW_debugOut(1, "PhAudioServ::%s() BTEVENT_REMOTE_FEATURES", __func__);
            // This points into the kit's event, so it is evaluated before posting and the loop
            // receives just the finished value.
            const uint8_t* features = event.p.remoteFeatures.features;
            uint8_t value = kNoEsco;
            if (featureBit(features, 31)) {
                OSW_debugOut(1, "PhAudioServ::%s() EV3 supported", __func__);
                value = kEv3;
            }
            // Checked last so that it wins: with bits 31 and 45 set, value goes from 1 to 3 and
            // clients get 3.
            if (featureBit(features, 45) || featureBit(features, 46)) {
                OSW_debugOut(1, "PhAudioServ::%s() EDR EV3 supported", __func__);
                value = kEdrEsco;
            }
            postToLoop([this, value] {
                bt::AudioEvent audio(bt::AudioEvents::EventIdRemFeatures);
                audio.getParcels().add<uint8_t>("rmfeatures") = value;
                broadcastEvent(audio);
            });
            break;
        }
        default:
            break;
    }
}

// Runs on the stack thread: calls on the connection are made here directly, while broadcasts and
// changes of the waits are posted to the loop.
void PhoneAudioService::onScoEvents(bt::ScoConnection::ScoEvents event, const bt::BtAddress& address,
                                    util::Status status, uint8_t errCode, uint8_t type) {
    const bool ok = status == util::Status::success;
    switch (event) {
        case bt::ScoConnection::AcceptReq:
            OSW_debugOut(1, "PhAudioServ::%s() Pass Accept Audio Req. to HUS ", __func__);
            if (ok) {
                postToLoop([this, address, type, errCode] {
                    broadcastLink(bt::AudioEvents::EventIdConnectionRequest, address, type, errCode);
                });
            }
            break;
        case bt::ScoConnection::Connected:
            if (ok) {
                OSW_debugOut(1, "PhAudioServ::%s() Connected", __func__);
                postToLoop([this, address, errCode, type] { onLinkUp(address, errCode, type); });
            } else {
                postToLoop([this, address, errCode] {
                    forgetAwaitedLink();  // the given-up link will not come any more
                    // leave() tells whether a wait was still open. If giveUpLink already closed it
                    // and handled the failure, this one stays silent.
                    if (m_linkWait.leave()) {
                        onLinkFailed(address, errCode);
                    }
                });
            }
            break;
        case bt::ScoConnection::Disconnected:
            postToLoop([this, address, errCode] { onLinkDown(address, errCode); });
            break;
        case bt::ScoConnection::DspSetupComplete:
            OSW_debugOut(1, "PhAudioServ::%s() audio::DSP finished", __func__);
            if (ok) {
                // The phone's request is accepted only now that the audio path exists. Pending is
                // no failure, since the Connected event brings the outcome.
                const util::Status accepted = m_sco->accept();
                if (accepted != util::Status::success && accepted != util::Status::pending) {
                    // The request is gone (the phone gave up or dropped): no link follows.
                    OSW_ERROR("audio link could not be accepted [%s]", util::toString(accepted));
                    postToLoop([this, address] {
                        if (m_linkWait.leave()) {
                            onLinkFailed(address, 0);
                        }
                    });
                }
            } else {
                // No audio path: the phone's request is refused and the client told it ended.
                OSW_ERROR("audio graph set-up failed, audio link refused");
                (void)m_sco->rejectAudio(kLimitedResources);
                postToLoop([this, address] {
                    m_linkWait.leave();
                    onLinkFailed(address, kLimitedResources);
                });
            }
            break;
        case bt::ScoConnection::DspStartComplete:
            if (!ok) {
                OSW_ERROR("audio graph start failed, audio link dropped");
                (void)m_sco->disconnect();
            }
            break;
        default:
            break;
    }
}

// ---- event loop parts of the link events

void PhoneAudioService::onLinkUp(const bt::BtAddress& address, uint8_t errCode, uint8_t type) {
    m_linkWait.leave();
    if (m_givenUp == GivenUp::Awaited) {
        OSW_debugOut(1, "PhAudioServ::%s() link up after it was given up - released", __func__);
        m_givenUp = GivenUp::Released;
        m_givenUpBound.cancel();
        if (m_sco) {
            (void)m_sco->disconnect();
        }
        return;
    }
    if (m_fastReconnection) {
        OSW_debugOut(1, "PhAudioServ::%s() start timer, because of reconnection", __func__);
        // A link refused with reason 0 is held for kReconnectDropMs and then dropped. A new client
        // request in that time takes over the same timer through waitForReconnection.
        m_wait = Wait::Drop;
        m_reconnectTimer.start(kReconnectDropMs, [this] {
            m_wait = Wait::None;
            OSW_debugOut(1, "PhAudioServ::%s() disconnect", "onLinkUp");
            if (m_sco) {
                (void)m_sco->disconnect();
            }
        });
        return;
    }
    broadcastLink(bt::AudioEvents::EventIdConnected, address, type, errCode);
}

void PhoneAudioService::onLinkDown(const bt::BtAddress& address, uint8_t errCode) {
    m_linkWait.leave();
    // The drop is moot once the link is down; a renewed request that this drop made still follows.
    if (m_wait == Wait::Drop) {
        m_reconnectTimer.cancel();
        m_wait = Wait::None;
    }
    OSW_debugOut(1, "PhAudioServ::%s() audio:Disconnected", __func__);
    // A refused link was never announced to the clients, and a given-up one was already dealt with
    // by onLinkFailed, so neither end is broadcast. The resets come after this test because it
    // reads both states.
    if (!m_fastReconnection && m_givenUp == GivenUp::None) {
        broadcastLink(bt::AudioEvents::EventIdDisconnected, address, kEscoType, errCode);
    }
    m_fastReconnection = false;
    m_givenUp = GivenUp::None;
    m_givenUpBound.cancel();
}

void PhoneAudioService::onLinkFailed(const bt::BtAddress& address, uint8_t errCode) {
    if (m_fastReconnection) {
        // The client refused this link: it hears nothing, and its next request takes the normal path.
        OSW_debugOut(1, "PhAudioServ::%s() fast re-connection ended, no link", __func__);
        m_fastReconnection = false;
        if (m_sco) {
            m_sco->endFastReconnect();
        }
        return;
    }
    OSW_debugOut(1, "PhAudioServ::%s() accepted audio link failed, err=%d", __func__, errCode);
    // An accepted link that never came is reported as disconnected, with error code 0 after a
    // timeout and 0x0D after a failed set-up.
    broadcastLink(bt::AudioEvents::EventIdDisconnected, address, kEscoType, errCode);
}

// ---- listener hooks

void PhoneAudioService::onConnected(tarn::armi::Transport& transport) {
    (void)transport;
    OSW_debugOut(1, "PhAudioServ::%s() !! client connected !!!", __func__);
}

// A failed client connection changes nothing in the link state, so an audio link or an open wait
// goes on.
void PhoneAudioService::onConnectionError(tarn::armi::Transport& transport, const tarn::armi::ErrorCode& ec) {
    (void)transport;
    OSW_debugOut(1, "PhAudioServ::%s() connection error: %s", __func__, ec.message().c_str());
}

void PhoneAudioService::onAcceptError(const tarn::armi::ErrorCode& ec) {
    OSW_debugOut(1, "PhAudioServ::%s() armi accept error: %s", __func__, ec.message().c_str());
}
