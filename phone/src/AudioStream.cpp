/*
 * Builds, starts and tears down a voice graph on the Bluetooth DSP, between the PCM port and a SCO
 * link. Speech goes from the PCM source through the send operator to the SCO sink, and from the
 * SCO source through the receive operator to the PCM sink, with a resampler in each direction when
 * the two voice types differ. Public calls send the first request of a sequence; each completion
 * event then moves m_state on and sends the next one. initialize() has to come first, then set()
 * or start(). One lock per stream guards this state, and the owner's callbacks are queued until it
 * is released.
 */
#include "phone/src/AudioStream.h"

#include <algorithm>

#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"

namespace ph {
namespace {

// Most states name the request whose completion event is awaited. The numbers matter in two ways:
// state() and the log show them, and doStart() takes the range from CreateScoSource to StartOp as
// its own. Elsewhere they do not follow the order of the steps: a tear-down with resamplers goes
// 27, 30, 31, 28, 29, 32.
enum State {
    Idle = 0,
    CreatePcmSource = 3,
    CreatePcmSink = 4,
    Initialized = 5,
    ConfReinit = 6,
    ConfigPcmSource = 7,
    ConfigPcmSink = 8,
    CreateOpSrc = 9,
    CreateOpSink = 10,
    SetResampler = 11,
    SetUp = 14,
    CreateScoSource = 15,
    CreateScoSink = 16,
    ConnectPcmSrcOp = 17,
    ConnectPcmSrcResOp = 18,
    ConnectResOpPcmSink = 19,
    ConnectOpPcmSink = 20,
    ConnectResSrcOpSink = 21,
    ConnectOpSrcResSink = 22,
    ConnectOpScoSink = 23,
    ConnectScoSrcOp = 24,
    StartOp = 25,
    Started = 26,
    StopOp = 27,
    DiscOpRecv = 28,
    Destroy = 29,
    DiscResRecv = 30,
    DiscResSend = 31,
    DestroyDone = 32,
};

// What one event did to the resampler set-up; Running means that a further completion event is
// needed.
enum ResamplerResult { Finished = 0, Failed = 1, Running = 2 };

// Returned by checkOpsCap() when the send and receive operators do not form a pair of one voice
// type.
constexpr int kNoType = 255;

const char* lower(BtDspInterface::VoiceType type) {
    return type == BtDspInterface::WBS ? "wbs" : "nbs";
}

// Sample rate in Hz; a type other than WBS counts as narrow band.
uint32_t rateOf(BtDspInterface::VoiceType type) {
    return type == BtDspInterface::WBS ? 16000 : 8000;
}

util::Status statusOf(BtStatus s) {
    return bt::toStatus(s);
}

}  // namespace

std::mutex AudioStream::m_instancesMutex;
// The CSR callback brings only a context, so this list is what leads from the context back to its
// stream. m_instancesMutex guards it and is taken before a stream's own lock.
std::vector<AudioStream*> AudioStream::m_instances;

// Holds the stream's lock for one entry point; the owner's callbacks queued meanwhile run after
// the lock is released, so the owner may call back into the stream or take its own locks.
struct AudioStream::Step {
    explicit Step(AudioStream& s) : self(s), lock(s.m_mutex) {}
    ~Step() {
        // Queue and callback are taken into locals while the lock is still held, because after the
        // unlock another thread may queue new entries or replace the callback through connect().
        auto pending = std::move(self.m_pendingCallbacks);
        // A moved-from vector has no specified content, so it is emptied explicitly before the
        // next entry point uses it.
        self.m_pendingCallbacks.clear();
        Callback callback = self.m_callback;
        lock.unlock();
        for (const auto& p : pending) {
            // Without a connected callback the queued events are dropped, not kept for a later
            // connect().
            if (callback) {
                callback(p.first, p.second);
            }
        }
    }
    AudioStream& self;
    std::unique_lock<std::recursive_mutex> lock;
};

// Only the two low bits of the channel count, so 5 becomes channel 1. The cast is there because
// the & yields an int.
AudioStream::AudioStream(uint16_t pcmChannel) : m_pcmChannel(static_cast<uint16_t>(pcmChannel & 3)) {
    std::lock_guard<std::mutex> lock(m_instancesMutex);
    m_instances.push_back(this);
}

AudioStream::~AudioStream() {
    // Waits for an event being delivered on another thread, since csrCallbackStatic() holds the
    // same mutex until the stream has finished with it.
    std::lock_guard<std::mutex> lock(m_instancesMutex);
    m_instances.erase(std::remove(m_instances.begin(), m_instances.end(), this), m_instances.end());
}

int AudioStream::state() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_state;
}

