/* The Bluetooth stack kit's C API: the types, functions and events that the Bluetooth programs
 * and the port layer call. A program links one implementation of it. */
#ifndef BTKIT_H
#define BTKIT_H

#include <stdbool.h>
#include <stdint.h>

#include "bluesdk/bd_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BtStatus;
enum {
    BT_STATUS_SUCCESS = 0,
    BT_STATUS_FAILED = 1,
    BT_STATUS_PENDING = 2,
    BT_STATUS_IN_USE = 5,
    BT_STATUS_NOT_FOUND = 13,
    BT_STATUS_DEVICE_NOT_FOUND = 14,
    BT_STATUS_NO_CONNECTION = 17,
    BT_STATUS_IN_PROGRESS = 19
};

typedef uint8_t BtEventType;
enum {
    BTEVENT_LINK_CONNECT_IND = 4,
    BTEVENT_LINK_DISCONNECT = 6,
    BTEVENT_LINK_CONNECT_CNF = 7,
    BTEVENT_ACCESSIBLE_CHANGE = 10,
    BTEVENT_ROLE_CHANGE = 14,
    BTEVENT_SIMPLE_PAIRING_COMPLETE = 17,
    BTEVENT_REMOTE_FEATURES = 18,
    BTEVENT_REM_HOST_FEATURES = 20,
    BTEVENT_COMMAND_COMPLETE = 37,
    BTEVENT_PIN_REQ = 53,
    BTEVENT_PAIRING_COMPLETE = 54,
    BTEVENT_SECURITY3_COMPLETE = 57,
    BTEVENT_CONFIRM_NUMERIC_REQ = 61,
    BTEVENT_BOND_REQ = 64,
    BTEVENT_HCI_INITIALIZED = 101,
    BTEVENT_HCI_FATAL_ERROR = 102,
    BTEVENT_HCI_DEINITIALIZED = 103,
    BTEVENT_HCI_FAILED = 104
};

/* Remote-device states; 2 and 3 count as connected. */
enum { BDS_DISCONNECTED = 0, BDS_OUT_CON = 1, BDS_IN_CON = 2, BDS_CONNECTED = 3, BDS_OUT_DISC = 4 };

/* Device-list state bits. */
enum { BDS_IN_RANGE = 0x01, BDS_PAIRED = 0x02, BDS_TRUSTED = 0x04 };

/* HCI event that completes a command. */
enum { HCE_COMMAND_COMPLETE = 14 };

typedef struct _BtDevAddr {
    BD_ADDR addr;
    uint8_t addrType;
} BtDevAddr;

typedef struct _BtDeviceRecord {
    BD_ADDR bdAddr;
    uint8_t addrType;
    uint8_t crlType;
    uint8_t keyMaterial[4];
    uint8_t linkKey[16];
    uint8_t extraKeys[48];
} BtDeviceRecord;

/* Link modes of a connected device. */
enum { BLM_ACTIVE_MODE = 0, BLM_HOLD_MODE = 1, BLM_SNIFF_MODE = 2, BLM_PARK_MODE = 3 };

typedef struct BtRemoteDevice {
    BD_ADDR bdAddr;
    uint8_t state;
    uint16_t hciHandle;
    uint32_t classOfDevice;
    uint8_t mode; /* BLM_* */
    uint8_t role; /* this unit's role on the link: 0 master, 1 slave */
} BtRemoteDevice;

typedef struct BtDeviceContext {
    BD_ADDR addr;
    uint8_t state;
    BtRemoteDevice* link;
    uint32_t classOfDevice;
} BtDeviceContext;

struct BtEvent;
typedef void (*BtCallback)(const struct BtEvent* event);

typedef struct BtHandler {
    BtCallback callback;
    uint32_t eventMask;
} BtHandler;

