// A stream endpoint that audio leaves: it connects to a sink, and the controller names that
// connection by a transform id.
#pragma once

#include <cstdint>

#include "phone/src/Endpoint.h"

namespace ph {

class Source : public Endpoint {
public:
    Source(CsrContext* ctx, Type type) : Endpoint(ctx, SOURCE, type) {}
    explicit Source(CsrContext* ctx) : Source(ctx, OPERATOR) {}

    BtStatus connect(const Endpoint& sink);
    BtStatus disconnect();
    void notify(CsrContext* ctx, const CsrEvent& event) override;

    uint16_t transformId() const { return m_transformId; }

private:
    uint16_t m_transformId = 0;
};

}  // namespace ph