bool AudioStream::started() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_started;
}

// Only queues the event; the Step of the current entry point delivers it after unlocking. Call
// this with a Step in place, or the entry waits until the next one ends.
void AudioStream::callBack(Events event, util::Status status) {
    m_pendingCallbacks.emplace_back(event, status);
}

void AudioStream::csrCallbackStatic(CsrContext* ctx, const CsrEvent* event) {
    std::lock_guard<std::mutex> lock(m_instancesMutex);
    // The null check keeps an event without a context from matching a stream that has not been
    // initialized or was destroyed.
    auto it = std::find_if(m_instances.begin(), m_instances.end(),
                           [ctx](const AudioStream* s) { return s->m_ctx != nullptr && s->m_ctx == ctx; });
    if (it != m_instances.end() && event != nullptr) {
        (*it)->csrCallback(ctx, *event);
    }
}

void AudioStream::csrCallback(CsrContext* ctx, const CsrEvent& event) {
    Step step(*this);
    OSW_debugOut(1, "BlueCoreDSP::%s() event %d, status %d, state %d", __func__, event.type, event.status,
                 m_state);
    (void)ctx;
    // The four handlers see the same event in turn, each with the state its predecessor left. An
    // event that finishes the set-up may thus reach doStart() with the state already at
    // CreateScoSource; it is ignored there because its type is not the one that state waits for.
    doInitialize(event);
    doSet(event);
    doStart(event);
    doStop(event);
}

// ---- initialization

bool AudioStream::initialize() {
    Step step(*this);
    // The context comes first because the endpoints, operators and resamplers below are all
    // constructed with it.
    m_ctx = CSR_Init(&AudioStream::csrCallbackStatic, 2);
    if (m_ctx == nullptr) {
        OSW_ERROR("no CSR context");
        return false;
    }
    m_pcmSource = std::make_shared<Source>(m_ctx, Endpoint::PCM);
    m_opSend = std::make_shared<Operator>(m_ctx);
    m_opResSend = std::make_shared<Resampler>(m_ctx);
    m_scoSink = std::make_shared<Endpoint>(m_ctx, Endpoint::SCO);
    m_scoSource = std::make_shared<Source>(m_ctx, Endpoint::SCO);
    m_opRecv = std::make_shared<Operator>(m_ctx);
    m_opResRecv = std::make_shared<Resampler>(m_ctx);
    m_pcmSink = std::make_shared<Endpoint>(m_ctx, Endpoint::PCM);
    OSW_debugOut(1, "BlueCoreDSP::%s() Initialization", __func__);
    m_state = Idle;
    BtStatus s = m_pcmSource->create(1, m_pcmChannel);
    // Pending means that the source arrives with a later event. Setting the state after the
    // request is fine, as an event on another thread has to wait for the lock held here.
    if (s == BT_STATUS_PENDING) {
        m_state = CreatePcmSource;
    }
    return s == BT_STATUS_PENDING || s == BT_STATUS_SUCCESS;
}

bool AudioStream::doInitialize(const CsrEvent& event) {
    // The PCM source and sink are fetched one after the other on the same channel; the sink is
    // asked for only after the source has arrived, and its arrival makes the state Initialized.
    if (m_state == CreatePcmSource && event.type == CSR_EVENT_GET_SOURCE_COMPLETE && event.status == 0) {
        OSW_debugOut(1, "BlueCoreDSP::%s() State::CreatePcmSource", __func__);
        m_pcmSource->notify(m_ctx, event);
        if (m_pcmSink->create(1, m_pcmChannel) == BT_STATUS_PENDING) {
            m_state = CreatePcmSink;
        }
        return true;
    }
    if (m_state == CreatePcmSink && event.type == CSR_EVENT_GET_SINK_COMPLETE && event.status == 0) {
        OSW_debugOut(1, "BlueCoreDSP::%s() State::CreatePcmSink", __func__);
        m_pcmSink->notify(m_ctx, event);
        m_state = Initialized;
        return true;
    }
    if ((m_state == CreatePcmSource || m_state == CreatePcmSink) && event.status != 0) {
        OSW_ERROR("PCM endpoint not got [%d]", event.status);
    }
    return false;
}

