/* Voice calls: call list polling, dial with emergency table and DTMF tail, accept and
 * reject, multi-call operations, DTMF, USSD, call waiting and call forwarding. */
#ifndef GSM_CALLS_H
#define GSM_CALLS_H

#include <stddef.h>
#include <stdint.h>

#include "nad/gsmlib/gsm/gsm_text.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GSM_CALLS_MAX 7
#define GSM_DIAL_MAX 48
#define GSM_USSD_SIZE 400

enum { CB_USSD = 14, CB_CALLEND = 25 };

/* Call states; 6 marks a free entry. */
enum { CALL_ACTIVE = 0, CALL_HELD, CALL_DIALING, CALL_ALERTING, CALL_INCOMING, CALL_WAITING, CALL_FREE };

/* Call end reasons (callback 25). */
enum { CALLEND_NO_DIALTONE = 0, CALLEND_NO_CARRIER = 1, CALLEND_NO_ANSWER = 2, CALLEND_BUSY = 3 };

/* One call of the current call list; the local call lists store the same 80-byte entry. */
typedef struct {
    char number[52];
    int32_t type;
    int32_t state;
    int32_t direction;
    int32_t multiparty;
    int32_t mode;
    uint32_t time; /* recorded by the local call lists */
    uint8_t reserved[4];
} gsm_call_t;

/* The current call list of callback slot 0: entry n holds call n, entry 0 is not used. */
typedef struct {
    int32_t locked;
    int32_t count;
    gsm_call_t entries[GSM_CALLS_MAX + 1];
} gsm_calllist_t;

typedef struct {
    int status;
    char text[GSM_USSD_SIZE];
    uc_char_t work[GSM_USSD_SIZE];
} gsm_ussd_t;

typedef void (*gsm_dial_cb_t)(int error);
typedef void (*gsm_accept_cb_t)(int error, int zero);
typedef void (*gsm_manage_cb_t)(int error);
typedef void (*gsm_dtmf_cb_t)(int user, int error);
typedef void (*gsm_cw_set_cb_t)(int error);
typedef void (*gsm_cw_get_cb_t)(int status, int error);
typedef void (*gsm_cf_cb_t)(int status, const char* number, int error);

void* gsm_InitCalls(const char* intrface_name, int subfeatures);
int gsm_CloseCalls(void);
/* Result of gsm_Dial for a dial it refuses: no call module, not a dial string, a number the SIM
 * state does not allow, no last number to redial, a full queue. -1 is a handled service code. */
#define GSM_DIAL_REFUSED 3

int gsm_Dial(const char* number, gsm_dial_cb_t cb);
int gsm_AcceptCall(gsm_accept_cb_t cb);
int gsm_RejectCall(gsm_accept_cb_t cb);
int gsm_CallManage(int type, int index, gsm_manage_cb_t cb);
int gsm_SendDtmf(int user, const char* digits, int durationMs, gsm_dtmf_cb_t cb);
int gsm_SetCallWaiting(int enable, gsm_cw_set_cb_t cb);
int gsm_GetCallWaiting(gsm_cw_get_cb_t cb);
int gsm_CallForwardingControl(int mode, int reason, const char* number, int delay, gsm_cf_cb_t cb);
int gsm_GetNumberCalls(void);
int gsm_GetFirstCallState(void);
const char* gsm_GetFirstCallNumber(void);

/* Rules of the call module, apart from the module's I/O. */
/* The number sent for an emergency text ("999" gives "112"), null for other texts. */
const char* gsm_EmergencyNumber(const char* dialled);
/* 1 when a number may be dialled in the SIM state (emergency: a table number). */
int gsm_DialAllowed(int simState, int emergency);
/* Cuts the DTMF tail off number (from the first 'p', else the first 'P') into tail and
 * turns the remaining pause characters into 'C'. */
void gsm_SplitDialString(char* number, char* tail, size_t tailSize);
/* Parses one "+CLCC:" line; 1 with the entry and its index 1 to 7, else 0. */
int gsm_ParseClccLine(const char* line, gsm_call_t* entry, int* index);
/* Keeps a multiparty flag only where another call of the same state has one; with one call
 * every flag is cleared. */
void gsm_ApplyMultipartyRule(gsm_calllist_t* list);
/* Decodes a complete "+CUSD:" line into the record: 1 decoded, 0 the text goes on in the
 * next line, -1 not decodable. */
int gsm_DecodeUssd(const char* line, gsm_ussd_t* ussd);

#ifdef __cplusplus
}
#endif

#endif
