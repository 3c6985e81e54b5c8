/* The stack kit's hands-free unit (HF) family: one channel toward a phone (the audio gateway),
 * its service level connection, its commands and the events of the phone.
 *
 * Every HF event reaches the channel's callback on the stack thread. A command is queued with a
 * caller-owned HfCommand that stays untouched until its completion: the call answers 2 (pending)
 * and, for every queued command, exactly one HF_EVENT_COMMAND_COMPLETE follows, preceded by the
 * events of the lines the phone answered with (HF_EVENT_AT_RESULT_DATA for lines the kit does not
 * decode). When the service link goes down, every queued command completes with 17 (no
 * connection) before HF_EVENT_SERVICE_DISCONNECTED. A text given with a command stays the
 * caller's until the completion; the kit may write a terminating zero one place past a dial or
 * location text of the given length. */
#ifndef BLUESDK_HF_H
#define BLUESDK_HF_H

#include "bluesdk/btkit.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t HfEvent;
enum {
    HF_EVENT_SERVICE_CONNECT_REQ = 0, /* p.addr: a phone asks for a service link; answer HF_ConnectionRsp */
    HF_EVENT_SERVICE_CONNECT_IND = 1, /* status of an incoming connection */
    HF_EVENT_SERVICE_CONNECTED = 2,   /* status, errCode, remDev */
    HF_EVENT_SERVICE_DISCONNECTED = 3,
    HF_EVENT_AUDIO_CONNECTED = 4,
    HF_EVENT_AUDIO_DISCONNECTED = 5, /* p.reason */
    HF_EVENT_AUDIO_DATA = 6,
    HF_EVENT_AUDIO_DATA_SENT = 7,
    HF_EVENT_GATEWAY_FEATURES = 8, /* p.features */
    HF_EVENT_GW_HOLD_FEATURES = 9, /* p.holdFeatures */
    HF_EVENT_CALL_STATE = 10,      /* 10 to 13: the kit's own call tracking */
    HF_EVENT_CALL_ID = 11,
    HF_EVENT_CALL_ACTIVE = 12,
    HF_EVENT_CALL_HELD = 13,
    HF_EVENT_CALL_IND = 14, /* p.value for 14 to 16 and 22 to 25 */
    HF_EVENT_CALLSETUP_IND = 15,
    HF_EVENT_CALLHELD_IND = 16,
    HF_EVENT_RING_IND = 17,
    HF_EVENT_WAIT_NOTIFY = 18,        /* p.wait (NULL when the phone gave nothing) */
    HF_EVENT_CALLER_ID_NOTIFY = 19,   /* p.callerId */
    HF_EVENT_CURRENT_CALL_STATE = 20, /* p.callList */
    HF_EVENT_RESPONSE_HOLD = 21,      /* p.value */
    HF_EVENT_SERVICE_IND = 22,
    HF_EVENT_BATTERY_IND = 23,
    HF_EVENT_SIGNAL_IND = 24,
    HF_EVENT_ROAM_IND = 25,
    HF_EVENT_SMS_IND = 26,
    HF_EVENT_VOICE_REC_STATE = 27,  /* p.value, 1 on */
    HF_EVENT_VOICE_TAG_NUMBER = 28, /* p.text */
    HF_EVENT_SPEAKER_VOLUME = 29,   /* p.value */
    HF_EVENT_MIC_VOLUME = 30,
    HF_EVENT_IN_BAND_RING = 31,      /* p.value, 1 on */
    HF_EVENT_NETWORK_OPERATOR = 32,  /* p.text */
    HF_EVENT_SUBSCRIBER_NUMBER = 33, /* p.subscriber */
    HF_EVENT_NO_CARRIER = 34,
    HF_EVENT_BUSY = 35,
    HF_EVENT_NO_ANSWER = 36,
    HF_EVENT_DELAYED = 37,
    HF_EVENT_BLACKLISTED = 38,
    HF_EVENT_OK = 39, /* 39 to 42: result codes the kit reports on its own */
    HF_EVENT_ERROR = 40,
    HF_EVENT_CME_ERROR = 41,
    HF_EVENT_UNKNOWN_RESULT = 42,
    HF_EVENT_AT_RESULT_DATA = 43,       /* p.data: one undecoded line of the command being executed */
    HF_EVENT_COMMAND_COMPLETE = 44,     /* status, p.command */
    HF_EVENT_SELECTED_CODEC = 45,       /* p.codec */
    HF_EVENT_GW_HF_INDICATORS = 46,     /* p.hfIndicators */
    HF_EVENT_GW_HF_INDICATOR_STATE = 47 /* p.hfIndicatorState */
};

