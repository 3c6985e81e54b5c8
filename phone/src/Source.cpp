/*
 * Links a stream source to a sink: connect hands the request to the kit, notify keeps the
 * transform id that the completion event brings, and disconnect names the connection by that id.
 */
#include "phone/src/Source.h"

#include "bluesdk/btkit.h"
#include "debug/OSW_debug.h"

namespace ph {

BtStatus Source::connect(const Endpoint& sink) {
    BtStatus s = CSR_SendStreamConnect(m_ctx, m_id, sink.id());
    OSW_debugOut(1, "%s() stream_connect 0x%x, 0x%x:%s ", __func__, m_id, sink.id(),
                 XAD_Decode("BtStatus", s));
    return s;
}

BtStatus Source::disconnect() {
    return CSR_SendStreamDisconnect(m_ctx, m_transformId);
}

void Source::notify(CsrContext* ctx, const CsrEvent& event) {
    OSW_ASSERT(ctx == m_ctx);
    if (event.type == CSR_EVENT_STREAM_CONNECT_COMPLETE) {
        // A failed connect leaves the earlier id as it was.
        if (event.status == 0) {
            m_transformId = event.value;
        }
    } else if (event.type == CSR_EVENT_STREAM_DISC_COMPLETE) {
        m_transformId = 0;
    } else {
        Endpoint::notify(ctx, event);
    }
}

}  // namespace ph
