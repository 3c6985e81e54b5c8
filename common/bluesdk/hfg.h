/* The stack kit's hands-free audio-gateway (HFG) family: channels toward hands-free units (a
 * head unit, a handset), their service level connections, the commands those units send and the
 * results the gateway sends back.
 *
 * Channels are numbered in the order they were registered. Every event reaches the channel's
 * callback on the stack thread. The service level connection (AT+BRSF, AT+CIND, AT+CMER,
 * AT+CHLD=?) is run by the kit; HFG_EVENT_SERVICE_CONNECTED follows when it is complete. A
 * result sent with HFG_SendHfResults takes a caller-owned response record: the call answers 2
 * (pending) when the kit keeps the record, and then hands it back with
 * HFG_EVENT_RESPONSE_COMPLETE; with any other status the record is the caller's again at once.
 * A text handed over with a result (a number, an operator name) must stay untouched until the
 * response-complete event. */
#ifndef BLUESDK_HFG_H
#define BLUESDK_HFG_H

#include "bluesdk/btkit.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t HfgEvent;
enum {
    HFG_EVENT_SERVICE_CONNECT_REQ = 0,  /* p.addr: a unit asks for a service link; answer HFG_ConnectionRsp */
    HFG_EVENT_SERVICE_CONNECT_IND = 1,  /* p.addr: the link is accepted, its set-up runs */
    HFG_EVENT_SERVICE_CONNECTED = 2,    /* p.addr */
    HFG_EVENT_SERVICE_DISCONNECTED = 3, /* p.addr, reason */
    HFG_EVENT_AUDIO_CONNECTED = 4,
    HFG_EVENT_AUDIO_DISCONNECTED = 5, /* reason */
    HFG_EVENT_HANDSFREE_FEATURES = 6, /* p.features */
    HFG_EVENT_AUDIO_DATA = 7,
    HFG_EVENT_AUDIO_DATA_SENT = 8,
    HFG_EVENT_ANSWER_CALL = 9,
    HFG_EVENT_DIAL_NUMBER = 10, /* p.phoneNumber */
    HFG_EVENT_MEMORY_DIAL = 11, /* p.phoneNumber: the location */
    HFG_EVENT_REDIAL = 12,
    HFG_EVENT_CALL_HOLD = 13, /* p.hold */
    HFG_EVENT_QUERY_RESPONSE_HOLD = 14,
    HFG_EVENT_RESPONSE_HOLD = 15, /* p.respHold: 0 hold, 1 accept, 2 reject */
    HFG_EVENT_HANGUP = 16,
    HFG_EVENT_LIST_CURRENT_CALLS = 17,
    HFG_EVENT_ENABLE_CALLER_ID = 18,    /* p.enabled */
    HFG_EVENT_ENABLE_CALL_WAITING = 19, /* p.enabled */
    HFG_EVENT_GENERATE_DTMF = 20,       /* p.dtmf */
    HFG_EVENT_GET_LAST_VOICE_TAG = 21,
    HFG_EVENT_ENABLE_VOICE_RECOGNITION = 22, /* p.enabled */
    HFG_EVENT_DISABLE_NREC = 23,
    HFG_EVENT_REPORT_MIC_VOLUME = 24, /* p.gain */
    HFG_EVENT_REPORT_SPK_VOLUME = 25, /* p.gain */
    HFG_EVENT_QUERY_NETWORK_OPERATOR = 26,
    HFG_EVENT_QUERY_SUBSCRIBER_NUMBER = 27,
    HFG_EVENT_ENABLE_EXTENDED_ERRORS = 28,
    HFG_EVENT_AT_COMMAND_DATA = 29,   /* p.data: a line the kit does not decode */
    HFG_EVENT_RESPONSE_COMPLETE = 30, /* p.response: the record handed back */
    HFG_EVENT_KEYPAD_CONTROL = 31,
    HFG_EVENT_HF_CODECS = 32, /* p.codecs */
    HFG_EVENT_CODEC_CONNECT_IND = 33,
    HFG_EVENT_CODEC_SELECTED = 34,     /* p.codec */
    HFG_EVENT_HF_INDICATORS = 35,      /* p.hfIndicators: AT+BIND=... */
    HFG_EVENT_HF_INDICATORS_READ = 36, /* AT+BIND? */
    HFG_EVENT_HF_INDICATORS_TEST = 37, /* AT+BIND=? */
    HFG_EVENT_HF_INDICATOR_VALUE = 38, /* p.hfIndicatorValue: AT+BIEV */
    HFG_EVENT_SET_NETWORK_OPERATOR_FORMAT = 39
};