// Stores the type of the link side without touching the DSP; it selects the operators when the
// next set-up creates them.
void AudioStream::setNegotiatedSpeechType(VoiceType type) {
    Step step(*this);
    m_negotiatedType = type;
    OSW_debugOut(1, "BlueCoreDSP::%s() %s type set", __func__, toString(type));
}

// Stores the type of the PCM side, which sets the PCM sample rate and, compared with the
// negotiated type, decides about resamplers.
void AudioStream::setRequestedSpeechType(VoiceType type) {
    Step step(*this);
    m_requestedType = type;
    OSW_debugOut(1, "BlueCoreDSP::%s() %s requested type set", __func__, toString(type));
}

void AudioStream::connect(Callback callback) {
    Step step(*this);
    m_callback = std::move(callback);
}

util::Status AudioStream::destroy() {
    // The instance list first, as the event path takes it: no event runs while the context goes.
    std::lock_guard<std::mutex> lock(m_instancesMutex);
    Step step(*this);
    if (m_ctx != nullptr) {
        CSR_Deinit(m_ctx);
        // With the context cleared, a second destroy() does nothing and csrCallbackStatic() no
        // longer finds this stream.
        m_ctx = nullptr;
    }
    return util::Status::success;
}

// ---- set-up

bool AudioStream::opsExist() const {
    return m_opSend && m_opRecv && m_opSend->id() != 0 && m_opRecv->id() != 0;
}

// Tells for which voice type the present operators were made. It dereferences both, so callers ask
// opsExist() first.
int AudioStream::checkOpsCap() const {
    const auto send = m_opSend->capability(), recv = m_opRecv->capability();
    if (send == Operator::MSBC_SEND && recv == Operator::MSBC_RECV) {
        return WBS;
    }
    if (send == Operator::CVSD_SEND && recv == Operator::CVSD_RECV) {
        return NBS;
    }
    return kNoType;
}

util::Status AudioStream::set(VoiceType type) {
    Step step(*this);
    m_negotiatedType = type;
    // No start is to follow this set-up, so its outcome goes to the owner as setup_complete and
    // not as start_complete.
    m_startPending = false;
    OSW_debugOut(1, "BlueCoreDSP::%s() Set Start Initialization (%s)", __func__, toString(type));
    return statusOf(beginSet());
}

// Sets up with the negotiated and requested types stored earlier, where the other overload
// replaces the negotiated one.
util::Status AudioStream::set() {
    Step step(*this);
    m_startPending = false;
    OSW_debugOut(1, "BlueCoreDSP::%s() Set Start Initialization (%s)", __func__, toString(m_requestedType));
    return statusOf(beginSet());
}

// The PCM side runs at the rate of the requested type, whatever the link uses. With WBS requested
// on an NBS link it gets 16000 Hz while the operators are the narrow-band ones, and resamplers
// bridge the difference.
BtStatus AudioStream::configurePcm(Endpoint& endpoint) {
    return endpoint.configure(Endpoint::SAMPLE_RATE, rateOf(m_requestedType));
}

// Chooses between three ways: operators of the right type are kept and the set-up is done at once,
// operators of another type are stopped and replaced by way of ConfReinit, and without operators
// the work begins with the PCM configuration. The last two continue in doSet().
BtStatus AudioStream::beginSet() {
    OSW_debugOut(1, "BlueCoreDSP::%s() Set Initialization, neg type: %s, req type: %s", __func__,
                 lower(m_negotiatedType), lower(m_requestedType));
    if (!m_pcmSource) {
        OSW_ERROR("stream not initialized");
        callBack(setup_complete, util::Status::failed);
        return BT_STATUS_FAILED;
    }
    if (opsExist()) {
        OSW_debugOut(1, "BlueCoreDSP::%s() OP's Set ", __func__);
        if (checkOpsCap() != m_negotiatedType) {
            m_state = ConfReinit;
            return stopRequest();
        }
        OSW_debugOut(1, "BlueCoreDSP::%s() The Same capability ", __func__);
        m_state = SetUp;
        if (m_startPending) {
            m_startPending = false;
            return beginStart();
        }
        callBack(setup_complete, util::Status::success);
        return BT_STATUS_SUCCESS;
    }
    m_state = ConfigPcmSource;
    return configurePcm(*m_pcmSource);
}