/* An HCI command sent with ME_SendHciCommandSync; completed by event 37. */
typedef struct MeCommandToken {
    BtCallback callback;
    struct {
        uint16_t hciCommand;
        uint8_t parmLen;
        uint8_t parms[16];
        uint8_t event;
    } in;
    struct {
        uint8_t event; /* HCI event that completed the command, 0 none */
        uint8_t parmLen;
        const uint8_t* parms; /* return parameters, valid during the callback */
    } p;
} MeCommandToken;

typedef struct BtEvent {
    BtEventType eType;
    uint8_t errCode;
    BtHandler* handler;
    union {
        BtRemoteDevice* remDev;
        struct {
            BtRemoteDevice* remDev;
            uint8_t pinLen;
        } pinReq;
        struct {
            BtRemoteDevice* remDev;
            uint32_t numeric;
            uint8_t bondingMode;
            bool bondingModeComplete;
            uint8_t remBondingMode;
            bool keyReplace;
        } userIoReq;
        struct {
            BtRemoteDevice* remDev;
            uint8_t features[8];
        } remoteFeatures;
        struct {
            BtRemoteDevice* remDev;
            uint8_t newRole; /* 0 master, 1 slave */
        } roleChange;
        MeCommandToken* meToken;
        uint8_t hciFatalReason;
        BtDeviceContext* device;
        const void* family; /* data of an event of a family declared in its own header */
    } p;
} BtEvent;

/* Event manager (called by the port layer). */
bool EVM_Init(void);
void EVM_Process(void);
/* Stops the kit while the stack thread still runs (called by OS_Deinit). */
void EVM_Deinit(void);

/* Starts an HCI reset: 2 pending (the completion reaches RADIO_EventHandler), else failed. */
BtStatus HCI_Reset(void);

/* Management entity. */
BtStatus ME_RegisterGlobalHandler(BtHandler* handler);
BtStatus ME_UnregisterGlobalHandler(BtHandler* handler);
BtStatus ME_SetEventMask(BtHandler* handler, uint32_t mask);
BtStatus ME_SetAccessibleModeNC(uint8_t mode, const void* info);
BtStatus ME_SetAccessibleModeC(uint8_t mode, const void* info);
BtStatus ME_SetLocalDeviceName(const uint8_t* name, uint8_t length);
BtStatus ME_SetClassOfDevice(uint32_t classOfDevice);
BtStatus ME_SetConnectionRole(uint8_t role);
BtStatus ME_SetDefaultLinkPolicy(uint16_t inACL, uint16_t outACL);
uint8_t ME_GetBtFeatures(uint8_t byte);
BtStatus ME_ReadLocalBdAddr(BD_ADDR* address);
BtRemoteDevice* ME_FindRemoteDeviceP(const uint8_t* address);
uint8_t ME_GetRemDevState(const BtRemoteDevice* remDev);
BtStatus ME_ForceDisconnectLinkWithReason(BtHandler* handler, BtRemoteDevice* remDev, uint8_t reason,
                                          bool forceDisconnect);
BtStatus ME_SendHciCommandSync(MeCommandToken* token);
/* Leaves sniff mode: 0 when the device is not in sniff mode, 2 when the change is under way,
 * 17 without a link. */
BtStatus ME_StopSniff(BtRemoteDevice* remDev);

/* Security. */
BtStatus SEC_RegisterPairingHandler(BtHandler* handler);
BtStatus SEC_RegisterAuthorizeHandler(BtHandler* handler);
BtStatus SEC_SetAuthRequirements(uint8_t requirements);
BtStatus SEC_SetBondingMode(uint8_t mode);
BtStatus SEC_SetIoCapabilities(uint8_t capabilities);
BtStatus SEC_EnableSecurityMode3(BtHandler* handler, bool encryption);
BtStatus SEC_DisableSecurityMode3(BtHandler* handler);
BtStatus SEC_SetPin(BtRemoteDevice* remDev, const uint8_t* pin, uint8_t length, uint8_t type);
BtStatus SEC_UserConfirm(BtRemoteDevice* remDev, bool accept, uint8_t type);

