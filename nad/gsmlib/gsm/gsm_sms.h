/* SMS service in PDU mode: start-up sequence, service centre, loading the SIM storage,
 * new-message indications, directly delivered messages, mark, delete and send. */
#ifndef GSM_SMS_H
#define GSM_SMS_H

#include <stdint.h>

#include "nad/gsmlib/gsm/gsm_pdu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry flags. */
#define SMS_F_UNREAD 1u
#define SMS_F_NEW 2u
#define SMS_F_NOTEXT 4u
#define SMS_F_DELIVERED 16u
#define SMS_F_UNDELIVERED 32u
/* Parts of a long message no longer waited for: the message stands with the parts it has. */
#define SMS_F_PARTIAL 64u

/* Load record event flags. */
#define SMS_EV_INFO 1u
#define SMS_EV_END 2u
#define SMS_EV_ERROR 4u
#define SMS_EV_ENTRY 8u

#define SMS_ENTRY_SIZE 3892
#define SMS_FIRST_INDEX 301

/* A message as received, stored or sent (stored raw in the message store file). */
typedef struct __gsm__smsentry__ {
    char number[SMS_NUMBER_SIZE];
    char name[SMS_NAME_SIZE];
    uc_char_t ucText[SMS_TEXT_MAX + 1];
    char text[SMS_TEXT_MAX + 1];
    char pdu[SMS_PDU_TEXT_SIZE];
    uint8_t zero1[3];
    uint32_t date;
    int32_t index;
    uint16_t ref;
    uint8_t parts;
    uint8_t seq;
    uint8_t flags;
    uint8_t cls;
    uint8_t zero2[2];
    int32_t status;
    int32_t length;
    int32_t headerLength;
    int32_t pos;
    uint32_t uid;
} gsm_smsentry_t;

/* A directly delivered message as callback 12 carries it: the entry first, so that a listener
 * may read it as one. The listener that keeps it (or deliberately ignores it) sets accepted;
 * a message nobody accepted is refused to the network, which delivers it again later. */
typedef struct gsm_smsdirect {
    gsm_smsentry_t entry;
    int accepted;
} gsm_smsdirect_t;

/* Completion code of requests that their module's close ends. */
#define SMS_CMS_CLOSED 500

typedef struct gsm_smsload gsm_smsload_t;
typedef void (*sms_report_fn)(gsm_smsload_t* rec);
/* Completion: (CMS error, -1 on success; argument; phase 4 OK, 5 error, 6 time-out). */
typedef void (*sms_done_fn)(int cms, void* arg, int phase);

struct gsm_smsload {
    uint32_t flags;
    uint16_t used;
    uint16_t total;
    uint16_t delivered;
    gsm_smsentry_t entry;
    sms_report_fn report;
};

/* Send flags. */
#define SMS_SEND_REPORT 1
#define SMS_SEND_GSM 8
#define SMS_SEND_8BIT 16
#define SMS_SEND_UCS2 32
#define SMS_SEND_AUTO 64

void* gsm_InitSms(const char* intrface_name);
void gsm_CloseSms(void);
int gsm_AutoEnableNewSmsReporting(int on);
int gsm_EnableNewSmsReporting(sms_done_fn done);
int gsm_DisableNewSmsReporting(sms_done_fn done);
int gsm_SmsCenterSet(const char* number, sms_done_fn done);
int gsm_SmsCenterGet(char* buffer, int size);
int gsm_SmsLoad(int mode, sms_report_fn report);
int gsm_SmsMarkAsRead(const char* storage, int index, sms_done_fn done);
int gsm_SmsDelete(const char* storage, int index, sms_done_fn done);
int gsm_SMSSend(const char* number, const uc_char_t* text, int validity, int flags, sms_done_fn done);

/* Fills an entry from a received PDU given as hexadecimal text and the modem's read status;
 * an undecodable PDU becomes "UNKNOWN FORMAT" with flag 4. */
void gsm_SmsDecodeEntry(gsm_smsentry_t* e, const char* hex, int status);

#ifdef __cplusplus
}
#endif

#endif