// A set-up that start() asked for runs on into beginStart() without a setup_complete; otherwise
// the owner is told that the set-up succeeded.
void AudioStream::setUpFinished() {
    m_state = SetUp;
    if (m_startPending) {
        OSW_debugOut(1, "BlueCoreDSP::%s() Start DSP", __func__);
        m_startPending = false;
        beginStart();
    } else {
        callBack(setup_complete, util::Status::success);
    }
}

// A failed step ends the set-up with the failure, a pending start included.
void AudioStream::setUpFailed() {
    m_state = SetUp;
    if (m_startPending) {
        m_startPending = false;
        callBack(start_complete, util::Status::failed);
    } else {
        callBack(setup_complete, util::Status::failed);
    }
}

// Advances the set-up by one step per completion event: the event goes to the object that asked
// for it, then the next request is sent and the state moves on. The order is PCM source, PCM sink,
// send operator, receive operator and, if the types differ, the resamplers. In the PCM and
// operator states, unrelated event types are passed over so that they cannot count as an answer.
void AudioStream::doSet(const CsrEvent& event) {
    const bool failed = event.status != 0;
    switch (m_state) {
        case ConfReinit:
            OSW_debugOut(1, "BlueCoreDSP::%s() ConfReinit", __func__);
            // Replacing operators takes two events: the first, stop complete, sends the destroy
            // request and gives false; the second, destroy complete, gives true and lets the
            // normal set-up begin.
            if (destroyOps(event)) {
                m_state = ConfigPcmSource;
                configurePcm(*m_pcmSource);
            }
            break;
        case ConfigPcmSource:
            if (event.type != CSR_EVENT_STREAM_CONFIG_COMPLETE) {
                break;
            }
            OSW_debugOut(1, "BlueCoreDSP::%s() ConfigPcmSource", __func__);
            if (failed) {
                OSW_ERROR("PCM src. configuration error");
                setUpFailed();
                break;
            }
            m_pcmSource->notify(m_ctx, event);
            configurePcm(*m_pcmSink);
            m_state = ConfigPcmSink;
            break;
        case ConfigPcmSink:
            if (event.type != CSR_EVENT_STREAM_CONFIG_COMPLETE) {
                break;
            }
            OSW_debugOut(1, "BlueCoreDSP::%s() ConfigPcmSink", __func__);
            if (failed) {
                OSW_ERROR("PCM snk. configuration error");
                setUpFailed();
                break;
            }
            m_pcmSink->notify(m_ctx, event);
            m_opSend->create(m_negotiatedType == WBS ? Operator::MSBC_SEND : Operator::CVSD_SEND);
            m_state = CreateOpSrc;
            break;
        case CreateOpSrc:
            // This request comes while the operator is still being created, so the operator
            // handles it and the state stays until the creation completes.
            if (event.type == CSR_EVENT_HQ_REQUEST) {
                m_opSend->notify(m_ctx, event);
                break;
            }
            if (event.type != CSR_EVENT_CREATE_OP_CAP_COMPLETE) {
                break;
            }
            OSW_debugOut(1, "BlueCoreDSP::%s() CreateOpSrc", __func__);
            if (failed) {
                OSW_ERROR("Create OP snd error");
                setUpFailed();
                break;
            }
            m_opSend->notify(m_ctx, event);
            m_opRecv->create(m_negotiatedType == WBS ? Operator::MSBC_RECV : Operator::CVSD_RECV);
            m_state = CreateOpSink;
            break;
        case CreateOpSink:
            if (event.type == CSR_EVENT_HQ_REQUEST) {
                m_opRecv->notify(m_ctx, event);
                break;
            }
            if (event.type != CSR_EVENT_CREATE_OP_CAP_COMPLETE) {
                break;
            }
            OSW_debugOut(1, "BlueCoreDSP::%s() CreateOpSink", __func__);
            if (failed) {
                OSW_ERROR("Create OP snk error");
                setUpFailed();
                break;
            }
            m_opRecv->notify(m_ctx, event);
            OSW_debugOut(1, "BlueCoreDSP::%s() Requested: [%s]", __func__, toString(m_requestedType));
            OSW_debugOut(1, "BlueCoreDSP::%s() Set: [%s]", __func__, toString(m_negotiatedType));
            // The operators follow the link's type and the PCM side the requested one; only when
            // they disagree does the set-up go on to create resamplers.
            if (typesDiffer()) {
                OSW_debugOut(1, "BlueCoreDSP::%s() %s", __func__,
                             m_negotiatedType == NBS ? "convert to WBS" : "convert to NBS");
                m_state = SetResampler;
                beginResampler();
            } else {
                setUpFinished();
            }
            break;
        case SetResampler: {
            OSW_debugOut(1, "BlueCoreDSP::%s() Resampler", __func__);
            // Running needs no action here: the state stays SetResampler, and m_resamplerStep
            // remembers the position for the next event.
            const int r = doSetResampler(event);
            if (r == Finished) {
                setUpFinished();
            } else if (r == Failed) {
                setUpFailed();
            }
            break;
        }
        default:
            break;
    }
}

