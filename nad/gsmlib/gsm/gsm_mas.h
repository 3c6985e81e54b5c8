/* Message store: the SMS messages of the current SIM in boxes, four of them kept per SIM in
 * "./data/<key>.mas"; sends the outbox, empties the deleted box, records incoming messages
 * and USSD answers, offers paged listings and notifications. */
#ifndef GSM_MAS_H
#define GSM_MAS_H

#include <stdint.h>

#include "nad/gsmlib/gsm/gsm_sms.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAS_VERSION 100006
#define MAS_DIR "./data/"

/* Notification kinds. */
enum {
    MA_NEW = 0,
    MA_SENT = 2,
    MA_SEND_FAILED = 4,
    MA_MEMFULL = 5,
    MA_MEMAVAIL = 6,
    MA_DELETED = 7,
    MA_TO_INBOX = 8,
};

/* Listing event flags. */
#define MA_EV_INFO 1u
#define MA_EV_END 2u
#define MA_EV_ENTRY 8u
#define MA_EV_CONTINUE 16u

typedef struct {
    int32_t kind;
    uint32_t* uid;
} ma_notification_t;

typedef struct ma_folder {
    char name[16];
    int32_t pos;
} ma_folder_t;

typedef struct ma_box {
    char name[16];
    int32_t count;
    int32_t capacity;
    int folder;    /* entries are ma_folder_t */
    int queue;     /* a queue that never refuses an entry (capacity unused) */
    void* entries; /* gsm_smsentry_t[] or ma_folder_t[] */
} ma_box_t;

typedef struct ma_listing {
    uint32_t flags;
    uint16_t count;
    gsm_smsentry_t entry;
    ma_folder_t folder;
    int cont;
    ma_box_t* box;
} ma_listing_t;

typedef void (*ma_notify_fn)(ma_notification_t* n);
typedef void (*ma_list_fn)(ma_listing_t* rec);
typedef void (*ma_reload_fn)(int result);

void* gsm_InitMAS(const char* unused);
void gsm_CloseMAS(void);
int gsm_IsAdapterReady(void);
int gsm_RegisterMapNotification(ma_notify_fn fn);
ma_box_t* gsm_GetBox(const char* name);
int gsm_BoxLoad(ma_box_t* box, int first, int block, ma_list_fn fn);
void gsm_BoxSyncContinue(void);
void gsm_BreakBoxSync(void);
int gsm_BoxReLoad(ma_box_t* box, ma_reload_fn fn);
int gsm_AddEntry2BoxList(ma_box_t* box, const gsm_smsentry_t* entry);
int gsm_RemoveEntryFromBoxList(const gsm_smsentry_t* entry);
int gsm_MoveEntryToList(ma_box_t* box, const gsm_smsentry_t* entry);
gsm_smsentry_t* gsm_GetEntryByUID(uint32_t uid);
gsm_smsentry_t* gsm_GetEntryByMrefSeqNo(int ref, int seq);
/* The part with sequence seq of the message that entry belongs to (same sender, concatenation
 * reference and number of parts), in inbox, outbox, sent or draft; entry itself for a message of
 * one part and seq 1; null when missing. */
gsm_smsentry_t* gsm_GetMessagePart(const gsm_smsentry_t* entry, int seq);
/* A change the store makes for a caller is made only once its file holds it: a deletion or mark
 * that could not be saved answers -1 and leaves the message as it was, a pushed message that could
 * not be saved gets no id (0). A store whose file could not be read writes nothing. */
int gsm_DeleteMessage(uint32_t uid);
int gsm_SetReadStatus(uint32_t uid, int read);
/* Records a received message in the inbox (unless it holds the same unique id) and notifies it
 * once all its parts are there; 0 when stored, -1 when not (no store, not a text, known, full,
 * not saved). */
int gsm_StoreReceivedSms(const gsm_smsentry_t* entry);
uint32_t gsm_PushMsg(const char* number, const char* text, const char* folder);
int gsm_MASInitPath(char* buffer, int size, const char* key);
/* Removes both stores of the SIM with their kept copies: 0, or -1 when any of them stays. */
int gsm_DeleteMAS(const char* simId);

#ifdef __cplusplus
}
#endif

#endif
