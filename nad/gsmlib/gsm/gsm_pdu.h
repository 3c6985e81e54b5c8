/* SMS PDU codec: SMS-DELIVER and SMS-STATUS-REPORT decoding, SMS-SUBMIT encoding, the
 * GSM 7-bit default alphabet with its extension table, part counting. No I/O, no state. */
#ifndef GSM_PDU_H
#define GSM_PDU_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "nad/gsmlib/gsm/gsm_text.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMS_NUMBER_SIZE 49
#define SMS_NAME_SIZE 101
#define SMS_TEXT_MAX 1100
#define SMS_PDU_TEXT_SIZE 400

/* Alphabets of the send record. */
#define SMS_ALPHA_GSM 0
#define SMS_ALPHA_8BIT 1
#define SMS_ALPHA_UCS2 2

/* Decoded codings. */
#define SMS_CODING_GSM 0
#define SMS_CODING_8BIT 1
#define SMS_CODING_UCS2 2
#define SMS_CODING_NONE 127
#define SMS_CODING_MWI 255

/* Decoded message types. */
#define SMS_TYPE_MESSAGE 0
#define SMS_TYPE_DELIVERED 1
#define SMS_TYPE_UNDELIVERED 2
#define SMS_TYPE_OTHER 3

#define SMS_NOT_CONCATENATED 256

/* What gsm_ComposePDU_L builds the next SMS-SUBMIT from. */
typedef struct gsm_smssend {
    int32_t validity; /* minutes */
    uint8_t cls;      /* 0..3, 255 none */
    uint8_t group;    /* 0 general, 1 data coding / message class */
    uint8_t alphabet; /* SMS_ALPHA_* */
    uint8_t report;   /* status report requested */
    char number[SMS_NUMBER_SIZE];
    uc_char_t text[SMS_TEXT_MAX + 1];
    uint16_t length; /* units in text */
    uint16_t pos;    /* first unit not sent yet */
    /* Concatenation: total 0 for a single message. */
    uint8_t fill;
    uint8_t udhl;
    uint8_t iei;
    uint8_t iel;
    uint8_t ref;
    uint8_t total;
    uint8_t next;
    char pdu[SMS_PDU_TEXT_SIZE];
} gsm_smssend_t;

/* Originating address: number (SMS_NUMBER_SIZE) or alphanumeric name (SMS_NAME_SIZE); both
 * are cleared first. 0, or -1 for a PDU that does not hold a valid address. */
int gsm_SmsGetSender(const uint8_t* pdu, size_t length, char* number, char* name);
/* Text (SMS_TEXT_MAX + 1 units) and data; reference 256, parts 1, sequence 1 for a single
 * message. 0, or -1 for a PDU whose lengths do not fit its octets. */
int gsm_SmsGetucText(const uint8_t* pdu, size_t length, uc_char_t* text, int* type, int* coding, int* ref,
                     int* parts, int* seq, int* cls);
/* Service-centre time stamp as local broken-down time; 0 or -1. */
int SmsGetDate_(const uint8_t* pdu, size_t length, struct tm* out);
/* Seconds since 1970 of a broken-down time read without a time zone (as on the unit, whose
 * clock runs in UTC); fields out of range carry over as mktime does. */
int64_t gsm_SmsDateSeconds(const struct tm* tm);

/* Next SMS-SUBMIT of the record as hexadecimal text ending in Ctrl-Z CR LF; returns the
 * TPDU length for AT+CMGS, 0 for an unusable class, coding group or alphabet. */
int gsm_ComposePDU_L(gsm_smssend_t* rec, char* out, size_t size);
/* Relative validity-period octet for a validity in minutes. */
uint8_t gsm_SmsValidity(int32_t minutes);
/* 0 when every character has a GSM 7-bit form, 2 otherwise. */
int gsm_CheckSMSAlphabet(const uc_char_t* text);
/* Parts needed: 1 for a single message, else the concatenated parts; 0 for 8-bit data. */
int gsm_CheckSMSParts(const uc_char_t* text, int alphabet);

#ifdef __cplusplus
}
#endif

#endif