BtStatus AudioStream::beginResampler() {
    OSW_debugOut(1, "BlueCoreDSP::%s() doSetResampler", __func__);
    // Back to the first step, so that a set-up after an abandoned one does not resume in the
    // middle.
    m_resamplerStep = 0;
    return m_opResSend->create();
}

// Handles one event of a sequence within SetResampler: create the send resampler, create the
// receive one, set the rate of the send one, set the rate of the receive one. m_resamplerStep
// tells which of these answers is due, and the last one gives Finished.
int AudioStream::doSetResampler(const CsrEvent& event) {
    const bool narrowLink = m_negotiatedType == NBS && m_requestedType == WBS;
    switch (m_resamplerStep) {
        case 0:
            OSW_debugOut(1, "BlueCoreDSP::%s() CreateOpResSrc", __func__);
            m_opResSend->notify(m_ctx, event);
            if (event.type != CSR_EVENT_CREATE_OP_CAP_COMPLETE) {
                return Failed;
            }
            if (event.status != 0) {
                OSW_ERROR("Create Res src. failed.");
                return Failed;
            }
            m_opResRecv->create();
            m_resamplerStep = 1;
            return Running;
        case 1:
            OSW_debugOut(1, "BlueCoreDSP::%s() CreateOpResSink", __func__);
            if (event.type != CSR_EVENT_CREATE_OP_CAP_COMPLETE) {
                return Failed;
            }
            m_opResRecv->notify(m_ctx, event);
            if (event.status != 0) {
                OSW_ERROR("Create Res snk. failed.");
                return Failed;
            }
            // The send direction converts from the PCM rate to the link's. For WBS requested on an
            // NBS link that is 16K to 8K here, and 8K to 16K for the receive resampler in the next
            // step.
            m_opResSend->setConversionRate(narrowLink ? Resampler::RATE_16K_TO_8K
                                                      : Resampler::RATE_8K_TO_16K);
            m_resamplerStep = 2;
            return Running;
        case 2:
            OSW_debugOut(1, "BlueCoreDSP::%s() SendMessageSrc: %d", __func__, event.type);
            if (event.type != CSR_EVENT_COMMAND_COMPLETE) {
                return Failed;
            }
            if (event.status != 0) {
                OSW_ERROR("Message Res snd. failed.");
                return Failed;
            }
            m_opResRecv->setConversionRate(narrowLink ? Resampler::RATE_8K_TO_16K
                                                      : Resampler::RATE_16K_TO_8K);
            m_resamplerStep = 3;
            return Running;
        default:
            OSW_debugOut(1, "BlueCoreDSP::%s() SendMessageSink", __func__);
            if (event.status != 0) {
                OSW_ERROR("Message Res snd. failed.");
                return Failed;
            }
            OSW_debugOut(1, "BlueCoreDSP::%s() Resampler configuration successfully finished", __func__);
            return Finished;
    }
}

// ---- start

util::Status AudioStream::start(uint16_t scoHandle, VoiceType type) {
    Step step(*this);
    m_scoHandle = scoHandle;
    OSW_debugOut(1, "BlueCoreDSP::%s() Requested %s, set %s", __func__, toString(type),
                 toString(m_negotiatedType));
    if (opsExist()) {
        OSW_debugOut(1, "BlueCoreDSP::%s() OP's Set ", __func__);
        if (checkOpsCap() == type) {
            m_startPending = false;
            return statusOf(beginStart());
        }
    }
    // The graph is built for the link's own type.
    m_negotiatedType = type;
    // Tells setUpFinished() to go on with the start, and setUpFailed() to report the failure as
    // start_complete.
    m_startPending = true;
    return statusOf(beginSet());
}

BtStatus AudioStream::beginStart() {
    OSW_debugOut(1, "BlueCoreDSP::%s() Start", __func__);
    m_state = CreateScoSource;
    return m_scoSource->create(m_scoHandle, 0);
}

