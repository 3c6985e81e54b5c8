// One stream endpoint of the controller's DSP (PCM or SCO, source or sink, or an operator's
// terminal), got from the controller and configured through the kit's CSR module.
#pragma once

#include <cstdint>

#include "bluesdk/csr.h"

namespace ph {

class Endpoint {
public:
    enum Type : uint16_t { PCM = 2, SCO = 9, OPERATOR = 10 };
    enum Role { SOURCE = 0, SINK = 1 };
    enum Key : uint16_t { SAMPLE_RATE = 0x0200 };

    Endpoint(CsrContext* ctx, Role role, Type type) : m_ctx(ctx), m_type(type), m_role(role) {}
    Endpoint(CsrContext* ctx, Type type) : Endpoint(ctx, SINK, type) {}
    explicit Endpoint(Role role) : Endpoint(nullptr, role, OPERATOR) {}
    virtual ~Endpoint() = default;

    // Asks the controller for the endpoint; the id comes with event 7 or 8.
    BtStatus create(uint16_t a, uint16_t b);
    BtStatus configure(Key key, uint32_t value);
    virtual void notify(CsrContext* ctx, const CsrEvent& event);

    uint16_t id() const { return m_id; }
    void setId(uint16_t id) { m_id = id; }

protected:
    uint16_t m_id = 0;
    CsrContext* m_ctx;
    Type m_type;
    Role m_role;
};

}  // namespace ph
