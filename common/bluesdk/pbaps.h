/* The stack kit's Phone Book Access Profile server toward a head unit's PBAP client.
 *
 * Every step of an operation of the client reaches the registered callback on the stack thread:
 * PBAP_EVENT_START, PBAP_EVENT_PARAMS_RX (pulls), PBAP_EVENT_PRECOMPLETE (set phonebook), then
 * PBAP_EVENT_CONTINUE, which waits for PBAP_ServerContinue. A pull's response is read from the
 * callback with PBAP_EVENT_DATA_REQ, one packet each, with a PBAP_EVENT_CONTINUE between
 * packets. PBAP_ServerAbort before PBAP_ServerContinue ends the operation with that OBEX response
 * code. The operation ends with PBAP_EVENT_COMPLETE or PBAP_EVENT_ABORTED. Pointers in the
 * callback record are valid during the callback only. */
#ifndef BLUESDK_PBAPS_H
#define BLUESDK_PBAPS_H

#include "bluesdk/btkit.h"
#include "bluesdk/obex.h"
#include "bluesdk/pbap.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PBAP_EVENT_PRECOMPLETE = 7,
    PBAP_EVENT_START = 8,
    PBAP_EVENT_PROVIDE_PARAMS = 9,
    PBAP_EVENT_OBJECT_LENGTH_REQ = 10,
    PBAP_EVENT_DATA_REQ = 11,
    PBAP_EVENT_SDP_INFO = 15
};

/* Data request types. */
enum { PBAP_DATA_REQ_READ = 1, PBAP_DATA_REQ_READ_FLEX = 2 };

/* Flags of PbapServerPbParams: which application parameters go with the response. */
enum { PBAP_SERVER_PARAM_PHONEBOOK_SIZE = 0x01, PBAP_SERVER_PARAM_NEW_MISSED_CALLS = 0x02 };

struct PbapServerSession;

typedef struct PbapServerCallbackParms {
    uint8_t event;
    uint8_t oper; /* PBAPOP_* */
    struct PbapServerSession* server;
    union {
        uint8_t discReason;
        struct {
            const GoepUniType* name; /* object or folder */
            uint8_t filter[8];
            uint8_t format; /* 0 vCard 2.1, 1 vCard 3.0 */
            uint16_t maxListCount;
            uint16_t listStartOffset;
            uint8_t resetMissedCalls;
            uint8_t vcardSelector[8];
            uint8_t vcardSelectorOp;
            uint8_t order;
            uint8_t searchAttrib;
            const uint8_t* searchValue;
            uint8_t searchValueLen;
        } paramsRx;
        struct {
            const GoepUniType* name;
            uint8_t flags; /* 1 backup, 2 do not create */
            uint8_t reset;
        } setPb;
        uint8_t ownParams;     /* PROVIDE_PARAMS: 1, the application sets them (out) */
        uint32_t objectLength; /* OBJECT_LENGTH_REQ (out) */
        struct {
            uint8_t type; /* PBAP_DATA_REQ_* */
            uint8_t* buffer;
            uint16_t len;  /* capacity in, bytes given out */
            uint32_t more; /* out: 1 while the object goes on */
        } dataReq;
        uint16_t profileVersion; /* SDP_INFO */
    } u;
} PbapServerCallbackParms;

typedef void (*PbapServerCallback)(PbapServerCallbackParms* parms);

typedef struct PbapServerRegistration {
    PbapServerCallback callback;
    uint16_t setting;
} PbapServerRegistration;

/* Owned by the caller, zeroed before registration. */
typedef struct PbapServerSession {
    PbapServerCallback callback;
    PbapServerCallbackParms parms; /* the application may re-run a step with it */
    uint16_t requestMaxListCount;  /* of the running pull */
    uint8_t state;                 /* kit's bookkeeping */
} PbapServerSession;

typedef struct PbapServerPbParams {
    uint8_t flags; /* PBAP_SERVER_PARAM_* */
    uint8_t newMissedCalls;
    uint16_t phonebookSize;
    uint8_t databaseId[16];
    uint8_t primaryVersion[16];
    uint8_t secondaryVersion[16];
} PbapServerPbParams;

BtStatus PBAP_RegisterServerEx(PbapServerSession* server, const PbapServerRegistration* registration);
BtStatus PBAP_DeregisterServer(PbapServerSession* server);
/* Pending (2) while the transport goes down; PBAP_EVENT_TP_DISCONNECTED follows. */
BtStatus PBAP_ServerTpDisconnect(PbapServerSession* server);
BtStatus PBAP_ServerContinue(PbapServerSession* server);
BtStatus PBAP_ServerAbort(PbapServerSession* server, uint8_t respCode);
BtStatus PBAP_ServerSetPbParams(PbapServerSession* server, const PbapServerPbParams* params);

#ifdef __cplusplus
}
#endif

#endif
