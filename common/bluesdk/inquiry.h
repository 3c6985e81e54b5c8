/* The stack kit's inquiry family: device search, remote names and the extended inquiry
 * response.
 *
 * Inquiry results (1), the inquiry's end (2), its cancellation (3) and the inquiry mode
 * confirmation (24) reach the global handlers on the stack thread. A remote-name request stays
 * the caller's until its result (31) reaches the request's handler; the result's data is valid
 * during the callback only. Event data is in BtEvent p.family (types below). */
#ifndef BLUESDK_INQUIRY_H
#define BLUESDK_INQUIRY_H

#include "bluesdk/btkit.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    BTEVENT_INQUIRY_RESULT = 1,   /* p.family: const BtInquiryResult* */
    BTEVENT_INQUIRY_COMPLETE = 2, /* errCode */
    BTEVENT_INQUIRY_CANCELED = 3,
    BTEVENT_SET_INQUIRY_MODE_CNF = 24,
    BTEVENT_NAME_RESULT = 31 /* p.family: const MeNameResult*; errCode */
};

/* General inquiry access code. */
enum { BT_IAC_GIAC = 0x9E8B33 };
/* Inquiry modes; 2 gives results with extended inquiry data. */
enum { INQ_MODE_NORMAL = 0, INQ_MODE_RSSI = 1, INQ_MODE_EXTENDED = 2 };
/* Extended inquiry data types. */
enum {
    BT_EIR_FLAGS = 1,
    BT_EIR_SRV_CLASS_16_PART = 2,
    BT_EIR_SRV_CLASS_16_WHOLE = 3,
    BT_EIR_SRV_CLASS_32_PART = 4,
    BT_EIR_SRV_CLASS_32_WHOLE = 5,
    BT_EIR_SRV_CLASS_128_PART = 6,
    BT_EIR_SRV_CLASS_128_WHOLE = 7,
    BT_EIR_REM_NAME_PART = 8,
    BT_EIR_REM_NAME_WHOLE = 9,
    BT_EIR_TX_POWER = 10
};
enum { BT_EIR_SIZE = 240 };

typedef struct BtInquiryResult {
    BD_ADDR bdAddr;
    uint8_t psRepMode;
    uint16_t clockOffset;
    uint32_t classOfDevice;
    int8_t rssi;
    uint8_t inqMode;                 /* INQ_MODE_* */
    uint8_t extInqResp[BT_EIR_SIZE]; /* with INQ_MODE_EXTENDED */
} BtInquiryResult;

typedef struct BtPageScanInfo {
    uint8_t psRepMode;
    uint8_t psMode;
    uint16_t clockOffset;
} BtPageScanInfo;

/* A remote-name request; busy from ME_GetRemoteDeviceName until its result. */
typedef struct MeNameRequest {
    BtHandler* handler;
    BD_ADDR bdAddr;
    BtPageScanInfo psi;
} MeNameRequest;

typedef struct MeNameResult {
    MeNameRequest* request;
    BD_ADDR bdAddr;
    const char* name; /* not terminated */
    uint8_t length;
} MeNameResult;

/* 2 pending (event 24 follows). */
BtStatus ME_SetInquiryMode(uint8_t mode);
/* 2 pending: results follow, then event 2 after at most length x 1.28 s or maxResp results. */
BtStatus ME_Inquiry(uint32_t lap, uint8_t length, uint8_t maxResp);
/* 2 pending (event 3 follows); 1 without a running inquiry. */
BtStatus ME_CancelInquiry(void);
/* 2 pending (event 31 to the request's handler); 1 without handler; 5 while the request is busy. */
BtStatus ME_GetRemoteDeviceName(MeNameRequest* request);
/* The page-scan data the kit keeps for a device of its list; 14 when it is not listed. */
BtStatus DS_GetPageScanInfo(const BD_ADDR* address, BtPageScanInfo* psi);
/* The data of the first item of `type` in extended inquiry data, or NULL; its length in *length. */
const uint8_t* ME_GetEirAdData(const uint8_t* eir, uint8_t type, uint8_t* length);
/* The controller's HCI version number (4 for Bluetooth 2.1, 6 for 4.0). */
uint8_t ME_GetBtVersion(void);
/* Builds the unit's extended inquiry response into `buffer`; returns its length. */
uint8_t ME_AutoCreateExtInquiryRsp(uint8_t* buffer, uint8_t size);
BtStatus ME_SetExtInquiryRsp(uint8_t fec, const uint8_t* buffer, uint8_t length);

#ifdef __cplusplus
}
#endif

#endif
