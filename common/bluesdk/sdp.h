/* The stack kit's service discovery client: SDP queries toward a connected device.
 *
 * A query token stays the caller's until its outcome, which reaches the token's callback on the
 * stack thread as event 70 (response), 71 (the device answered with an error) or 72 (the query
 * failed); p.family points to the token, whose result fields are valid during the callback. */
#ifndef BLUESDK_SDP_H
#define BLUESDK_SDP_H

#include "bluesdk/btkit.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { SDEVENT_QUERY_RSP = 70, SDEVENT_QUERY_ERR = 71, SDEVENT_QUERY_FAILED = 72 };
/* Query types: 2 Service Search Request. */
enum { BSQT_SERVICE_SEARCH_REQ = 2 };
/* Query modes. */
enum { BSQM_FIRST = 0, BSQM_CONTINUE = 1 };

typedef struct SdpQueryToken {
    BtRemoteDevice* rm;
    uint8_t type;         /* BSQT_* */
    const uint8_t* parms; /* the request's parameters after the transaction header */
    uint16_t plen;
    uint8_t contState;
    BtCallback callback;
    /* Result: the response's parameters (for a search: total count, current count, handles). */
    const uint8_t* results;
    uint16_t rLen;
    uint8_t errCode; /* SDP error code with event 71 */
} SdpQueryToken;

/* 2 pending; 17 without a link to the token's device; 1 for a bad token; 5 while it is busy. */
BtStatus SDP_Query(SdpQueryToken* token, uint8_t mode);

#ifdef __cplusplus
}
#endif

#endif
