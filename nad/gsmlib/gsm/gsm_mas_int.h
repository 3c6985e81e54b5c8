/* Inner parts of the message store shared by its source files. */
#ifndef GSM_MAS_INT_H
#define GSM_MAS_INT_H

#include "nad/gsmlib/gsm/gsm_mas.h"
#include "nad/gsmlib/platform/os_wrapp.h"

enum { B_INBOX, B_OUTBOX, B_DRAFT, B_SENT, B_SIM, B_DELETED, B_USSD, B_COMBO, BOXES };
enum { F_ROOT, F_TELECOM, F_MSG, FOLDERS };

#define MAS_HEADER_SIZE 20
#define MAS_BOXREC_SIZE 28
#define MAS_FILED_BOXES 4

typedef struct gsm_ma {
    os_mutex_t* mutex;
    ma_box_t box[BOXES];
    ma_box_t folder[FOLDERS];
    int state;
    char key[32];
    /* listing */
    ma_listing_t list;
    ma_box_t* listBox;
    int listing;
    int listStarted;
    int first, last, pos, block;
    int contReported;
    volatile int cont;
    ma_list_fn listFn;
    /* sender and remover: 0 initial, 1 busy, 2 idle */
    int sender;
    uint32_t sending;
    int remover;
    uint32_t removing;
    int inboxFull, inboxReported;
    int draftFull, draftReported;
    ma_notify_fn notify;
    int ready;
    ma_reload_fn reload;
    int loadRetried;
} gsm_ma_t;

extern gsm_ma_t* mas;

void ma_InitBoxes(gsm_ma_t* m);
void ma_FreeBoxes(gsm_ma_t* m);
void ma_ClearBox(ma_box_t* b);
gsm_smsentry_t* ma_Entry(ma_box_t* b, int i);
int ma_Complete(const ma_box_t* b);
int ma_FindUid(const ma_box_t* b, uint32_t uid);
int ma_Append(ma_box_t* b, const gsm_smsentry_t* e);
void ma_RemoveAt(ma_box_t* b, int i);
/* Appends, replacing the oldest entries of a full box. */
void ma_AppendReplacing(ma_box_t* b, const gsm_smsentry_t* e);
/* 0 loaded, 1 empty or new, 2 invalid (removed), -1 unreadable. */
int ma_Load(gsm_ma_t* m);
int ma_Save(gsm_ma_t* m);

#endif
