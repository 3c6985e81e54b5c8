/* The stack kit's SIM Access Profile client: one RFCOMM channel to a phone's SAP server.
 *
 * The kit carries SAP messages unchanged: the client hands it packets that fit the channel's
 * frame, one at a time, and gets each packet back with event 0x91; every message of the phone
 * arrives whole with event 0x90. All events reach the registered callback on the stack thread;
 * data and packet pointers of an event are valid during the callback only. */
#ifndef BLUESDK_SAP_H
#define BLUESDK_SAP_H

#include "bluesdk/btkit.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SAEVENT_CLIENT_OPEN = 0x81,         /* remDev */
    SAEVENT_CLIENT_CLOSE_IND = 0x82,    /* the phone asks to close */
    SAEVENT_CLIENT_CLOSED = 0x83,       /* remDev (may be NULL) */
    SAEVENT_CLIENT_DATA_IND = 0x90,     /* data, dataLen: one message of the phone */
    SAEVENT_CLIENT_PACKET_STATUS = 0x91 /* packet, status: the kit is done with the packet */
};

/* The RFCOMM channel of a SAP connection, as the kit keeps it. */
typedef struct SapChannel {
    uint16_t maxFrameSize; /* 0 while no channel is open */
    uint8_t priority;
    uint8_t state;
    uint8_t muxId;
    uint8_t dlcId;
    uint8_t dlci;
    uint8_t flags;
    uint8_t cmdSent;
    uint8_t rxCredit;
    uint8_t txCredit;
    uint8_t grantedCredit;
    uint8_t initRxCredit;
    uint16_t initFrameSize;
    uint16_t txSentCount;
    struct {
        uint8_t reason;
        uint8_t errCode;
    } info;
    void (*callback)(void); /* the kit's own channel callback; NULL when none is set */
} SapChannel;

typedef struct SapPacket {
    const uint8_t* data;
    uint16_t dataLen;
} SapPacket;

struct SapClient;

typedef struct SapClientCallbackParms {
    uint8_t event;
    BtStatus status;
    BtRemoteDevice* remDev;
    const uint8_t* data;
    uint16_t dataLen;
    SapPacket* packet;
    struct SapClient* client;
} SapClientCallbackParms;

typedef void (*SapClientCallback)(SapClientCallbackParms* parms);

typedef struct SapRegistration {
    SapClientCallback callback;
} SapRegistration;

/* Owned by the caller, zeroed before registration. */
typedef struct SapClient {
    SapChannel channel;
    CmgrHandler cmgrHandler; /* the connection manager's handler of the SAP link */
    SapClientCallback callback;
    uint8_t state; /* kit's bookkeeping */
} SapClient;

BtStatus SAP_RegisterClientEx(SapClient* client, const SapRegistration* registration);
BtStatus SAP_DeregisterClient(SapClient* client);
/* 2 pending (0x81 or 0x83 follows); 1 when not registered; 5 while a connection exists. */
BtStatus SAP_ClientOpen(SapClient* client, const BD_ADDR* address);
/* 2 pending (0x83 follows); 17 without a connection. */
BtStatus SAP_ClientClose(SapClient* client);
/* 2 pending (0x91 follows); 1 without an open connection or with a packet larger than the
 * frame; 11 while the previous packet is still in the kit's hands. */
BtStatus SAP_ClientSendPacket(SapClient* client, SapPacket* packet);

#ifdef __cplusplus
}
#endif

#endif
