// The call-audio graph inside the CSR controller's DSP: PCM interface to the SCO link through an
// encoder, and back through a decoder, with a resampler on each path when the PCM side runs at
// another rate than the link. Every step is a CSR request answered by an event; the stream
// advances one step per event. Entry points (event loop and stack thread) and the event handler
// run one at a time; the owner's callback is called after the stream's lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bluesdk/csr.h"
#include "bt/BtDspInterface.h"
#include "phone/src/Endpoint.h"
#include "phone/src/Operator.h"
#include "phone/src/Source.h"
#include "util/Status.h"

namespace ph {

class AudioStream : public BtDspInterface {
public:
    explicit AudioStream(uint16_t pcmChannel);
    ~AudioStream() override;
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    bool initialize() override;
    void setNegotiatedSpeechType(VoiceType type) override;
    void setRequestedSpeechType(VoiceType type) override;
    util::Status set(VoiceType type) override;
    util::Status set() override;
    util::Status start(uint16_t scoHandle, VoiceType type) override;
    util::Status stop() override;
    void connect(Callback callback) override;
    util::Status destroy() override;
    // Silences the audio from the phone (enable) or lets it through again.
    util::Status fadeOut(bool enable);

    int state() const;
    bool started() const;

private:
    struct Step;  // collects the owner's callbacks of one entry point

    static void csrCallbackStatic(CsrContext* ctx, const CsrEvent* event);
    void csrCallback(CsrContext* ctx, const CsrEvent& event);

    bool doInitialize(const CsrEvent& event);
    BtStatus beginSet();
    void doSet(const CsrEvent& event);
    void setUpFinished();
    void setUpFailed();
    BtStatus beginResampler();
    int doSetResampler(const CsrEvent& event);
    BtStatus beginStart();
    void doStart(const CsrEvent& event);
    BtStatus stopRequest();
    void doStop(const CsrEvent& event);
    bool destroyOps(const CsrEvent& event);
    BtStatus startOps();
    BtStatus configurePcm(Endpoint& endpoint);
    void notifyOps(const CsrEvent& event);
    // Speech type the existing operators stand for; 255 when they do not form a pair.
    int checkOpsCap() const;
    bool opsExist() const;
    bool typesDiffer() const { return m_negotiatedType != m_requestedType; }
    void callBack(Events event, util::Status status);

    CsrContext* m_ctx = nullptr;
    VoiceType m_negotiatedType = WBS;
    VoiceType m_requestedType = NBS;
    uint16_t m_scoHandle = 0;
    std::shared_ptr<Source> m_pcmSource;
    std::shared_ptr<Operator> m_opSend;
    std::shared_ptr<Resampler> m_opResSend;
    std::shared_ptr<Endpoint> m_scoSink;
    std::shared_ptr<Source> m_scoSource;
    std::shared_ptr<Operator> m_opRecv;
    std::shared_ptr<Resampler> m_opResRecv;
    std::shared_ptr<Endpoint> m_pcmSink;
    bool m_startPending = false;
    int m_state = 0;
    int m_resamplerStep = 0;
    bool m_resamplersInUse = false;
    Callback m_callback;
    uint16_t m_pcmChannel;
    bool m_silent = false;
    bool m_started = false;

    mutable std::recursive_mutex m_mutex;
    std::vector<std::pair<Events, util::Status>> m_pendingCallbacks;

    static std::mutex m_instancesMutex;
    static std::vector<AudioStream*> m_instances;
};

}  // namespace ph
