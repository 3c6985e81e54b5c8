/* The stack kit's Phone Book Access Profile client toward a phone's PBAP server.
 *
 * Every operation the kit accepts (2, pending) ends with PBAP_EVENT_COMPLETE or
 * PBAP_EVENT_ABORTED for its operation. Response bytes arrive as PBAP_EVENT_DATA_IND; between
 * two response packets the kit asks leave to go on with PBAP_EVENT_CONTINUE, answered with
 * PBAP_ClientContinue (or PBAP_ClientAbort). All events reach the registered callback on the
 * stack thread; their pointers are valid during the callback only. Names are OBEX Unicode
 * (big-endian 16-bit units, zero-terminated); NULL stands for no name. */
#ifndef BLUESDK_PBAP_H
#define BLUESDK_PBAP_H

#include "bluesdk/btkit.h"
#include "bluesdk/obex.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PBAP_EVENT_TP_CONNECTED = 1,
    PBAP_EVENT_TP_DISCONNECTED = 2,
    PBAP_EVENT_COMPLETE = 3,
    PBAP_EVENT_ABORTED = 4,
    PBAP_EVENT_CONTINUE = 5,
    PBAP_EVENT_PARAMS_RX = 6,
    PBAP_EVENT_DATA_IND = 12
};

enum {
    PBAPOP_NONE = 0,
    PBAPOP_CONNECT = 1,
    PBAPOP_DISCONNECT = 2,
    PBAPOP_SET_PHONEBOOK = 4,
    PBAPOP_PULL = 8,
    PBAPOP_PULL_PHONEBOOK = 16,
    PBAPOP_PULL_VCARD_LISTING = 32,
    PBAPOP_PULL_VCARD_ENTRY = 64
};

/* Presence bits of received application parameters. */
enum {
    PBAP_PARAM_NEW_MISSED_CALLS = 0x01,
    PBAP_PARAM_PHONEBOOK_SIZE = 0x02,
    PBAP_PARAM_DATABASE_ID = 0x04,
    PBAP_PARAM_PRIMARY_VERSION = 0x08,
    PBAP_PARAM_SECONDARY_VERSION = 0x10
};

struct PbapClient;

typedef struct PbapClientCallbackParms {
    uint8_t event;
    uint8_t oper;
    struct PbapClient* client;
    const uint8_t* raw; /* the event's raw parameter bytes, for logs */
    uint16_t rawLen;
    union {
        struct {
            uint16_t profileVersion;
            uint8_t suppRepositories;
            uint32_t suppFeatures;
        } connect;
        uint8_t discReason;
        uint8_t abortReason; /* OBEX response code */
        struct {
            const uint8_t* buffer;
            uint16_t len;
        } dataInd;
        struct {
            uint8_t presence; /* PBAP_PARAM_* */
            uint8_t newMissedCalls;
            uint16_t phonebookSize;
            uint8_t databaseId[16];
            uint8_t primaryVersion[16];
            uint8_t secondaryVersion[16];
        } paramsRx;
    } u;
} PbapClientCallbackParms;

typedef void (*PbapClientCallback)(PbapClientCallbackParms* parms);

typedef struct PbapRegistration {
    PbapClientCallback callback;
} PbapRegistration;

/* Owned by the caller, zeroed before registration. */
typedef struct PbapClient {
    PbapClientCallback callback;
    uint8_t state; /* kit's bookkeeping */
} PbapClient;

typedef struct PbapPullPbParms {
    const GoepUniType* objectName;
    uint8_t filter[8];
    uint8_t format; /* 0 vCard 2.1, 1 vCard 3.0 */
    uint16_t maxListCount;
    uint16_t listStartOffset;
    uint8_t resetMissedCalls;
    uint8_t vcardSelector[8];
    uint8_t vcardSelectorOp; /* 0 or, 1 and */
} PbapPullPbParms;

typedef struct PbapPullVcardListingParms {
    const GoepUniType* folderName;
    uint8_t order; /* 0 indexed, 1 alphabetical, 2 phonetical */
    const uint8_t* searchValue;
    uint8_t searchValueLen;
    uint8_t searchAttrib; /* 0 name, 1 number, 2 sound */
    uint16_t maxListCount;
    uint16_t listStartOffset;
    uint8_t resetMissedCalls;
    uint8_t vcardSelector[8];
    uint8_t vcardSelectorOp;
} PbapPullVcardListingParms;

typedef struct PbapPullVcardEntryParms {
    const GoepUniType* objectName;
    uint8_t filter[8];
    uint8_t format;
} PbapPullVcardEntryParms;

typedef struct PbapSetPbParms {
    const GoepUniType* folderName;
    uint8_t flags; /* 1 backup, 2 do not create */
    bool reset;
} PbapSetPbParms;

BtStatus PBAP_RegisterClientEx(PbapClient* client, const PbapRegistration* registration);
BtStatus PBAP_DeregisterClient(PbapClient* client);
BtStatus PBAP_ClientConnect(PbapClient* client, const ObexTpAddr* target);
BtStatus PBAP_ClientDisconnect(PbapClient* client);
BtStatus PBAP_SetPhonebook(PbapClient* client, const PbapSetPbParms* parms);
BtStatus PBAP_PullPhonebook(PbapClient* client, const PbapPullPbParms* parms);
BtStatus PBAP_PullVcardListing(PbapClient* client, const PbapPullVcardListingParms* parms);
BtStatus PBAP_PullVcardEntry(PbapClient* client, const PbapPullVcardEntryParms* parms);
BtStatus PBAP_ClientContinue(PbapClient* client);
BtStatus PBAP_ClientAbort(PbapClient* client);

#ifdef __cplusplus
}
#endif

#endif