/* Device list. */
BtStatus DS_RegisterMonitorHandler(BtHandler* handler);
/* *last NULL starts the walk; SUCCESS and the next entry, or NOT_FOUND at the end. */
BtStatus DS_EnumDeviceList(BtDeviceContext** last);
BtStatus DS_DeleteDevice(const BD_ADDR* address);
BtDeviceContext* DS_FindDevice(const BD_ADDR* address);

/* Connection manager: data (ACL) links and audio (SCO/eSCO) links per handler.
 *
 * Results: 0 done, 2 pending (the outcome follows as an event to the handler on the stack
 * thread), anything else failed and nothing changed. Chosen where nothing else fixes them:
 * - CMGR_RegisterHandler: 1 without handler or callback, 5 when already registered.
 * - CMGR_DeregisterHandler: 13 when not registered; releases the handler's data link.
 * - CMGR_CreateDataLink: 0 and the handler bound when the device's ACL is up; 2 otherwise
 *   (event 1; a device out of range fails with status 1, error 0x04 page time-out);
 *   5 while the handler holds a link to another device.
 * - CMGR_RemoveDataLink: 0 (also without a link); an ACL this manager opened goes down
 *   when its last handler lets go (global event 6, error 0x16).
 * - CmgrRegisterAudioHandler: 17 without a data link; 5 when the device already has a
 *   request handler. CmgrDeregisterAudioHandler: 13 when not an audio handler.
 * - CMGR_CreateAudioLink: 17 without an ACL; 0 when the audio link is up; 19 while one is
 *   being set up; else 2 (event 5 to the device's audio handlers and the caller).
 * - CMGR_RemoveAudioLink: 17 without an audio link; else 2 (event 6, error 0x16).
 * - CMGR_AcceptAudioLink: 1 without a pending request; reason 0 accepts: 2 (event 5);
 *   another reason refuses the request: 0, no event.
 * Audio links set up here are eSCO; the air coding is transparent (3) for default parameter
 * sets 6 and above, else CVSD (2). Connection handles start at 0x0040 (ACL), 0x0100 (SCO). */
typedef uint8_t CmgrEvent;
enum {
    CMEVENT_DATA_LINK_CON_CNF = 1,
    CMEVENT_DATA_LINK_CON_IND = 2,
    CMEVENT_DATA_LINK_DIS = 3,
    CMEVENT_AUDIO_LINK_REQ = 4,
    CMEVENT_AUDIO_LINK_CON = 5,
    CMEVENT_AUDIO_LINK_DIS = 6,
    CMEVENT_AUDIO_DATA = 7,
    CMEVENT_AUDIO_DATA_SENT = 8
};

/* HCI link types and air coding formats of an audio link. */
enum { BLT_SCO = 0, BLT_ESCO = 2 };
enum { BSAM_ULAW = 0, BSAM_ALAW = 1, BSAM_CVSD = 2, BSAM_TRANSPARENT = 3 };

typedef struct BtScoConnect {
    uint16_t scoHciHandle;
    uint8_t scoLinkType;       /* BLT_SCO or BLT_ESCO */
    uint8_t scoAirMode;        /* BSAM_* */
    uint16_t scoVoiceSettings; /* HCI voice setting; the two low bits are the air coding */
} BtScoConnect;

/* Sniff parameters in baseband slots. */
typedef struct BtSniffInfo {
    uint16_t maxInterval;
    uint16_t minInterval;
    uint16_t attempt;
    uint16_t timeout;
} BtSniffInfo;

struct _CmgrHandler;
typedef void (*CmgrCallback)(struct _CmgrHandler* handler, CmgrEvent event, BtStatus status);