void AudioStream::doStart(const CsrEvent& event) {
    // Relies on the numeric order of State: a new start step needs a value inside this range as
    // well as a row in the table below.
    if (m_state < CreateScoSource || m_state > StartOp) {
        return;
    }
    // Pairs each start state with the one event type that answers its request. Other types are
    // ignored before the status is looked at, so a failed event of another kind does not end the
    // start.
    static const struct {
        int state;
        uint8_t event;
        const char* label;
    } kWaits[] = {{CreateScoSource, CSR_EVENT_GET_SOURCE_COMPLETE, "CreateScoSource"},
                  {CreateScoSink, CSR_EVENT_GET_SINK_COMPLETE, "CreateScoSink"},
                  {ConnectPcmSrcOp, CSR_EVENT_STREAM_CONNECT_COMPLETE, "ConnectPcmSrcOp"},
                  {ConnectPcmSrcResOp, CSR_EVENT_STREAM_CONNECT_COMPLETE, "ConnectPcmSrcResOp"},
                  {ConnectResOpPcmSink, CSR_EVENT_STREAM_CONNECT_COMPLETE, "ConnectResOpPcmSink"},
                  {ConnectOpPcmSink, CSR_EVENT_STREAM_CONNECT_COMPLETE, "ConnectOpPcmSink"},
                  {ConnectResSrcOpSink, CSR_EVENT_STREAM_CONNECT_COMPLETE, "ConnectResSrcOpSink"},
                  {ConnectOpSrcResSink, CSR_EVENT_STREAM_CONNECT_COMPLETE, "ConnectOpSrcResSink"},
                  {ConnectOpScoSink, CSR_EVENT_STREAM_CONNECT_COMPLETE, "ConnectOpScoSink"},
                  {ConnectScoSrcOp, CSR_EVENT_STREAM_CONNECT_COMPLETE, "ConnectScoSrcOp"},
                  {StartOp, CSR_EVENT_START_OP_COMPLETE, "StartOp"}};
    const auto* wait = std::find_if(std::begin(kWaits), std::end(kWaits),
                                    [this](const auto& w) { return w.state == m_state; });
    if (wait == std::end(kWaits) || event.type != wait->event) {
        return;
    }
    OSW_debugOut(1, "BlueCoreDSP::%s() %s", __func__, wait->label);
    if (event.status != 0) {
        // A graph that cannot start carries no audio: the owner hears of it.
        OSW_ERROR("graph start failed in %s [%d]", wait->label, event.status);
        m_state = SetUp;
        callBack(start_complete, util::Status::failed);
        return;
    }
    switch (m_state) {
        case CreateScoSource:
            m_scoSource->notify(m_ctx, event);
            m_scoSink->create(m_scoHandle, 0);
            m_state = CreateScoSink;
            break;
        case CreateScoSink:
            m_scoSink->notify(m_ctx, event);
            // The routes part here. Without resamplers the states run 17, 20, 23; with them 18,
            // 19, 21, 22, 23. Both meet again at ConnectOpScoSink.
            if (!typesDiffer()) {
                OSW_debugOut(1, "BlueCoreDSP::%s() WBS, Connect Oparators", __func__);
                m_pcmSource->connect(m_opSend->sink());
                m_state = ConnectPcmSrcOp;
            } else {
                OSW_debugOut(1, "BlueCoreDSP::%s() NBS, Connect Resampler", __func__);
                m_pcmSource->connect(m_opResSend->sink());
                m_state = ConnectPcmSrcResOp;
            }
            break;
        case ConnectPcmSrcOp:
            m_pcmSource->notify(m_ctx, event);
            // The graph is not connected along the signal path: the receive operator's output is
            // joined to the PCM sink before its input gets the SCO source. Each completion goes to
            // the object whose connect() was called in the step before.
            m_opRecv->connect(*m_pcmSink);
            m_state = ConnectOpPcmSink;
            break;
        case ConnectPcmSrcResOp:
            m_pcmSource->notify(m_ctx, event);
            m_opResRecv->connect(*m_pcmSink);
            m_state = ConnectResOpPcmSink;
            break;
        case ConnectResOpPcmSink:
            m_opResRecv->notify(m_ctx, event);
            m_opResSend->connect(m_opSend->sink());
            m_state = ConnectResSrcOpSink;
            break;
        case ConnectOpPcmSink:
            m_opRecv->notify(m_ctx, event);
            m_opSend->connect(*m_scoSink);
            m_state = ConnectOpScoSink;
            break;
        case ConnectResSrcOpSink:
            m_opResSend->notify(m_ctx, event);
            m_opRecv->connect(m_opResRecv->sink());
            m_state = ConnectOpSrcResSink;
            break;
        case ConnectOpSrcResSink:
            m_opRecv->notify(m_ctx, event);
            m_opSend->connect(*m_scoSink);
            m_state = ConnectOpScoSink;
            break;
        case ConnectOpScoSink:
            m_opSend->notify(m_ctx, event);
            m_scoSource->connect(m_opRecv->sink());
            m_state = ConnectScoSrcOp;
            break;
        case ConnectScoSrcOp:
            m_scoSource->notify(m_ctx, event);
            // Operators start only after the last connection is complete. If fade-out is enabled
            // nothing is sent, and the state waits in StartOp until fadeOut(false) sends the
            // request.
            startOps();
            m_state = StartOp;
            break;
        case StartOp:
            OSW_debugOut(1, "BlueCoreDSP::%s() CSR_EVENT_START_OP_COMPLETE", __func__);
            OSW_debugOut(1, "BlueCoreDSP::%s() Started", __func__);
            m_started = true;
            m_state = Started;
            break;
        default:
            break;
    }
}