/* Command types, as a completed HfCommand reports them. */
enum {
    HF_COMMAND_ANSWER_CALL = 0,
    HF_COMMAND_DIAL_NUMBER = 1,
    HF_COMMAND_DIAL_MEMORY = 2,
    HF_COMMAND_REDIAL = 3,
    HF_COMMAND_CALL_HOLD = 4,
    HF_COMMAND_QUERY_RESPONSE_HOLD = 5,
    HF_COMMAND_RESPONSE_HOLD = 6,
    HF_COMMAND_HANGUP_CALL = 7,
    HF_COMMAND_LIST_CURRENT_CALLS = 8,
    HF_COMMAND_ENABLE_CID_NOTIFY = 9,
    HF_COMMAND_ENABLE_WAIT_NOTIFY = 10,
    HF_COMMAND_GENERATE_DTMF = 11,
    HF_COMMAND_GET_LAST_VOICE_TAG = 12,
    HF_COMMAND_VOICE_RECOGNITION = 13,
    HF_COMMAND_DISABLE_NREC = 14,
    HF_COMMAND_REPORT_MIC_VOLUME = 15,
    HF_COMMAND_REPORT_SPEAKER_VOLUME = 16,
    HF_COMMAND_QUERY_NET_OPER_F = 17,
    HF_COMMAND_QUERY_NET_OPER = 18,
    HF_COMMAND_QUERY_SUBSCRIBER_NUM = 19,
    HF_COMMAND_ENABLE_EXTENDED_ERR = 20,
    HF_COMMAND_SEND_AT_COMMAND = 21,
    HF_COMMAND_HF_IND_VALUE = 31
};

/* Indicator kinds of the phone's announced list (HF_GetIndicatorKinds). */
enum {
    HF_IND_CALL = 0,
    HF_IND_SIGNAL = 1,
    HF_IND_SERVICE = 2,
    HF_IND_ROAM = 3,
    HF_IND_SMS = 4,
    HF_IND_BATTERY = 5,
    HF_IND_CALL_SETUP = 6,
    HF_IND_CALLSETUP = 7,
    HF_IND_CALL_HELD = 8,
    HF_IND_UNKNOWN = 255
};

enum { HF_MAX_INDICATORS = 20, HF_MAX_HF_INDICATORS = 20, HF_MAX_AT_TEXT = 1024 };

/* Local feature bits (HFP hands-free supported features). */
enum { HF_FEATURE_VOLUME_CONTROL = 0x10 };

typedef struct HfCommand {
    uint8_t type;     /* HF_COMMAND_*, set by the kit */
    uint8_t cmeError; /* +CME ERROR code of a failed command, 0 when none */
    /* The kit's own. */
    uint32_t arg1;
    uint32_t arg2;
    const char* text;
    uint16_t textLen;
    struct HfCommand* next;
} HfCommand;

/* Owned by the caller, all zero before HF_RegisterSec; the kit's state of the channel. */
struct _HfChannel;
struct _HfCallbackParms;
typedef void (*HfCallback)(struct _HfChannel* channel, struct _HfCallbackParms* parms);

typedef struct _HfChannel {
    HfCallback callback;
    BtRemoteDevice* remDev; /* the phone while the service link is up */
    uint8_t state;          /* kit's bookkeeping */
    HfCommand* queue;       /* commands not yet completed, oldest first */
} HfChannel;

typedef struct HfCallWaitParms {
    const char* number; /* NULL when absent */
    uint8_t classmap;
    uint8_t type;
} HfCallWaitParms;

typedef struct HfCallerIdParms {
    const char* number;
    uint8_t type;
} HfCallerIdParms;

typedef struct HfCallListParms {
    uint8_t index;
    uint8_t dir;
    uint8_t state;
    uint8_t mode;
    uint8_t multiParty;
    const char* number;
    uint8_t type;
    const char* name;
} HfCallListParms;

typedef struct HfSubscriberNum {
    const char* number;
    uint8_t type;
    uint8_t service;
} HfSubscriberNum;

typedef struct HfAtData {
    const char* text; /* zero-terminated */
    uint16_t len;
} HfAtData;

typedef struct HfHfIndicators {
    uint8_t count; /* as the phone announced it; at most HF_MAX_HF_INDICATORS ids are held */
    uint16_t ids[HF_MAX_HF_INDICATORS];
} HfHfIndicators;

typedef struct HfHfIndicatorState {
    uint16_t id;
    uint8_t state;
} HfHfIndicatorState;