/* Owned by the caller, all zero before registration. */
typedef struct _CmgrHandler {
    CmgrCallback callback;
    BtRemoteDevice* remDev;   /* device of the handler's data link, NULL when none */
    BtDeviceContext* bdc;     /* its device-list entry */
    BtScoConnect* scoConnect; /* the device's audio link while requested or up, else NULL */
    uint8_t errCode;          /* HCI error code of the last event delivered */
    uint8_t flags;            /* kit's bookkeeping */
    const uint8_t* audioData; /* CMEVENT_AUDIO_DATA: the received payload, valid during the event */
    uint16_t audioDataLen;
    struct BtPacket* sentPacket; /* CMEVENT_AUDIO_DATA_SENT: the packet handed back */
} CmgrHandler;

/* One packet sent on an audio link; the caller's until CMEVENT_AUDIO_DATA_SENT hands it back. */
typedef struct BtPacket {
    uint8_t* data;
    uint16_t dataLen;
} BtPacket;
/* Sends audio data over HCI: 2 pending (event 8 to the device's audio handlers follows), 17
 * without an audio link. */
BtStatus SCO_SendData(BtScoConnect* sco, BtPacket* packet);

BtStatus CMGR_RegisterHandler(CmgrHandler* handler, CmgrCallback callback);
BtStatus CMGR_DeregisterHandler(CmgrHandler* handler);
BtStatus CMGR_CreateDataLink(CmgrHandler* handler, const BD_ADDR* address);
BtStatus CMGR_RemoveDataLink(CmgrHandler* handler);
bool CMGR_IsLinkUp(const CmgrHandler* handler);
/* requests true: the handler also receives and answers the device's audio requests. */
BtStatus CmgrRegisterAudioHandler(CmgrHandler* handler, bool requests);
BtStatus CmgrDeregisterAudioHandler(CmgrHandler* handler);
BtStatus CMGR_CreateAudioLink(CmgrHandler* handler);
BtStatus CMGR_RemoveAudioLink(CmgrHandler* handler);
BtStatus CMGR_AcceptAudioLink(CmgrHandler* handler, uint8_t reason);
bool CMGR_IsAudioUp(const CmgrHandler* handler);
BtStatus CMGR_SetAudioVoiceSettings(uint16_t settings);
BtStatus CMGR_SetAudioDefaultParms(uint8_t parms);
BtStatus CMGR_SetAudioChannelType(uint8_t type);
BtStatus CMGR_SetSniffTimer(CmgrHandler* handler, const BtSniffInfo* info, uint32_t ms);
BtStatus CMGR_ClearSniffTimer(CmgrHandler* handler);

void ME_GetBdAddr(const BtRemoteDevice* remDev, BD_ADDR* address);

/* Value names for logs: "BtStatus", "HcStatus" (HCI error codes), "BtEventType", "CmgrEvent",
 * and the types registered by the programs; "UNKNOWN" for anything else. */
typedef struct XadEntry {
    uint32_t value;
    const char* name;
} XadEntry;
BtStatus XAD_RegisterDecoder(const char* type, const XadEntry* entries, uint16_t count);
const char* XAD_Decode(const char* type, uint32_t value);
/* "XX:XX:XX:XX:XX:XX", octet 5 first; buffer of at least 18 bytes. */
char* bdaddr_ntoa(const BD_ADDR* address, char* buffer);

/* Device-database hooks the program supplies. */
BtStatus DDB_Open(const BD_ADDR* localAddress);
BtStatus DDB_Close(void);
BtStatus DDB_Flush(void);
BtStatus DDB_AddRecord(const BtDeviceRecord* record);
BtStatus DDB_DeleteRecord(unsigned long index);
BtStatus DDB_FindRecord(const BtDevAddr* key, unsigned char crlType, BtDeviceRecord* record);
BtStatus DDB_FindRecordEx(const BtDevAddr* key, unsigned char crlType, BtDeviceRecord* record);
unsigned long DDB_EnumDeviceRecords(unsigned long index, BtDeviceRecord* record, const BtDevAddr* filter);
/* The radio hooks (RADIO_*) are declared with the port layer. */

#ifdef __cplusplus
}
#endif

#endif