/* Result commands of HFG_SendHfResults and what their parameter is. */
enum {
    AT_OK = 0,         /* none */
    AT_ERROR = 1,      /* the +CME ERROR code (0: a plain ERROR) */
    AT_RING = 2,       /* none */
    AT_NO_CARRIER = 6, /* none, also 7 to 10 */
    AT_BUSY = 7,
    AT_NO_ANSWER = 8,
    AT_DELAYED = 9,
    AT_BLACKLISTED = 10,
    AT_RAW = 11,                 /* const char*: a text sent as it is */
    AT_MICROPHONE_GAIN = 256,    /* the gain */
    AT_SPEAKER_GAIN = 257,       /* the gain */
    AT_CALL_WAIT_NOTIFY = 515,   /* const HfgCallWaitParms* */
    AT_CALL_ID = 519,            /* const HfgCallerIdParms* */
    AT_VOICE_TAG = 523,          /* const char*: the number */
    AT_IN_BAND_RING_TONE = 528,  /* the state */
    AT_RESPONSE_AND_HOLD = 529,  /* 0 hold, 1 accept, 2 reject */
    AT_SUBSCRIBER_NUM = 530,     /* const HfgSubscriberNum* */
    AT_LIST_CURRENT_CALLS = 531, /* const HfgCallListParms* */
    AT_NETWORK_OPERATOR = 4628   /* const HfgNetworkOperator* */
};

/* Indicators of HFG_SetIndicatorValue, in the order the kit announces them. */
enum {
    HFG_IND_SERVICE = 1,
    HFG_IND_CALL = 2,
    HFG_IND_CALL_SETUP = 3,
    HFG_IND_CALL_HELD = 4,
    HFG_IND_BATTERY = 5,
    HFG_IND_SIGNAL = 6,
    HFG_IND_ROAMING = 7
};

/* Local feature bits (HFP audio-gateway supported features). */
enum {
    HFG_FEATURE_THREE_WAY_CALLS = 0x1,
    HFG_FEATURE_ECHO_NOISE = 0x2,
    HFG_FEATURE_VOICE_RECOGNITION = 0x4,
    HFG_FEATURE_RING_TONE = 0x8,
    HFG_FEATURE_VOICE_TAG = 0x10,
    HFG_FEATURE_REJECT = 0x20,
    HFG_FEATURE_ENHANCED_CALL_STATUS = 0x40,
    HFG_FEATURE_ENHANCED_CALL_CTRL = 0x80,
    HFG_FEATURE_EXTENDED_ERRORS = 0x100,
    HFG_FEATURE_CODEC_NEGOTIATION = 0x200,
    HFG_FEATURE_HF_INDICATORS = 0x400,
    HFG_FEATURE_ESCO_S4 = 0x800
};

enum { HFG_MAX_AT_TEXT = 512, HFG_MAX_HF_INDICATORS = 8 };

/* A response record; the kit's bookkeeping only. */
typedef struct _AtResults {
    uint16_t command;
    uint8_t inUse;
    struct _AtResults* next;
} AtResults;

typedef struct HfgCallWaitParms {
    const char* number;
    uint8_t classmap;
    uint8_t type;
} HfgCallWaitParms;

typedef struct HfgCallerIdParms {
    const char* number;
    uint8_t type;
} HfgCallerIdParms;

typedef struct HfgCallListParms {
    uint8_t index;
    uint8_t dir;
    uint8_t state;
    uint8_t mode;
    uint8_t multiParty;
    const char* number; /* NULL or empty: none */
    uint8_t type;
} HfgCallListParms;

typedef struct HfgSubscriberNum {
    const char* number;
    uint8_t type;
    uint8_t service;
} HfgSubscriberNum;

typedef struct HfgNetworkOperator {
    uint8_t mode;
    uint8_t format;
    const char* oper;
} HfgNetworkOperator;

typedef struct HfgAtData {
    const uint8_t* rawData; /* not zero-terminated */
    uint16_t dataLen;
} HfgAtData;

typedef struct HfgCallHold {
    uint8_t action; /* 0 to 4 */
    uint8_t index;  /* 0: none given */
} HfgCallHold;

typedef struct HfgHfIndicators {
    uint8_t count;
    uint16_t ids[HFG_MAX_HF_INDICATORS];
} HfgHfIndicators;

typedef struct HfgHfIndicatorValue {
    uint16_t id;
    uint32_t value;
} HfgHfIndicatorValue;

