/* The stack kit's Message Access Profile servers (MAS instances) toward a head unit's MAP client,
 * and the notification client that sends event reports to the head unit's notification server.
 *
 * Every step of an operation reaches the server's callback on the stack thread: MAP_EVENT_START,
 * MAP_EVENT_PARAMS_RX, MAP_EVENT_DATA_IND (pushed bytes), MAP_EVENT_PRECOMPLETE (set folder, last
 * part of a push), then MAP_EVENT_CONTINUE, which waits for MAP_ServerContinue. Response bytes
 * are read from the callback with MAP_EVENT_DATA_REQ, one packet each, with a MAP_EVENT_CONTINUE
 * between packets. MAP_ServerAbort ends the operation with that OBEX response code. An event
 * report is read from the notification client's callback the same way (operation
 * MAPOP_SEND_EVENT) and ends with MAP_EVENT_COMPLETE or MAP_EVENT_ABORTED. Pointers in the
 * callback record are valid during the callback only. */
#ifndef BLUESDK_MAPS_H
#define BLUESDK_MAPS_H

#include "bluesdk/btkit.h"
#include "bluesdk/map.h"
#include "bluesdk/obex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of MapServerMsgParams: which application parameters go with the response. */
enum {
    MAP_SERVER_PARAM_FOLDER_LISTING_SIZE = 0x01,
    MAP_SERVER_PARAM_MESSAGE_LISTING_SIZE = 0x02,
    MAP_SERVER_PARAM_MSG_HANDLE = 0x10,
    MAP_SERVER_PARAM_MAS_INSTANCE_INFO = 0x40
};

struct MapServerSession;

typedef struct MapServerCallbackParms {
    uint8_t event;
    uint8_t oper; /* MAPOP_* */
    struct MapServerSession* server;
    union {
        uint8_t discReason;
        uint8_t finalPacket; /* CONTINUE */
        struct {
            const GoepUniType* name; /* folder or handle */
            uint16_t maxListCount;
            uint16_t listStartOffset;
            uint8_t subjectLength;
            uint32_t parameterMask;
            uint8_t filterMessageType;
            const char* filterPeriodBegin; /* not terminated; the lengths count */
            uint16_t filterPeriodBeginLen;
            const char* filterPeriodEnd;
            uint16_t filterPeriodEndLen;
            const char* filterRecipient;
            uint16_t filterRecipientLen;
            const char* filterOriginator;
            uint16_t filterOriginatorLen;
            uint8_t filterReadStatus;
            uint8_t filterPriority;
            uint8_t attachment;
            uint8_t charset;
            uint8_t fractionRequest;
            uint8_t transparent;
            uint8_t retry;
            uint8_t notificationStatus;
            uint8_t statusIndicator;
            uint8_t statusValue;
            uint8_t masInstanceId;
        } paramsRx;
        struct {
            const uint8_t* buffer;
            uint16_t len;
        } dataInd;
        struct {
            uint8_t type; /* MAP_DATA_REQ_* */
            const GoepUniType* name;
            uint8_t* buffer;
            uint16_t len;  /* capacity in, bytes given out */
            uint32_t more; /* out: 1 while the object goes on */
        } dataReq;
        struct {
            const GoepUniType* name;
            uint8_t flags;      /* set folder: 1 backup, 2 do not create */
            uint8_t resetFinal; /* set folder: reset; push: final part */
            const char* type;
            const GoepUniType* handle; /* push, final part: the message's handle (out) */
        } precomplete;
        uint32_t provideParams; /* out */
        struct {
            const GoepUniType* name;
            uint32_t length; /* out */
        } objectLength;
    } u;
} MapServerCallbackParms;

typedef void (*MapServerCallback)(MapServerCallbackParms* parms);

typedef struct MapServerRegistration {
    MapServerCallback callback;
    uint8_t msgTypes;
    const char* serviceName;
    uint16_t serviceNameLen;
    uint16_t transport; /* the L2CAP PSM of OBEX over L2CAP */
} MapServerRegistration;

/* A MAS server or the notification client; owned by the caller, zeroed before registration. */
typedef struct MapServerSession {
    MapServerCallback callback;
    uint8_t masInstanceId;           /* assigned at registration */
    struct MapServerSession* notify; /* the server's notification client */
    MapServerCallbackParms parms;    /* the application may re-run a step with it */
    uint8_t state;                   /* kit's bookkeeping */
} MapServerSession;

typedef struct MapServerMsgParams {
    uint8_t flags; /* MAP_SERVER_PARAM_* */
    uint16_t folderListingSize;
    uint16_t messageListingSize;
    const GoepUniType* msgHandle;
    char masInstanceInfo[200];
} MapServerMsgParams;

BtStatus MAP_RegisterServerEx(MapServerSession* server, const MapServerRegistration* registration);
BtStatus MAP_DeregisterServer(MapServerSession* server);
BtStatus MAP_ServerRegisterNotifyEx(MapServerSession* notify, const MapServerRegistration* registration);
BtStatus MAP_ServerDeregisterNotify(MapServerSession* notify);
BtStatus MAP_ServerSetNotify(MapServerSession* server, MapServerSession* notify);
/* Pending (2) while the transport goes down; MAP_EVENT_TP_DISCONNECTED follows. */
BtStatus MAP_ServerTpDisconnect(MapServerSession* server);
BtStatus MAP_ServerContinue(MapServerSession* server);
BtStatus MAP_ServerAbort(MapServerSession* server, uint8_t respCode);
BtStatus MAP_ServerSetMsgParams(MapServerSession* server, const MapServerMsgParams* params);
/* Sends an event report of the instance to the head unit's notification server. */
BtStatus MAP_ServerSendEvent(MapServerSession* notify, uint8_t masInstanceId);
BtStatus MAP_ServerAbortNotify(MapServerSession* notify);

#ifdef __cplusplus
}
#endif

#endif