BtStatus AudioStream::startOps() {
    if (m_silent) {
        OSW_debugOut(1, "BlueCoreDSP::%s() SILENT active operator not started", __func__);
        return BT_STATUS_FAILED;
    }
    // Active resamplers go into the same request as the voice operators, so a single completion
    // event covers the whole graph.
    if (m_opResSend->isActive()) {
        const uint16_t ids[4] = {m_opSend->id(), m_opRecv->id(), m_opResSend->id(), m_opResRecv->id()};
        return CSR_SendStartOperatorsEx(m_ctx, ids, 4);
    }
    const uint16_t ids[2] = {m_opSend->id(), m_opRecv->id()};
    return CSR_SendStartOperatorsEx(m_ctx, ids, 2);
}

// ---- stop and tear-down

BtStatus AudioStream::stopRequest() {
    BtStatus s;
    if (!m_opResSend->isActive() && !m_opResRecv->isActive()) {
        s = CSR_SendStopOperators(m_ctx, m_opSend->id(), m_opRecv->id());
        OSW_debugOut(1, "BlueCoreDSP::%s() resampler not used", __func__);
        m_resamplersInUse = false;
    } else {
        const uint16_t ids[4] = {m_opSend->id(), m_opRecv->id(), m_opResSend->id(), m_opResRecv->id()};
        OSW_debugOut(1, "BlueCoreDSP::%s() Active Operators: %04x %04x %04x %04x", __func__, ids[0], ids[1],
                     ids[2], ids[3]);
        s = CSR_SendStopOperatorsEx(m_ctx, ids, 4);
        m_resamplersInUse = true;
    }
    return s;
}

util::Status AudioStream::stop() {
    Step step(*this);
    // The operators are made in initialize(); before that there is nothing to stop.
    if (!m_opSend) {
        return util::Status::failed;
    }
    BtStatus s = stopRequest();
    m_state = StopOp;
    return statusOf(s);
}

void AudioStream::notifyOps(const CsrEvent& event) {
    m_opSend->notify(m_ctx, event);
    m_opRecv->notify(m_ctx, event);
    if (m_resamplersInUse) {
        m_opResSend->notify(m_ctx, event);
        m_opResRecv->notify(m_ctx, event);
    }
}

