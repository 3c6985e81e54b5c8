/* The stack kit's Message Access Profile client (MCE) toward a phone's message access server, and
 * its message notification server that takes the phone's event reports.
 *
 * One record type serves both roles: the client record and the notification record. Every
 * operation the kit accepts (2, pending) ends with MAP_EVENT_COMPLETE or MAP_EVENT_ABORTED for
 * its operation; event reports arrive on the notification record as operation MAPOP_SEND_EVENT.
 * All events reach the registered callback on the stack thread; their pointers are valid during
 * the callback only. Names are OBEX Unicode; NULL stands for no name or text. */
#ifndef BLUESDK_MAP_H
#define BLUESDK_MAP_H

#include "bluesdk/btkit.h"
#include "bluesdk/obex.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MAP_EVENT_TP_CONNECTED = 1,
    MAP_EVENT_TP_DISCONNECTED = 2,
    MAP_EVENT_SERVER_TP_CONNECTED = 3,
    MAP_EVENT_SERVER_TP_DISCONNECTED = 4,
    MAP_EVENT_COMPLETE = 5,
    MAP_EVENT_ABORTED = 6,
    MAP_EVENT_CONTINUE = 7,
    MAP_EVENT_PARAMS_RX = 8,
    MAP_EVENT_START = 9,
    MAP_EVENT_DATA_IND = 10,
    MAP_EVENT_DATA_REQ = 11,
    MAP_EVENT_PRECOMPLETE = 12,
    MAP_EVENT_PROVIDE_PARAMS = 13,
    MAP_EVENT_OBJECT_LENGTH_REQ = 14,
    MAP_EVENT_MSG_HANDLE_RX = 15,
    MAP_EVENT_PROVIDE_MAS_INST = 16,
    MAP_EVENT_MAS_INSTANCE_INFO_RX = 17,
    MAP_EVENT_MAS_INSTANCES = 18
};

enum {
    MAPOP_NONE = 0,
    MAPOP_CONNECT = 1,
    MAPOP_SERVER_CONNECT = 2,
    MAPOP_DISCONNECT = 3,
    MAPOP_SERVER_DISCONNECT = 4,
    MAPOP_PULL = 5,
    MAPOP_PULL_MESSAGE = 6,
    MAPOP_PULL_FOLDER_LISTING = 7,
    MAPOP_PULL_MESSAGE_LISTING = 8,
    MAPOP_SET_FOLDER = 9,
    MAPOP_PUSH = 10,
    MAPOP_PUSH_MESSAGE = 11,
    MAPOP_SET_REGISTRATION = 12,
    MAPOP_SEND_EVENT = 13,
    MAPOP_UPDATE_INBOX = 14,
    MAPOP_SET_MESSAGE_STATUS = 15,
    MAPOP_GET_MAS_INSTANCE = 16
};

/* Data request types. */
enum { MAP_DATA_REQ_READ = 1, MAP_DATA_REQ_READ_FLEX = 2 };

typedef struct MapMasInstance {
    uint16_t profileVersion;
    uint8_t msgTypes;  /* 1 email, 2 SMS GSM, 4 SMS CDMA, 8 MMS */
    uint32_t features; /* 0x01|0x02 notification, 0x04 browsing, 0x08 uploading, 0x10 delete, ... */
    char serviceName[256];
    uint8_t instanceId;
    uint8_t rfcommChannel;
} MapMasInstance;

struct MapClient;

typedef struct MapClientCallbackParms {
    uint8_t event;
    uint8_t oper;
    struct MapClient* record; /* the client or the notification record */
    union {
        uint8_t discReason;
        uint8_t abortReason; /* OBEX response code */
        struct {
            uint8_t type; /* MAP_DATA_REQ_* */
            uint8_t* buffer;
            uint16_t len;
            uint16_t* actualLen;    /* bytes given, set by the callback */
            uint32_t* remainingLen; /* flexible reads: bytes still to come */
        } dataReq;
        struct {
            const uint8_t* buffer;
            uint16_t len;
        } dataInd;
        const GoepUniType* msgHandle;
        const char* instanceInfo;
        struct {
            uint8_t fractionDeliver;
            uint16_t folderListingSize;
            uint16_t messageListingSize;
            uint8_t newMessage;
            const char* mseTime;
            uint8_t mseTimeLen;
        } paramsRx;
        struct {
            MapMasInstance* instances;
            uint8_t count;
            MapMasInstance* selected; /* set by the callback; NULL: none */
        } masInstances;
    } u;
} MapClientCallbackParms;

