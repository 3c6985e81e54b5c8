/*
 * Controls one operator on the audio DSP through the CSR kit. create only requests it; the id
 * arrives later in notify, which derives the source and sink ids from it. send needs that id,
 * because it puts it in front of every message, and fadeOut and Resampler::setConversionRate are
 * built on send.
 */
#include "phone/src/Operator.h"

#include "bluesdk/btkit.h"
#include "debug/OSW_debug.h"

namespace ph {
namespace {

constexpr uint16_t kMaxWords = 8;
constexpr uint16_t kOperatorMessage = 0x5074;
constexpr uint16_t kFadeOutEnable = 3;
constexpr uint16_t kFadeOutDisable = 4;
constexpr uint16_t kSetConversionRate = 2;
// Offset of the echoed word in the DSP's configuration request.
constexpr uint16_t kHqValueOffset = 5;

}  // namespace

BtStatus Operator::create(Capability capability) {
    m_capability = capability;
    BtStatus s = CSR_SendCreateOpCap(m_ctx, capability);
    OSW_debugOut(1, "Oper::%s() create_operator_c 0x%x :%s ", __func__, capability,
                 XAD_Decode("BtStatus", s));
    return s;
}

// Sends the operator id followed by the given words, each low byte first. The command belongs to
// this method until it is handed to CSR_SendBccmd; if building the header fails, it is freed here.
BtStatus Operator::send(const uint16_t* words, uint16_t count) {
    if (count > kMaxWords) {
        return BT_STATUS_FAILED;
    }
    // One extra word carries the operator id: two words make three, so 6 bytes are allocated.
    const uint16_t total = static_cast<uint16_t>(count + 1);
    CsrBccmd* command = CSR_AllocHciBccmd(static_cast<uint16_t>(total * 2));
    if (command == nullptr) {
        return BT_STATUS_FAILED;
    }
    command->payload[0] = static_cast<uint8_t>(m_opId);
    command->payload[1] = static_cast<uint8_t>(m_opId >> 8);
    for (uint16_t i = 0; i < count; ++i) {
        // The id takes bytes 0 and 1, so word 0 lands in bytes 2 and 3, and word 1 in bytes 4 and
        // 5.
        command->payload[2 + 2 * i] = static_cast<uint8_t>(words[i]);
        command->payload[3 + 2 * i] = static_cast<uint8_t>(words[i] >> 8);
    }
    BtStatus s = CSR_CreateBccmdHeader(m_ctx, command, 2, kOperatorMessage, 0);
    if (s != BT_STATUS_SUCCESS) {
        CSR_FreeHciBccmdHq(command);
        return s;
    }
    return CSR_SendBccmd(m_ctx, command);
}

BtStatus Operator::fadeOut(bool enable) {
    const uint16_t word = enable ? kFadeOutEnable : kFadeOutDisable;
    return send(&word, 1);
}

void Operator::notify(CsrContext* ctx, const CsrEvent& event) {
    OSW_ASSERT(ctx == m_ctx);
    switch (event.type) {
        case CSR_EVENT_CREATE_OP_CAP_COMPLETE:
            // A failed creation leaves the ids as they were.
            if (event.status == 0) {
                m_opId = event.value;
                m_source.setId(CSR_CalculateOperatorSource(m_opId, 0));
                m_sink.setId(CSR_CalculateOperatorSink(m_opId, 0));
                OSW_debugOut(1, "Oper::%s() OP id:0x%x, source id: 0x%x; sink id: 0x%x", __func__, m_opId,
                             m_source.id(), m_sink.id());
            }
            break;
        case CSR_EVENT_DESTROY_OP_COMPLETE:
            m_opId = 0;
            m_source.setId(0);
            m_sink.setId(0);
            break;
        case CSR_EVENT_HQ_REQUEST:
            // Bytes 5 and 6 are read, so the packet needs at least 7. With 0x34 and 0x12 there,
            // the value echoed to the DSP is 0x1234.
            if (event.packet != nullptr && event.packetLength >= kHqValueOffset + 2) {
                const uint16_t value = static_cast<uint16_t>(event.packet[kHqValueOffset] |
                                                             event.packet[kHqValueOffset + 1] << 8);
                (void)CSR_SendHqDspConfigRsp(m_ctx, value, 0, 0);
            } else {
                OSW_ERROR("configuration request too short");
            }
            break;
        case CSR_EVENT_STREAM_CONNECT_COMPLETE:
        case CSR_EVENT_STREAM_DISC_COMPLETE:
            m_source.notify(ctx, event);
            break;
        case CSR_EVENT_COMMAND_COMPLETE:
            OSW_debugOut(1, "Oper::%s() command complete [%d]", __func__, event.status);
            break;
        default:
            break;
    }
}

BtStatus Resampler::setConversionRate(ConversionRates rate) {
    // The message number goes first and its argument second.
    const uint16_t words[2] = {kSetConversionRate, rate};
    return send(words, 2);
}

}  // namespace ph