/* Owned by the caller, all zero before HFG_RegisterEx. */
struct _HfgChannel;
struct _HfgCallbackParms;
typedef void (*HfgCallback)(struct _HfgChannel* channel, struct _HfgCallbackParms* parms);

typedef struct _HfgRegistration {
    HfgCallback callback;
} HfgRegistration;

/* Codec identifiers (AT+BAC, +BCS) and the channel flag of a codec negotiation under way. */
enum { HFG_CODEC_CVSD = 1, HFG_CODEC_MSBC = 2 };
enum { HFG_FLAG_CODEC_NEGOTIATION = 0x80 };
/* The unit's codec-negotiation feature bit (AT+BRSF). */
enum { HFG_HF_FEATURE_CODEC_NEGOTIATION = 0x80 };

typedef struct _HfgChannel {
    HfgCallback callback;
    BtRemoteDevice* remDev;  /* the unit while a link is up */
    uint8_t state;           /* kit's bookkeeping */
    uint8_t index;           /* registration order */
    CmgrHandler cmgrHandler; /* the channel's audio link toward the unit */
    uint16_t codecId;        /* current codec, HFG_CODEC_* (CVSD until the unit selects another) */
    uint8_t flags;           /* HFG_FLAG_*; read with the stack locked */
} HfgChannel;

typedef struct _HfgCallbackParms {
    HfgEvent event;
    BtStatus status;
    uint16_t reason;
    BtRemoteDevice* remDev;
    union {
        const BD_ADDR* addr;
        uint32_t features;
        const char* phoneNumber; /* zero-terminated */
        const HfgCallHold* hold;
        uint8_t respHold;
        bool enabled;
        uint8_t dtmf;
        uint8_t gain;
        const HfgAtData* data;
        AtResults* response;
        uint8_t codecs; /* bit 0 CVSD, bit 1 mSBC */
        uint8_t codec;
        const HfgHfIndicators* hfIndicators;
        const HfgHfIndicatorValue* hfIndicatorValue;
    } p;
} HfgCallbackParms;

BtStatus HFG_RegisterEx(HfgChannel* channel, const HfgRegistration* registration);
BtStatus HFG_Deregister(HfgChannel* channel);
/* accept 1 accepts the unit's request, 0 refuses it. */
BtStatus HFG_ConnectionRsp(HfgChannel* channel, uint8_t accept, const BD_ADDR* address);
BtStatus HFG_DisconnectServiceLink(HfgChannel* channel);
uint32_t HFG_GetLocalFeatures(void);
BtStatus HFG_SetLocalFeatures(uint32_t features);
/* Features the unit announced with AT+BRSF (0 before). */
uint32_t HFG_UnitFeatures(HfgChannel* channel);

BtStatus HFG_SendHfResults(HfgChannel* channel, uint16_t command, uintptr_t parms, uint16_t parmLen,
                           AtResults* response, bool done);
/* Sends +CIEV when the value changed and indicator reporting is on; the kit keeps the value. */
BtStatus HFG_SetIndicatorValue(HfgChannel* channel, uint8_t indicator, uint8_t value, AtResults* response);
/* +BVRA: state. */
BtStatus HFG_EnableVoiceRec(HfgChannel* channel, uint8_t state, AtResults* response);
/* +BIND: (ids) and OK. */
BtStatus HFG_SendSupportedHfInd(HfgChannel* channel, const uint16_t* ids, uint8_t count, AtResults* response);
/* +BIND: id,state and OK. */
BtStatus HFG_SendHfIndicatorState(HfgChannel* channel, uint16_t id, uint8_t state, AtResults* response);

/* Audio link of a channel: 2 pending (event 4 follows, status and the HCI error code in reason),
 * 17 without a service link. */
BtStatus HFG_CreateAudioLink(HfgChannel* channel);
/* Audio link with a codec: when the unit negotiates codecs and uses another one, the kit sends
 * +BCS and reports the unit's answer (event 34); HFG_CompleteCodecNegotiation then opens the
 * link. Otherwise the link is opened at once. 2 pending, 17 without a service link. */
BtStatus HFG_CreateAudioLinkEx(HfgChannel* channel, uint8_t parms, uint16_t codec);
BtStatus HFG_CompleteCodecNegotiation(HfgChannel* channel);
BtStatus HFG_DisconnectAudioLink(HfgChannel* channel);
bool HFG_IsAudioUp(HfgChannel* channel);

/* Management entity: asks to become master of the link (2 pending, BTEVENT_ROLE_CHANGE follows). */
BtStatus ME_SwitchRole(BtRemoteDevice* remDev);

#ifdef __cplusplus
}
#endif

#endif
