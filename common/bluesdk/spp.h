/* The stack kit's serial-port profile (SPP) over RFCOMM, with the kit's ring buffers and the
 * service records a port publishes.
 *
 * A server port is a caller-owned SppDev: the caller builds its service record, calls
 * SPP_InitDevice, points osDev at two rings and opens it with SPP_Open. The kit registers an
 * RFCOMM server channel, writes the channel number into the last byte of the record's protocol
 * descriptor list (attribute 0x0004) and publishes the record. Events reach the port's callback
 * on the stack thread. The kit moves bytes between the link and the two rings only through the
 * SPPOS_ hooks, which the program supplies; it holds the device lock (SPPOS_LockDev) around every
 * ring access of its own. */
#ifndef BLUESDK_SPP_H
#define BLUESDK_SPP_H

#include <pthread.h>

#include "bluesdk/btkit.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { BT_STATUS_BUSY = 11 };

/* Ring buffer over caller-owned storage. */
typedef struct _RingBuf {
    uint8_t* start;
    uint8_t* end; /* one past the storage */
    uint8_t* readPtr;
    uint8_t* writePtr;
    uint32_t dataLen; /* bytes held */
} RingBuf;

void RING_BufInit(RingBuf* ring, uint8_t* storage, uint32_t size);
/* Copies out at most len held bytes; returns the number taken. */
uint32_t RING_ReadData(RingBuf* ring, uint8_t* buffer, uint32_t len);
/* Copies in at most the free space; returns the number taken. */
uint32_t RING_WriteData(RingBuf* ring, const uint8_t* data, uint32_t len);
/* The next contiguous held bytes: *data and *len (0 when empty). */
void RING_GetDataPtr(const RingBuf* ring, uint8_t** data, uint32_t* len);
/* Drops at most len held bytes from the read side. */
void RING_BufDelete(RingBuf* ring, uint32_t len);
void RING_BufFlush(RingBuf* ring);
uint32_t RING_DataLen(const RingBuf* ring);
uint32_t RING_FreeSpace(const RingBuf* ring);

/* One attribute of a service record: the value is the attribute's data element, unchanged. */
typedef struct _SdpAttribute {
    uint16_t id;
    uint16_t len;
    uint8_t* value;
    uint16_t flags;
} SdpAttribute;

typedef struct _SdpRecord {
    uint8_t num; /* attributes */
    SdpAttribute* attribs;
    uint32_t classOfDevice; /* service-class bits the record adds to the local class of device */
    uint32_t handle;        /* set by the kit while published */
} SdpRecord;

/* RFCOMM server registration; serviceId is the server channel, set by the kit on open. */
typedef struct _RfService {
    uint8_t serviceId;
} RfService;

typedef struct _RfChannel {
    BtRemoteDevice* remDev;
    uint8_t dlci;
    uint8_t state; /* 0 closed, 1 open */
} RfChannel;

typedef struct _SppService {
    RfService service;
    SdpRecord* sdpRecord;
} SppService;

/* The program's operating-system part of a port. */
typedef struct _SppOsDev {
    int waitFd;            /* wake-up descriptor of SPPOS_Wait / SPPOS_Resume */
    pthread_mutex_t mutex; /* recursive device lock */
    RingBuf* rxRing;
    RingBuf* txRing;
} SppOsDev;

typedef uint8_t SppEvent;
enum {
    SPP_EVENT_REMDEV_CONNECTED = 0,    /* p.remDev */
    SPP_EVENT_REMDEV_DISCONNECTED = 1, /* p.reason */
    SPP_EVENT_DATA_RECEIVED = 2,       /* bytes are in the receive ring */
    SPP_EVENT_TX_DONE = 3,
    SPP_EVENT_MODEM_STATUS = 4,
    SPP_EVENT_LINE_STATUS = 5 /* p.lineStatus; 0x02 overrun: received bytes were dropped */
};

enum { SPP_LINE_STATUS_OVERRUN = 0x02 };

