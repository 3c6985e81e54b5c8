/*
 * Sends the controller's requests for an endpoint and its stream settings through the kit. create
 * only asks; the id arrives later in notify, and configure addresses the endpoint by that id, so
 * it belongs after a successful completion event.
 */
#include "phone/src/Endpoint.h"

#include "bluesdk/btkit.h"
#include "debug/OSW_debug.h"

namespace ph {

BtStatus Endpoint::create(uint16_t a, uint16_t b) {
    if (m_role == SOURCE) {
        BtStatus s = CSR_SendGetSource(m_ctx, m_type, a, b);
        OSW_debugOut(1, "Endp::%s() get_source %d, %d, %d :%s ", __func__, m_type, a, b,
                     XAD_Decode("BtStatus", s));
        return s;
    }
    BtStatus s = CSR_SendGetSink(m_ctx, m_type, a, b);
    OSW_debugOut(1, "Endp::%s() get_sink %d, %d, %d :%s ", __func__, m_type, a, b, XAD_Decode("BtStatus", s));
    return s;
}

BtStatus Endpoint::configure(Key key, uint32_t value) {
    BtStatus s = CSR_SendStreamConfig(m_ctx, m_id, key, value);
    OSW_debugOut(1, "Endp::%s() stream_config 0x%x, %d :%s ", __func__, key, (int)value,
                 XAD_Decode("BtStatus", s));
    return s;
}

void Endpoint::notify(CsrContext* ctx, const CsrEvent& event) {
    OSW_ASSERT(ctx == m_ctx);
    if (event.type == CSR_EVENT_GET_SOURCE_COMPLETE || event.type == CSR_EVENT_GET_SINK_COMPLETE) {
        // A failed completion leaves the id at 0, which also replaces an id held from before.
        m_id = event.status == 0 ? event.value : 0;
    }
}

}  // namespace ph