// Takes the graph apart after stop(): once the operators have stopped, streams are disconnected
// one per event, and the operators are destroyed after the last of these. Without resamplers the
// DiscResRecv and DiscResSend steps are left out.
void AudioStream::doStop(const CsrEvent& event) {
    // The log calls in this lambda spell out "doStop" because __func__ would give the name of the
    // lambda's call operator.
    auto destroy = [this] {
        if (m_resamplersInUse) {
            const uint16_t ids[4] = {m_opSend->id(), m_opRecv->id(), m_opResSend->id(), m_opResRecv->id()};
            OSW_debugOut(1, "BlueCoreDSP::%s() Active Operators: %04x %04x %04x %04x", "doStop", ids[0],
                         ids[1], ids[2], ids[3]);
            OSW_debugOut(1, "BlueCoreDSP::%s() Destroy Resampler & ops", "doStop");
            CSR_SendDestroyOperatorsEx(m_ctx, ids, 4);
        } else {
            OSW_debugOut(1, "BlueCoreDSP::%s() Destroy ops", "doStop");
            CSR_SendDestroyOperators(m_ctx, m_opSend->id(), m_opRecv->id());
        }
    };
    if (m_state == StopOp && event.type == CSR_EVENT_STOP_OP_COMPLETE) {
        OSW_debugOut(1, "BlueCoreDSP::%s() CSR_EVENT_STOP_OP_COMPLETE[%d]", __func__, event.status);
        m_started = false;
        m_pcmSource->disconnect();
        m_state = m_resamplersInUse ? DiscResRecv : DiscOpRecv;
        return;
    }
    if (event.type == CSR_EVENT_STREAM_DISC_COMPLETE &&
        (m_state == DiscResRecv || m_state == DiscResSend || m_state == DiscOpRecv || m_state == Destroy)) {
        OSW_debugOut(1, "BlueCoreDSP::%s() CSR_EVENT_STREAM_DISC_COMPLETE[%d]", __func__, event.status);
        switch (m_state) {
            // A state's event answers the disconnect sent before that state was entered. In
            // DiscResRecv it therefore belongs to the PCM source, and only afterwards is the
            // receive resampler disconnected.
            case DiscResRecv:
                m_pcmSource->notify(m_ctx, event);
                m_opResRecv->disconnect();
                m_state = DiscResSend;
                break;
            case DiscResSend:
                m_opResRecv->notify(m_ctx, event);
                m_opResSend->disconnect();
                m_state = DiscOpRecv;
                break;
            case DiscOpRecv:
                // DiscOpRecv is reached by two routes, so the object that waits for this answer is
                // the send resampler on the long one and the PCM source on the short one.
                if (m_resamplersInUse) {
                    m_opResSend->notify(m_ctx, event);
                } else {
                    m_pcmSource->notify(m_ctx, event);
                }
                m_opRecv->disconnect();
                m_state = Destroy;
                break;
            default:
                m_opRecv->notify(m_ctx, event);
                destroy();
                m_state = DestroyDone;
                break;
        }
        return;
    }
    if (m_state == DestroyDone && event.type == CSR_EVENT_DESTROY_OP_COMPLETE) {
        if (event.status == 0) {
            OSW_debugOut(1, "BlueCoreDSP::%s() Stop finished", __func__);
            m_state = Idle;
        } else {
            OSW_debugOut(1, "BlueCoreDSP::%s() STOP FAILED", __func__);
        }
        notifyOps(event);
    }
}

// Used while operators are being replaced, not for stop(). True only with the event that completes
// the destruction, after the operators have been notified of it.
bool AudioStream::destroyOps(const CsrEvent& event) {
    if (event.type == CSR_EVENT_STOP_OP_COMPLETE) {
        if (m_resamplersInUse) {
            const uint16_t ids[4] = {m_opSend->id(), m_opRecv->id(), m_opResSend->id(), m_opResRecv->id()};
            OSW_debugOut(1, "BlueCoreDSP::%s() Destroy Resampler & ops", __func__);
            CSR_SendDestroyOperatorsEx(m_ctx, ids, 4);
        } else {
            OSW_debugOut(1, "BlueCoreDSP::%s() Destroy ops", __func__);
            CSR_SendDestroyOperators(m_ctx, m_opSend->id(), m_opRecv->id());
        }
        return false;
    }
    if (event.type == CSR_EVENT_DESTROY_OP_COMPLETE) {
        OSW_debugOut(1, "BlueCoreDSP::%s() Destroy complete", __func__);
        notifyOps(event);
        return true;
    }
    return false;
}

// ---- fade-out

util::Status AudioStream::fadeOut(bool enable) {
    Step step(*this);
    OSW_debugOut(1, "BlueCoreDSP::%s() %s FADE OUT", __func__, enable ? "Enable" : "Disable");
    // Kept even when the call returns failed, so a fade-out enabled before the graph runs still
    // holds back the operators in startOps().
    m_silent = enable;
    if (!m_opRecv) {
        return util::Status::failed;
    }
    if (m_started) {
        return statusOf(m_opRecv->fadeOut(enable));
    }
    // Makes up for a start that was held back: m_silent is already false here, so startOps() sends
    // its request, and the completion event takes the state from StartOp to Started.
    if (!enable && m_opRecv->id() != 0) {
        return statusOf(startOps());
    }
    return util::Status::failed;
}

}  // namespace ph