typedef void (*MapClientCallback)(MapClientCallbackParms* parms);

typedef struct MapRegistration {
    MapClientCallback callback;
    void* context;
    uint16_t security;
    uint16_t reserved;
} MapRegistration;

/* Owned by the caller, zeroed before registration. */
typedef struct MapClient {
    MapClientCallback callback;
    struct MapClient* notify; /* the client's notification record */
    uint8_t state;            /* kit's bookkeeping */
} MapClient;

typedef struct MapGetMsgParms {
    const GoepUniType* handle;
    uint32_t attachment;
    uint8_t charset;         /* 0 native, 1 UTF-8 */
    uint8_t fractionRequest; /* 0 first, 1 next, 255 none */
} MapGetMsgParms;

typedef struct MapFolderListingParms {
    uint16_t maxListCount;
    uint16_t listStartOffset;
} MapFolderListingParms;

typedef struct MapMsgListingParms {
    const GoepUniType* folderName;
    uint16_t maxListCount;
    uint16_t listStartOffset;
    uint8_t subjectLength;
    uint32_t parameterMask;
    uint8_t filterMessageType;
    const char* filterPeriodBegin;
    const char* filterPeriodEnd;
    uint8_t filterReadStatus; /* 0, 1, 2; 255 none */
    const char* filterRecipient;
    const char* filterOriginator;
    uint8_t filterPriority; /* 0, 1, 2; 255 none */
} MapMsgListingParms;

typedef struct MapSetFolderParms {
    const GoepUniType* folderName;
    uint8_t flags; /* 1 backup, 2 do not create */
    bool reset;
} MapSetFolderParms;

typedef struct MapPushMsgParms {
    const GoepUniType* folderName;
    uint8_t transparent; /* 0, 1; 255 none */
    uint8_t retry;       /* 0, 1; 255 none */
    uint8_t charset;
    uint32_t messageLength; /* the body's bytes, read with MAP_EVENT_DATA_REQ */
} MapPushMsgParms;

typedef struct MapSetMsgStatusParms {
    const GoepUniType* handle;
    uint8_t indicator; /* 0 read, 1 deleted */
    uint8_t value;
} MapSetMsgStatusParms;

BtStatus MAP_RegisterClientEx(MapClient* client, const MapRegistration* registration);
BtStatus MAP_ClientRegisterNotifyEx(MapClient* notify, const MapRegistration* registration);
BtStatus MAP_ClientSetNotify(MapClient* client, MapClient* notify);
BtStatus MAP_DeregisterClient(MapClient* client);
BtStatus MAP_ClientDeregisterNotify(MapClient* notify);
BtStatus MAP_ClientConnect(MapClient* client, const ObexTpAddr* target);
BtStatus MAP_ClientDisconnect(MapClient* client);
BtStatus MAP_GetMessage(MapClient* client, const MapGetMsgParms* parms);
BtStatus MAP_GetFolderListing(MapClient* client, const MapFolderListingParms* parms);
BtStatus MAP_GetMessagesListing(MapClient* client, const MapMsgListingParms* parms);
BtStatus MAP_SetFolder(MapClient* client, const MapSetFolderParms* parms);
BtStatus MAP_PushMessage(MapClient* client, const MapPushMsgParms* parms);
BtStatus MAP_RegisterNotification(MapClient* client, bool on);
BtStatus MAP_UpdateInbox(MapClient* client);
BtStatus MAP_SetMessageStatus(MapClient* client, const MapSetMsgStatusParms* parms);
BtStatus MAP_GetMasInstanceInfo(MapClient* client, uint8_t instanceId);
BtStatus MAP_ClientContinue(MapClient* client);
/* Ends the running operation of the client or the notification record (event 6 follows). */
BtStatus MAP_ClientAbort(MapClient* record);

#ifdef __cplusplus
}
#endif

#endif
