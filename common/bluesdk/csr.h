/* The stack kit's CSR vendor module: the in-controller DSP's stream endpoints, operators and
 * operator messages. Every request answers BT_STATUS_PENDING when sent; its outcome comes later
 * as one CsrEvent to the context's callback, on the stack thread. */
#ifndef BLUESDK_CSR_H
#define BLUESDK_CSR_H

#include <stdint.h>

#include "bluesdk/btkit.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CSR_EVENT_COMMAND_COMPLETE = 1,
    CSR_EVENT_HQ_REQUEST = 2,
    CSR_EVENT_GET_SOURCE_COMPLETE = 7,
    CSR_EVENT_GET_SINK_COMPLETE = 8,
    CSR_EVENT_STREAM_CONNECT_COMPLETE = 9,
    CSR_EVENT_STREAM_DISC_COMPLETE = 10,
    CSR_EVENT_STOP_OP_COMPLETE = 11,
    CSR_EVENT_CREATE_OP_CAP_COMPLETE = 12,
    CSR_EVENT_DESTROY_OP_COMPLETE = 13,
    CSR_EVENT_START_OP_COMPLETE = 14,
    CSR_EVENT_STREAM_CONFIG_COMPLETE = 15
};

typedef struct CsrContext CsrContext;

typedef struct CsrEvent {
    uint8_t type;
    uint16_t status;       /* 0 success */
    uint16_t value;        /* id of what was got or created; 0 when none */
    const uint8_t* packet; /* the configuration request of CSR_EVENT_HQ_REQUEST */
    uint16_t packetLength;
} CsrEvent;

typedef void (*CsrCallback)(CsrContext* context, const CsrEvent* event);

/* A BCCMD toward the controller: `payload` holds `length` bytes for the caller to fill. */
typedef struct CsrBccmd {
    uint8_t* payload;
    uint16_t length;
    uint16_t type;
    uint16_t varId;
    uint16_t status;
} CsrBccmd;

/* NULL when no context can be had. */
CsrContext* CSR_Init(CsrCallback callback, uint8_t kind);
void CSR_Deinit(CsrContext* context);

BtStatus CSR_SendGetSource(CsrContext* context, uint16_t type, uint16_t a, uint16_t b);
BtStatus CSR_SendGetSink(CsrContext* context, uint16_t type, uint16_t a, uint16_t b);
BtStatus CSR_SendStreamConfig(CsrContext* context, uint16_t endpoint, uint16_t key, uint32_t value);
BtStatus CSR_SendStreamConnect(CsrContext* context, uint16_t source, uint16_t sink);
BtStatus CSR_SendStreamDisconnect(CsrContext* context, uint16_t transform);
BtStatus CSR_SendCreateOpCap(CsrContext* context, uint16_t capability);
BtStatus CSR_SendStartOperatorsEx(CsrContext* context, const uint16_t* ids, uint8_t count);
BtStatus CSR_SendStopOperators(CsrContext* context, uint16_t first, uint16_t second);
BtStatus CSR_SendStopOperatorsEx(CsrContext* context, const uint16_t* ids, uint8_t count);
BtStatus CSR_SendDestroyOperators(CsrContext* context, uint16_t first, uint16_t second);
BtStatus CSR_SendDestroyOperatorsEx(CsrContext* context, const uint16_t* ids, uint8_t count);
BtStatus CSR_SendHqDspConfigRsp(CsrContext* context, uint16_t value, uint16_t a, uint16_t b);

/* Terminal ids of an operator. */
uint16_t CSR_CalculateOperatorSource(uint16_t operatorId, uint16_t terminal);
uint16_t CSR_CalculateOperatorSink(uint16_t operatorId, uint16_t terminal);

/* Operator messages: allocate, fill the payload, make the header, send (which takes the command)
 * or free. */
CsrBccmd* CSR_AllocHciBccmd(uint16_t length);
BtStatus CSR_CreateBccmdHeader(CsrContext* context, CsrBccmd* command, uint16_t type, uint16_t varId,
                               uint16_t status);
BtStatus CSR_SendBccmd(CsrContext* context, CsrBccmd* command);
void CSR_FreeHciBccmdHq(CsrBccmd* command);

#ifdef __cplusplus
}
#endif

#endif
