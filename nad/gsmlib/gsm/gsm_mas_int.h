/* Inner parts of the message store shared by its source files. */
#ifndef GSM_MAS_INT_H
#define GSM_MAS_INT_H

#include <stddef.h>
#include <time.h>

#include "nad/gsmlib/gsm/gsm_mas.h"
#include "nad/gsmlib/platform/os_wrapp.h"

enum { B_INBOX, B_OUTBOX, B_DRAFT, B_SENT, B_SIM, B_DELETED, B_USSD, B_COMBO, BOXES };
enum { F_ROOT, F_TELECOM, F_MSG, FOLDERS };

#define MAS_HEADER_SIZE 20
#define MAS_BOXREC_SIZE 28
#define MAS_FILED_BOXES 4
/* Parts a box holds at most, per message of its capacity. */
#define MAS_PARTS_PER_MSG 4
/* A long message still missing parts this long after its newest part stands without them. */
#define MAS_PART_EXPIRY_S (24 * 3600)
/* Seconds between two failed removals from the SIM. */
#define MAS_REMOVE_RETRY_S 10
/* Deleted box flag: the entry a deletion was asked for, announced when its message is gone. */
#define MAS_F_REQUESTED 128u
/* Outbox flag: the entry's send has started, stored before the send: one a later start finds
 * may have gone out, and is never sent again. */
#define MAS_F_SENDING 8u
/* Seconds before a send whose start could not be stored is tried again. */
#define MAS_SEND_RETRY_S 10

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
    int opened; /* its file was read (or there was none): only then may it be written */
    ma_reload_fn reload;
    int simFull;            /* the SIM's storage is full (callback 13) */
    int indications;        /* new-message indications switched on (1), off (0), not yet (-1) */
    int counted;            /* the full states are up to date with the boxes */
    uint64_t removeAfterMs; /* the remover waits until then after a failure */
    uint64_t sendAfterMs;   /* the sender waits until then when a send's start was not stored */
    uint32_t marked;        /* the outbox entry whose send this store started */
    uint64_t expiryCheckMs; /* next look for long messages no longer waited for */
    time_t wallBase;        /* wall clock and seam clock at the start, for the age of parts */
    uint64_t seamBaseMs;
} gsm_ma_t;

extern gsm_ma_t* mas;

void ma_InitBoxes(gsm_ma_t* m);
void ma_FreeBoxes(gsm_ma_t* m);
void ma_ClearBox(ma_box_t* b);
gsm_smsentry_t* ma_Entry(ma_box_t* b, int i);
int ma_Complete(const ma_box_t* b);
/* Entries of the same long message: same sender, reference and number of parts. */
int ma_SameMessage(const gsm_smsentry_t* a, const gsm_smsentry_t* b);
int ma_IsPart(const gsm_smsentry_t* e);
/* Messages in the box: one per single entry and one per long message, complete or not. */
int ma_Messages(const ma_box_t* b);
/* The part seq of e's message in b, or -1. */
int ma_FindPart(const ma_box_t* b, const gsm_smsentry_t* e, int seq);
int ma_FindUid(const ma_box_t* b, uint32_t uid);
int ma_Append(ma_box_t* b, const gsm_smsentry_t* e);
void ma_RemoveAt(ma_box_t* b, int i);
/* Appends, replacing the oldest entries of a full box. */
void ma_AppendReplacing(ma_box_t* b, const gsm_smsentry_t* e);
/* Puts e back at i (0 .. count), whatever the box holds: the undoing of a removal. */
int ma_InsertAt(ma_box_t* b, int i, const gsm_smsentry_t* e);
/* 0 loaded; 1 no file or an empty one (no messages); 2 damaged: the file is kept aside and the
 * messages whose bytes are intact are loaded (of a file larger than any store, those of its first
 * bytes, as many as the largest store holds); -1 unreadable: left as it is, and the store
 * writes nothing (ma_Save refuses) until a later load reads it. */
int ma_Load(gsm_ma_t* m);
/* Reads a store file's bytes into fresh boxes (mutex held): 0 read whole, 1 damaged (the
 * messages whose bytes are intact are there). */
int ma_Read(gsm_ma_t* m, const void* data, size_t size);
/* Writes the store whole: 0 stored, -1 not (the file is as it was). */
int ma_Save(gsm_ma_t* m);
/* The store at the start: ma_Load, and a new store or what could be read of a damaged one written
 * at once. 0, or -1 when it cannot be read or a new one cannot be written (a damaged one runs on
 * what could be read even while its file cannot be replaced). */
int ma_Open(gsm_ma_t* m);

#endif
