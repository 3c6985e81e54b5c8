// One DSP operator of the controller (encoder, decoder or resampler) with its input and output
// terminals, and the operator messages it takes.
#pragma once

#include <cstdint>

#include "phone/src/Endpoint.h"
#include "phone/src/Source.h"

namespace ph {

class Operator {
public:
    enum Capability : uint16_t { CVSD_SEND = 3, CVSD_RECV = 4, MSBC_SEND = 5, MSBC_RECV = 6, RESAMPLER = 9 };

    explicit Operator(CsrContext* ctx)
        : m_ctx(ctx), m_source(ctx), m_sink(ctx, Endpoint::SINK, Endpoint::OPERATOR) {}
    virtual ~Operator() = default;

    BtStatus create(Capability capability);
    // From the output terminal to a stream endpoint or another operator's input terminal.
    BtStatus connect(const Endpoint& sink) { return m_source.connect(sink); }
    BtStatus disconnect() { return m_source.disconnect(); }
    // An operator message of at most 8 words after the operator id; 1 when refused.
    BtStatus send(const uint16_t* words, uint16_t count);
    BtStatus fadeOut(bool enable);
    void notify(CsrContext* ctx, const CsrEvent& event);

    uint16_t id() const { return m_opId; }
    Capability capability() const { return m_capability; }
    Source& source() { return m_source; }
    Endpoint& sink() { return m_sink; }

private:
    uint16_t m_opId = 0;
    Capability m_capability = CVSD_SEND;
    CsrContext* m_ctx;
    Source m_source;
    Endpoint m_sink;
};

class Resampler : public Operator {
public:
    enum ConversionRates : uint16_t { RATE_8K_TO_16K = 3, RATE_16K_TO_8K = 48 };

    using Operator::Operator;
    BtStatus create() { return Operator::create(RESAMPLER); }
    BtStatus setConversionRate(ConversionRates rate);
    bool isActive() const { return id() != 0; }
};

}  // namespace ph