typedef struct _SppCallbackParms {
    SppEvent event;
    union {
        BtRemoteDevice* remDev;
        uint16_t reason; /* RFCOMM / L2CAP disconnection reason */
        uint8_t lineStatus;
    } p;
} SppCallbackParms;

struct _SppDev;
typedef void (*SppCallback)(struct _SppDev* dev, SppCallbackParms* parms);

enum { SPP_SERVER_PORT = 1, SPP_CLIENT_PORT = 2 };

/* Port states. */
enum {
    SPP_DEV_STATE_CLOSED = 0,
    SPP_DEV_STATE_OPEN = 1,
    SPP_DEV_STATE_CONNECTED = 2,
    SPP_DEV_STATE_CLOSING = 3
};

typedef struct _SppDev {
    uint8_t portType; /* SPP_SERVER_PORT */
    SppService* service;
    SppOsDev osDev;
    void* context; /* the program's */
    /* The kit's part. */
    uint8_t state;
    RfChannel channel;
    SppCallback callback;
    BtPacket* packets;
    uint8_t numPackets;
    BtRemoteDevice** remDevField;
} SppDev;

/* 0; 1 without a device. */
BtStatus SPP_InitDevice(SppDev* dev, BtPacket* packets, uint8_t numPackets);
/* Server port: 0 and the port listens; 1 for a bad device, 5 when already open. remDev receives
 * the peer on connection. */
BtStatus SPP_Open(SppDev* dev, BtRemoteDevice** remDev, SppCallback callback);
/* Listening: 0 and the port closed. Connected: 11 (the close waits for the channel; the
 * disconnected event follows once it is down and the port listens again). Closed: 1. */
BtStatus SPP_Close(SppDev* dev);
/* The port's state (SPP_DEV_STATE_*), read under the kit's lock. */
uint8_t SPP_GetState(const SppDev* dev);
/* Takes the channel down: 2 (the disconnected event follows); 17 without a connection. */
BtStatus RF_CloseChannel(RfChannel* channel);
/* Moves at most *len bytes into the transmit ring (SPPOS_WriteBuf); *len the number taken.
 * 17 without a connection (and *len 0). */
BtStatus SPP_Write(SppDev* dev, const uint8_t* buffer, uint16_t* len);
/* Takes at most *len bytes from the receive ring (SPPOS_ReadBuf); *len the number taken. */
BtStatus SPP_Read(SppDev* dev, uint8_t* buffer, uint16_t* len);

/* Operating-system hooks of a port, supplied by the program. */
BtStatus SPPOS_devOsInit(SppOsDev* osDev);
BtStatus SPPOS_devOsdeinit(SppOsDev* osDev);
void SPPOS_LockDev(SppOsDev* osDev);
void SPPOS_UnlockDev(SppOsDev* osDev);
/* 0 when woken within ms, 1 on time-out or error. */
BtStatus SPPOS_Wait(SppOsDev* osDev, uint16_t ms);
void SPPOS_Resume(SppOsDev* osDev);
BtStatus SPPOS_Ioctl(SppOsDev* osDev, uint16_t function, void* arg);
/* buffer NULL: drops *len bytes. */
BtStatus SPPOS_ReadBuf(SppOsDev* osDev, uint8_t* buffer, uint16_t* len);
BtStatus SPPOS_WriteBuf(SppOsDev* osDev, const uint8_t* buffer, uint16_t* len);
BtStatus SPPOS_DevRx(SppOsDev* osDev, const uint8_t* buffer, uint16_t* len);
void SPPOS_DevTx(SppOsDev* osDev, uint8_t** buffer, uint16_t* len);
void SPPOS_ReturnBuf(SppOsDev* osDev, uint16_t len);
uint16_t SPPOS_RxBytes(SppOsDev* osDev);
uint16_t SPPOS_RxFree(SppOsDev* osDev);
void SPPOS_FlushRx(SppOsDev* osDev);
void SPPOS_FlushTx(SppOsDev* osDev);
uint16_t SPPOS_isDataAvailable(SppOsDev* osDev);
uint16_t SPPOS_getWriteFree(SppOsDev* osDev);

#ifdef __cplusplus
}
#endif

#endif