typedef struct _HfCallbackParms {
    HfEvent event;
    BtStatus status;
    uint8_t errCode;
    BtRemoteDevice* remDev;
    union {
        const BD_ADDR* addr;
        uint32_t features;
        uint8_t holdFeatures;
        uint8_t value;
        uint16_t reason;
        uint16_t codec;
        const HfCallWaitParms* wait;
        const HfCallerIdParms* callerId;
        const HfCallListParms* callList;
        const char* text;
        const HfSubscriberNum* subscriber;
        const HfAtData* data;
        HfCommand* command;
        const HfHfIndicators* hfIndicators;
        const HfHfIndicatorState* hfIndicatorState;
    } p;
} HfCallbackParms;

BtStatus HF_RegisterSec(HfChannel* channel, HfCallback callback, const void* security);
BtStatus HF_Deregister(HfChannel* channel);
uint32_t HF_GetLocalFeatures(void);
BtStatus HF_SetLocalFeatures(uint32_t features);
BtStatus HF_CreateServiceLink(HfChannel* channel, const BD_ADDR* address);
BtStatus HF_DisconnectServiceLink(HfChannel* channel);
BtStatus HF_ConnectionRsp(HfChannel* channel, bool accept, const BD_ADDR* address);
bool HF_IsChannelOpen(HfChannel* channel);
bool HF_IsHandsfreeConnected(HfChannel* channel);
BtStatus HF_CreateAudioLink(HfChannel* channel);
BtStatus HF_CompleteCodecNegotiation(HfChannel* channel);
BtStatus HF_DisconnectAudioLink(HfChannel* channel);
bool HF_IsAudioConnected(HfChannel* channel);
/* The gateway's address; false when the channel has no link. */
bool HF_GetRemoteBDAddr(HfChannel* channel, BD_ADDR* address);
/* The phone's announced indicator kinds (HF_IND_*), at most HF_MAX_INDICATORS; returns the count. */
uint8_t HF_GetIndicatorKinds(HfChannel* channel, uint8_t kinds[HF_MAX_INDICATORS]);
/* The command being executed (the head of the queue), NULL when none. */
HfCommand* HF_GetCurrentCommand(HfChannel* channel);

BtStatus HF_HfIndicatorValue(HfChannel* channel, uint16_t id, uint32_t value, HfCommand* command);
BtStatus HF_EnableExtendedErrors(HfChannel* channel, HfCommand* command);
BtStatus HF_AnswerCall(HfChannel* channel, HfCommand* command);
BtStatus HF_DialNumber(HfChannel* channel, char* number, uint16_t len, HfCommand* command);
BtStatus HF_Redial(HfChannel* channel, HfCommand* command);
BtStatus HF_MemoryDial(HfChannel* channel, char* location, uint16_t len, HfCommand* command);
BtStatus HF_Hangup(HfChannel* channel, HfCommand* command);
BtStatus HF_ListCurrentCalls(HfChannel* channel, HfCommand* command);
BtStatus HF_EnableCallerIdNotify(HfChannel* channel, bool enable, HfCommand* command);
BtStatus HF_EnableCallWaitNotify(HfChannel* channel, bool enable, HfCommand* command);
/* action 0 release held, 1 release active, 2 hold active, 3 add held, 4 transfer. */
BtStatus HF_CallHold(HfChannel* channel, uint8_t action, uint8_t index, HfCommand* command);
BtStatus HF_GenerateDtmf(HfChannel* channel, uint8_t tone, HfCommand* command);
BtStatus HF_QueryNetworkOperF(HfChannel* channel, HfCommand* command);
BtStatus HF_QueryNetworkOper(HfChannel* channel, HfCommand* command);
BtStatus HF_QuerySubscriberNumber(HfChannel* channel, HfCommand* command);
BtStatus HF_ReportMicVolume(HfChannel* channel, uint8_t gain, HfCommand* command);
BtStatus HF_ReportSpeakerVolume(HfChannel* channel, uint8_t gain, HfCommand* command);
BtStatus HF_EnableVoiceRecognition(HfChannel* channel, bool enable, HfCommand* command);
BtStatus HF_QueryResponseHold(HfChannel* channel, HfCommand* command);
/* 0 hold, 1 accept, 2 reject. */
BtStatus HF_ResponseHold(HfChannel* channel, uint8_t action, HfCommand* command);
BtStatus HF_DisableNREC(HfChannel* channel, HfCommand* command);
BtStatus HF_GetLastVoiceTag(HfChannel* channel, HfCommand* command);
/* The whole command line; 1 for a text of more than HF_MAX_AT_TEXT characters. */
BtStatus HF_SendAtCommand(HfChannel* channel, const char* text, HfCommand* command);

#ifdef __cplusplus
}
#endif

#endif
