/* Message store: service states, incoming messages and USSD answers, sender, remover,
 * full-state watch, paged listings and the public functions. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_mas_int.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_file.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_time.h"

#define TAG "gsm_mas"
#define CB_SMS_DIRECT 12
#define CB_SMS_FULL 13
#define CB_MAS_READY 35
#define SEND_VALIDITY 10080

/* The single message store, null before gsm_InitMAS and after gsm_CloseMAS. Its mutex guards the
   boxes. */
gsm_ma_t* mas;

/* Copies the callback under the mutex and calls it after the release. Callers also give up their
   own hold first, so a client's callback does not run with the store locked. The uid pointer leads
   to a caller's local variable and is good only during the call. */
static void notify(int kind, uint32_t* uid) {
    osMutexLock(mas->mutex);
    ma_notify_fn fn = mas->notify;
    osMutexUnLock(mas->mutex);
    if (fn != NULL) {
        ma_notification_t n = {kind, uid};
        fn(&n);
    }
}

/* 0 stored; -1 not stored (the file is as it was). */
static int save(void) {
    /* What led to this save may have changed the number of messages, so the next checkFull counts
       again. */
    mas->counted = 0;
    return ma_Save(mas);
}

/* Wall-clock seconds, moved on with the time seam. */
static uint32_t nowSeconds(void) {
    /* The wall clock is read once, in gsm_InitMAS, and only elapsed time is added. With wallBase
       1000000 and seamBaseMs 5000, a seam time of 65000 ms gives 1000060. */
    return (uint32_t)(mas->wallBase + (time_t)((tarn_time_now_ms() - mas->seamBaseMs) / 1000u));
}

/* Boxes searched for a unique id, in order. */
static const int kUidBoxes[] = {B_INBOX, B_OUTBOX, B_SENT, B_DRAFT, B_USSD};

/* Finds the entry by walking the boxes in the order above, so the inbox wins when an id occurs
   twice. The deletion queue is not searched: a deleted message is not found here even while the
   SIM still holds it. The index is written only on a hit, and callers hold the mutex. */
static ma_box_t* boxOf(uint32_t uid, int* index) {
    for (size_t i = 0; i < sizeof(kUidBoxes) / sizeof(kUidBoxes[0]); ++i) {
        int k = ma_FindUid(&mas->box[kUidBoxes[i]], uid);
        if (k >= 0) {
            *index = k;
            return &mas->box[kUidBoxes[i]];
        }
    }
    return NULL;
}

/* Accepts 1 to 23 hex digits. The id becomes part of a file name, and this keeps slashes and dots
   out of it. */
static int validKeyPart(const char* id) {
    size_t n = strlen(id);
    return n > 0 && n < 24 && strspn(id, "0123456789ABCDEFabcdef") == n;
}

static int makeKey(char* out, size_t size) {
    char id[24];
    if (gsm_GetSimID(id, sizeof(id)) != 0 || !validKeyPart(id)) {
        return -1;
    }
    /* The prefix keeps two stores for one SIM apart: id 8949 gives r8949 when gsm_GetSapConState
       returns 2, otherwise l8949. gsm_DeleteMAS removes both. */
    snprintf(out, size, "%c%s", gsm_GetSapConState() == 2 ? 'r' : 'l', id);
    return 0;
}

/* ---- incoming ---- */

static const int kPartBoxes[] = {B_INBOX, B_OUTBOX, B_SENT, B_DRAFT};

/* A message that is not split is its own part 1 and has no other. The parts of a split one are
   looked up across four boxes, since they need not lie in the same one. The result points into a
   box, so it must not be kept across a change to that box. */
static gsm_smsentry_t* messagePart(const gsm_smsentry_t* e, int seq) {
    if (!ma_IsPart(e)) {
        return seq == 1 ? (gsm_smsentry_t*)e : NULL;
    }
    for (size_t k = 0; k < sizeof(kPartBoxes) / sizeof(kPartBoxes[0]); ++k) {
        ma_box_t* b = &mas->box[kPartBoxes[k]];
        int i = ma_FindPart(b, e, seq);
        if (i >= 0) {
            return ma_Entry(b, i);
        }
    }
    return NULL;
}

/* The part by which a message is listed and announced: its first part present. */
static gsm_smsentry_t* headPart(const gsm_smsentry_t* e) {
    /* With parts 2 and 3 of three present, part 2 is the head until part 1 arrives. */
    for (int s = 1; s <= e->parts; ++s) {
        gsm_smsentry_t* p = messagePart(e, s);
        if (p != NULL) {
            return p;
        }
    }
    return (gsm_smsentry_t*)e;
}

static int allParts(const gsm_smsentry_t* e) {
    for (int s = 1; s <= e->parts; ++s) {
        if (messagePart(e, s) == NULL) {
            return 0;
        }
    }
    return 1;
}

/* The flags of the box's entries, to put back (malloc'd; null without memory or entries). */
static uint8_t* flagsOf(const ma_box_t* b) {
    uint8_t* flags = b->count > 0 ? (uint8_t*)malloc((size_t)b->count) : NULL;
    for (int i = 0; flags != NULL && i < b->count; ++i) {
        flags[i] = ((const gsm_smsentry_t*)b->entries)[i].flags;
    }
    return flags;
}

/* Puts back the flags of the first count entries. */
static void restoreFlags(ma_box_t* b, const uint8_t* flags, int count) {
    for (int i = 0; flags != NULL && i < count && i < b->count; ++i) {
        ma_Entry(b, i)->flags = flags[i];
    }
}

/* Marks every part of e's message in the inbox with flag (set or cleared). */
static void flagParts(const gsm_smsentry_t* e, uint8_t flag, int set) {
    /* Only the inbox is marked, although messagePart also finds parts in other boxes. */
    ma_box_t* in = &mas->box[B_INBOX];
    for (int i = 0; i < in->count; ++i) {
        gsm_smsentry_t* p = ma_Entry(in, i);
        if (p == e || ma_SameMessage(p, e)) {
            p->flags = set ? (uint8_t)(p->flags | flag) : (uint8_t)(p->flags & ~flag);
        }
    }
}

/* What storeReceived made of a message: newly stored, a duplicate, one without text, or not
   stored. onDirectSms accepts all but REFUSED, while gsm_StoreReceivedSms reports success for
   STORED alone. */
enum { STORED = 0, KNOWN = 1, IGNORED = 2, REFUSED = -1 };

/* Takes one received message or part into the inbox and the file, and announces it when it is
   complete. The entry, the changed flags and the file stand or fall together: a failed save takes
   the entry out again and puts the flags back. */
static int storeReceived(const gsm_smsentry_t* e) {
    if (mas == NULL || e == NULL) {
        return REFUSED;
    }
    if (e->flags & SMS_F_NOTEXT) {
        GSM_INF(GSM_LOG_LEV3, "%s: ignore binary msg ..", TAG);
        return IGNORED;
    }
    osMutexLock(mas->mutex);
    ma_box_t* inbox = &mas->box[B_INBOX];
    /* The deletion queue counts as well. Otherwise a message the user deleted would return as new
       while its copy on the SIM waits to be removed. */
    int known = ma_FindUid(inbox, e->uid) >= 0 || ma_FindUid(&mas->box[B_DELETED], e->uid) >= 0;
    int rc = known ? -1 : ma_Append(inbox, e);
    uint32_t uid = e->uid;
    int announce = rc == 0;
    uint8_t* flags = NULL;
    if (rc == 0 && ma_IsPart(e)) {
        /* A long message is announced once all its parts are there, by its first part. */
        gsm_smsentry_t* stored = messagePart(e, e->seq);
        /* If parts 1 and 3 of three are stored, nothing is announced. When part 2 follows, the
           message is announced with the uid of part 1. */
        announce = stored != NULL && allParts(stored);
        if (announce) {
            GSM_DBG(GSM_LOG_LEV3, "%s: Mpart: %d found [tot:%d] ", TAG, e->parts, e->parts);
            /* The flags are copied before the change below, so that a failed save can undo it. */
            flags = flagsOf(inbox);
            /* expireParts may have marked the message as incomplete. The late part completes it,
               so the mark goes. */
            flagParts(stored, SMS_F_PARTIAL, 0);
            uid = headPart(stored)->uid;
        }
    }
    if (rc == 0 && save() != 0) {
        /* Not in the file: not taken either, so that the network offers it again. */
        ma_RemoveAt(inbox, inbox->count - 1);
        restoreFlags(inbox, flags, inbox->count);
        GSM_ERR(GSM_LOG_LEV1, "%s: msg uid:%x not stored", TAG, e->uid);
        rc = -1;
    }
    free(flags);
    osMutexUnLock(mas->mutex);
    if (known) {
        GSM_INF(GSM_LOG_LEV3, "%s: msg uid:%x already in inbox", TAG, e->uid);
        return KNOWN;
    }
    if (rc != 0) {
        return REFUSED;
    }
    GSM_INF(GSM_LOG_LEV3, "%s: new msg uid:%x from %s", TAG, e->uid, e->number);
    if (announce) {
        notify(MA_NEW, &uid);
    }
    return STORED;
}

/* Unlike the direct path, this answers -1 also for a duplicate and for a message without text. */
int gsm_StoreReceivedSms(const gsm_smsentry_t* e) {
    OSW_LIB_LOCK();
    return storeReceived(e) == STORED ? 0 : -1;
}

static void onDirectSms(void* data) {
    gsm_smsdirect_t* d = (gsm_smsdirect_t*)data;
    if (d != NULL) {
        /* A duplicate or a message without text counts as accepted, since another delivery would
           end the same way. */
        d->accepted = storeReceived(&d->entry) != REFUSED;
    }
}

static void onUssd(void* data) {
    const gsm_ussd_t* u = (const gsm_ussd_t*)data;
    if (mas == NULL || u == NULL || u->status != 0) {
        return;
    }
    gsm_smsentry_t* e = (gsm_smsentry_t*)calloc(1, sizeof(*e));
    if (e == NULL) {
        return;
    }
    snprintf(e->name, sizeof(e->name), "%s", "Network Code");
    /* The strnlen limit keeps the read within GSM_USSD_SIZE even if the answer has no terminator. */
    snprintf(e->text, sizeof(e->text), "%.*s", (int)strnlen(u->text, GSM_USSD_SIZE), u->text);
    e->ref = SMS_NOT_CONCATENATED;
    e->parts = 1;
    e->seq = 1;
    e->flags = SMS_F_UNREAD | SMS_F_NEW;
    e->date = (uint32_t)osw_GetTime();
    /* USSD answers share the id 0. gsm_PushMsg skips 0 when it picks ids, so the two cannot clash. */
    e->uid = 0;
    uint32_t uid = 0;
    /* The new answer reuses the id of the previous one, so a client is told that the old one is
       gone before it hears of the new one. */
    notify(MA_DELETED, &uid);
    osMutexLock(mas->mutex);
    ma_AppendReplacing(&mas->box[B_USSD], e);
    osMutexUnLock(mas->mutex);
    free(e);
    notify(MA_NEW, &uid);
}

/* ---- loading from the SIM ---- */

static int otherPartWaits(const ma_box_t* del, const gsm_smsentry_t* e);

/* Deletions still owed to the SIM follow its messages to their locations now; those it no longer
 * holds are done. A done one that was asked for stays (with no location) until the remover
 * announces it: once a client has registered, and after the other parts of its message. */
static void refreshRemovals(void) {
    ma_box_t* sim = &mas->box[B_SIM];
    ma_box_t* del = &mas->box[B_DELETED];
    /* Runs from the end because ma_RemoveAt closes the gap: the entries still to be visited keep
       their positions. */
    for (int i = del->count - 1; i >= 0; --i) {
        gsm_smsentry_t* e = ma_Entry(del, i);
        if (e->index == 0) {
            continue;
        }
        int k = ma_FindUid(sim, e->uid);
        if (k >= 0) {
            /* The SIM may have assigned another location since the store was written, and
               runRemover deletes by location. */
            e->index = ma_Entry(sim, k)->index;
        } else if (e->flags & MAS_F_REQUESTED) {
            GSM_INF(GSM_LOG_LEV3, "%s: msg %x already gone from the SIM", TAG, e->uid);
            e->index = 0;
        } else {
            ma_RemoveAt(del, i);
        }
    }
}

/* Takes over into the inbox what the SIM holds and the store does not know yet. When complete is 0
   the load broke off, so a message missing from the SIM box proves nothing and the pending
   deletions stay as they are. */
static void merge(int complete) {
    ma_box_t* sim = &mas->box[B_SIM];
    int merged = 0, skipped = 0;
    GSM_INF(GSM_LOG_LEV3, "%d msgs in simbox", sim->count);
    if (complete) {
        refreshRemovals();
    }
    for (int i = 0; i < sim->count; ++i) {
        const gsm_smsentry_t* e = ma_Entry(sim, i);
        /* Messages already in the inbox or waiting for deletion are skipped. An inbox that cannot
           take the entry also counts it as skipped. */
        if (ma_FindUid(&mas->box[B_INBOX], e->uid) < 0 && ma_FindUid(&mas->box[B_DELETED], e->uid) < 0 &&
            ma_Append(&mas->box[B_INBOX], e) == 0) {
            merged++;
        } else {
            skipped++;
        }
    }
    GSM_INF(GSM_LOG_LEV3, "%s %d merged, %d skipped", TAG, merged, skipped);
}

/* Receives the SIM's messages one by one into the SIM box, then an end or an error. That last call
   either completes a reload a client asked for or, the first time, merges the SIM box into the
   inbox and declares the store ready. */
static void onSimMessages(gsm_smsload_t* rec) {
    if (mas == NULL) {
        return;
    }
    if (rec->flags & SMS_EV_ENTRY) {
        osMutexLock(mas->mutex);
        ma_Append(&mas->box[B_SIM], &rec->entry);
        osMutexUnLock(mas->mutex);
        GSM_DBG(GSM_LOG_LEV3, "%s: UID: %x", TAG, rec->entry.uid);
        return;
    }
    if (!(rec->flags & (SMS_EV_END | SMS_EV_ERROR))) {
        return;
    }
    if (mas->reload != NULL) {
        ma_reload_fn fn = mas->reload;
        /* Cleared before the call, so that the callback can itself start another reload. It gets 1
           after an error and -1 after a full load. */
        mas->reload = NULL;
        fn((rec->flags & SMS_EV_ERROR) ? 1 : -1);
        return;
    }
    if (mas->ready) {
        return;
    }
    osMutexLock(mas->mutex);
    merge(!(rec->flags & SMS_EV_ERROR));
    save();
    osMutexUnLock(mas->mutex);
    /* Direct messages and USSD answers are taken only from here on, once the stored inbox and the
       SIM's messages are merged and duplicates can be recognised. */
    gsm_RegisterCallBack(CB_SMS_DIRECT, onDirectSms, 0);
    gsm_RegisterCallBack(CB_USSD, onUssd, 0);
    /* masService waits for this in state 3 and then goes on to normal work. */
    mas->ready = 1;
    gsm_CallCallBack(CB_MAS_READY, &mas->ready);
    GSM_INF(GSM_LOG_LEV2, "%s: full :%d ", TAG, mas->inboxFull);
}

/* ---- sender ---- */

/* Ends the sending of the first outbox entry uid: sent, or failed (moved to the inbox, unread). */
static void finishSend(uint32_t uid, int cms) {
    osMutexLock(mas->mutex);
    int i = ma_FindUid(&mas->box[B_OUTBOX], uid);
    gsm_smsentry_t e;
    int found = i >= 0;
    if (found) {
        /* Copied because the removal on the next line gives the slot to another entry. */
        e = *ma_Entry(&mas->box[B_OUTBOX], i);
        ma_RemoveAt(&mas->box[B_OUTBOX], i);
    }
    int toInbox = -1;
    if (found && cms == -1) {
        GSM_INF(GSM_LOG_LEV2, "%s msg %x sent out", TAG, uid);
        ma_AppendReplacing(&mas->box[B_SENT], &e);
    } else if (found) {
        GSM_WRN(GSM_LOG_LEV2, "%s error %d while sending msg %x ", TAG, cms, uid);
        /* Replaces the whole flag byte, which also drops MAS_F_SENDING from the failed message. */
        e.flags = SMS_F_UNREAD;
        /* When the inbox cannot take it, toInbox stays nonzero and the client hears only
           MA_SEND_FAILED. */
        toInbox = ma_Append(&mas->box[B_INBOX], &e);
    }
    if (found && save() != 0) {
        /* The file still holds it in the outbox, marked as being sent: a later start does not
         * send it again, and the next save of this store writes where it is now. */
        GSM_ERR(GSM_LOG_LEV1, "%s msg %x left the outbox, not stored yet", TAG, uid);
    }
    /* Set even when the entry is no longer in the outbox. Otherwise runSender would wait for ever
       for a send that has ended. */
    mas->sender = 2;
    osMutexUnLock(mas->mutex);
    if (!found) {
        return;
    }
    if (cms == -1) {
        notify(MA_SENT, &uid);
    } else {
        if (toInbox == 0) {
            notify(MA_TO_INBOX, &uid);
        }
        notify(MA_SEND_FAILED, &uid);
    }
}

/* The completion carries no message id, so the uid that runSender left in mas->sending tells which
   message it belongs to. It may also come after the store was closed, hence the null test. */
static void senderDone(int cms, void* arg, int phase) {
    (void)arg;
    (void)phase;
    if (mas != NULL) {
        finishSend(mas->sending, cms);
    }
}

/* Sends the first outbox message, one at a time: sender stays 1 until finishSend sets it to 2.
   Before the send, the message is flagged in the file as being sent, so that a restart in the
   middle does not send it twice. */
static void runSender(void) {
    if (mas->sender == 1) {
        return;
    }
    int reg = gsm_GetNetStat();
    /* With any other network state the messages simply wait in the outbox. */
    if (reg != 1 && reg != 5) {
        return;
    }
    osMutexLock(mas->mutex);
    gsm_smsentry_t* e = ma_Entry(&mas->box[B_OUTBOX], 0);
    if (e == NULL) {
        osMutexUnLock(mas->mutex);
        return;
    }
    uint32_t uid = e->uid;
    if ((e->flags & MAS_F_SENDING) != 0 && uid != mas->marked) {
        /* Its send started before this store did: the network may have it. It fails, and is
         * not sent twice. */
        osMutexUnLock(mas->mutex);
        GSM_WRN(GSM_LOG_LEV1, "%s msg %x may have gone out before the start, not sent again", TAG, uid);
        finishSend(uid, SMS_CMS_CLOSED);
        return;
    }
    if (uid != mas->marked) {
        /* The file says the send started before it does, or it does not start. */
        if (tarn_time_now_ms() < mas->sendAfterMs) {
            osMutexUnLock(mas->mutex);
            return;
        }
        e->flags = (uint8_t)(e->flags | MAS_F_SENDING);
        if (save() != 0) {
            e->flags = (uint8_t)(e->flags & ~MAS_F_SENDING);
            mas->sendAfterMs = tarn_time_now_ms() + MAS_SEND_RETRY_S * 1000u;
            osMutexUnLock(mas->mutex);
            GSM_ERR(GSM_LOG_LEV1, "%s msg %x not sent: its send could not be stored", TAG, uid);
            return;
        }
        /* Remembers that this run wrote the flag. If the send is not accepted yet, the next pass
           sees the same uid and goes straight to the send, without taking it for one from before
           the start. */
        mas->marked = uid;
    }
    uc_char_t* text = NULL;
    char number[SMS_NUMBER_SIZE];
    /* Number and text are copied under the mutex, because the outbox entry may move or go once it
       is released. */
    snprintf(number, sizeof(number), "%s", e->number);
    int conv = uc_conv_utf82utf16(e->text, &text);
    osMutexUnLock(mas->mutex);
    GSM_INF(GSM_LOG_LEV3, "%s:try send entry 0x%x", TAG, uid);
    /* Both are set before gsm_SMSSend, so that a completion arriving during the call finds the
       right uid and is not overwritten afterwards. */
    mas->sending = uid;
    mas->sender = 1;
    /* Text that cannot be converted counts as a failed send, so it does not block the messages
       behind it. */
    int rc =
        conv == 0 && text != NULL ? gsm_SMSSend(number, text, SEND_VALIDITY, SMS_SEND_AUTO, senderDone) : -1;
    free(text);
    if (rc == 1) {
        mas->sender = 2; /* not ready: tried again on a later pass */
    } else if (rc != 0) {
        /* This message can never go: it fails alone and the next one follows. */
        finishSend(uid, SMS_CMS_CLOSED);
    }
}

/* ---- remover ---- */

/* The deleted box is a queue that drops nothing: an entry leaves it once the SIM no longer holds
 * it (or at once when the SIM never did). The entry a deletion was asked for leaves after the other
 * parts of its message, once a client hears of it, and is then announced as deleted. */

static int otherPartWaits(const ma_box_t* del, const gsm_smsentry_t* e) {
    for (int i = 0; i < del->count; ++i) {
        const gsm_smsentry_t* p = &((const gsm_smsentry_t*)del->entries)[i];
        if (p != e && ma_SameMessage(p, e)) {
            return 1;
        }
    }
    return 0;
}

/* The next entry to remove: the first one, unless other parts of its message must go first or
 * it would leave unheard (mutex held). */
static int nextRemoval(ma_box_t* del) {
    for (int i = 0; i < del->count; ++i) {
        const gsm_smsentry_t* e = ma_Entry(del, i);
        /* With a requested entry A and its parts B and C in the queue, B and C are chosen first,
           then A. A client therefore hears of the deletion when nothing of the message is left in
           the queue. */
        if (!(e->flags & MAS_F_REQUESTED) ||
            (!otherPartWaits(del, e) && (e->index != 0 || mas->notify != NULL))) {
            return i;
        }
    }
    return -1;
}

/* Takes uid out of the deleted box; its announcement when it was the entry asked for. */
static void removed(uint32_t uid) {
    ma_box_t* del = &mas->box[B_DELETED];
    int i = ma_FindUid(del, uid);
    if (i < 0) {
        return;
    }
    /* Read before the removal, which gives the slot to another entry. */
    int announce = (ma_Entry(del, i)->flags & MAS_F_REQUESTED) != 0;
    ma_RemoveAt(del, i);
    save();
    osMutexUnLock(mas->mutex);
    if (announce) {
        notify(MA_DELETED, &uid);
    }
    osMutexLock(mas->mutex);
}

static void removerDone(int cms, void* arg, int phase) {
    (void)arg;
    if (mas == NULL) {
        return;
    }
    osMutexLock(mas->mutex);
    mas->remover = 2;
    /* 321: the location is empty already. */
    if (phase == (int)CMD_OK || cms == 321) {
        removed(mas->removing);
    } else {
        GSM_WRN(GSM_LOG_LEV2, "%s: removing %x from the SIM failed (%d), again later", TAG, mas->removing,
                cms);
        ma_box_t* del = &mas->box[B_DELETED];
        int i = ma_FindUid(del, mas->removing);
        if (i >= 0) {
            /* The failed entry goes to the end of the queue, so that one location the SIM refuses
               does not hold up the others. */
            gsm_smsentry_t e = *ma_Entry(del, i);
            ma_RemoveAt(del, i);
            ma_Append(del, &e);
        }
        /* Holds back all removals for MAS_REMOVE_RETRY_S seconds, not just the one that failed. */
        mas->removeAfterMs = tarn_time_now_ms() + MAS_REMOVE_RETRY_S * 1000u;
    }
    osMutexUnLock(mas->mutex);
}

/* Works off the deletion queue one entry at a time. An entry with a SIM location goes through
   gsm_SmsDelete and leaves the queue in removerDone; one without a location leaves it at once. */
static void runRemover(void) {
    if (mas->remover == 1 || tarn_time_now_ms() < mas->removeAfterMs) {
        return;
    }
    osMutexLock(mas->mutex);
    ma_box_t* del = &mas->box[B_DELETED];
    int i = nextRemoval(del);
    if (i < 0) {
        osMutexUnLock(mas->mutex);
        return;
    }
    gsm_smsentry_t* e = ma_Entry(del, i);
    uint32_t uid = e->uid;
    GSM_INF(GSM_LOG_LEV3, "%s:try remove entry 0x%x", TAG, uid);
    if (e->index == 0) {
        removed(uid);
        osMutexUnLock(mas->mutex);
        return;
    }
    /* The location is copied because the entry may move once the mutex is released. The uid and
       the busy state are set before the call for removerDone to find. */
    int index = e->index;
    mas->removing = uid;
    mas->remover = 1;
    osMutexUnLock(mas->mutex);
    if (gsm_SmsDelete(NULL, index, removerDone) != 0) {
        mas->remover = 2; /* not ready: again on a later pass */
    }
}

/* ---- full state ---- */

static void onSimFull(void* data) {
    if (mas != NULL && data != NULL) {
        mas->simFull = *(const int*)data != 0;
        mas->counted = 0;
    }
}

/* The inbox's messages against its capacity decide whether the module routes new messages to us
 * or keeps them; a registered client hears when the unit can take no more. */
static void checkFull(void) {
    if (!mas->counted) {
        osMutexLock(mas->mutex);
        mas->inboxFull = ma_Messages(&mas->box[B_INBOX]) >= mas->box[B_INBOX].capacity;
        mas->draftFull = ma_Messages(&mas->box[B_DRAFT]) >= mas->box[B_DRAFT].capacity;
        mas->counted = 1;
        osMutexUnLock(mas->mutex);
    }
    /* indications starts at -1, which equals neither 0 nor 1, so the first check always sends one
       of the two commands. */
    if (mas->indications != !mas->inboxFull) {
        mas->indications = !mas->inboxFull;
        GSM_INF(GSM_LOG_LEV2, "%s: new msgs %s", TAG, mas->inboxFull ? "kept by the module" : "routed to us");
        if (mas->inboxFull) {
            gsm_DisableNewSmsReporting(NULL);
        } else {
            gsm_EnableNewSmsReporting(NULL);
        }
    }
    if (mas->notify == NULL) {
        /* Without a client the reported states are forgotten, so a client that registers later is
           told both at the next check. */
        mas->inboxReported = mas->draftReported = -1;
        return;
    }
    /* A full SIM is reported to the client as a full inbox, but it does not change the routing
       above, which looks at the inbox alone. */
    int full = mas->inboxFull || mas->simFull;
    if (full != mas->inboxReported) {
        mas->inboxReported = full;
        GSM_INF(GSM_LOG_LEV2, "%s:inbox  memfull: %s ", TAG, full ? "yes" : "no");
        notify(full ? MA_MEMFULL : MA_MEMAVAIL, NULL);
    }
    if (mas->draftFull != mas->draftReported) {
        mas->draftReported = mas->draftFull;
        GSM_INF(GSM_LOG_LEV2, "%s: draft memfull: %s ", TAG, mas->draftFull ? "yes" : "no");
        notify(mas->draftFull ? MA_MEMFULL : MA_MEMAVAIL, NULL);
    }
}

/* ---- long messages no longer waited for ---- */

/* A long message whose missing parts have not come within a day stands with the parts it has:
 * it is announced and listed as incomplete. */
static void expireParts(void) {
    uint64_t now = tarn_time_now_ms();
    if (now < mas->expiryCheckMs) {
        return;
    }
    /* The scan runs at most once a minute, although the service calls this on each pass. */
    mas->expiryCheckMs = now + 60000u;
    uint32_t wall = nowSeconds();
    uint32_t expired[16];
    int n = 0;
    osMutexLock(mas->mutex);
    ma_box_t* in = &mas->box[B_INBOX];
    /* At most 16 messages expire in one scan. Any others follow at the next one. */
    for (int i = 0; i < in->count && n < (int)(sizeof(expired) / sizeof(expired[0])); ++i) {
        gsm_smsentry_t* e = ma_Entry(in, i);
        /* Only the head part stands for its message, so each message is looked at once. Complete
           messages and those already marked as incomplete are passed over. */
        if (!ma_IsPart(e) || (e->flags & SMS_F_PARTIAL) || headPart(e) != e || allParts(e)) {
            continue;
        }
        /* The date of the newest part counts, so each part with a later date extends the wait for
           the rest. */
        uint32_t newest = 0;
        for (int s = 1; s <= e->parts; ++s) {
            const gsm_smsentry_t* p = messagePart(e, s);
            if (p != NULL && p->date > newest) {
                newest = p->date;
            }
        }
        /* The first test matters because the values are unsigned: a part dated 1000 at wall time
           900 would give a difference of 4294967196 and expire at once. */
        if (wall >= newest && wall - newest >= MAS_PART_EXPIRY_S) {
            GSM_INF(GSM_LOG_LEV3, "%s: msg %x stays without its missing parts", TAG, e->uid);
            /* The mark also keeps later scans from announcing the message again. */
            flagParts(e, SMS_F_PARTIAL, 1);
            expired[n++] = e->uid;
        }
    }
    if (n > 0) {
        save();
    }
    osMutexUnLock(mas->mutex);
    for (int i = 0; i < n; ++i) {
        notify(MA_NEW, &expired[i]);
    }
}

/* ---- listing ---- */

static void listReport(uint32_t flags) {
    mas->list.flags = flags;
    if (mas->listFn != NULL) {
        mas->listFn(&mas->list);
    }
}

/* Works through a listing over several service passes. With 25 entries, first 0 and block 10, one
   pass reports the info, the next gives entries 0 to 9 and asks to continue. Once told to go on,
   it gives 10 to 19, asks again, then gives 20 to 24 and the end. */
static void runListing(void) {
    if (!mas->listing) {
        return;
    }
    osMutexLock(mas->mutex);
    ma_box_t* b = mas->listBox;
    int count = b->count;
    mas->list.box = b;
    mas->list.count = (uint16_t)count;
    if (!mas->listStarted) {
        mas->listStarted = 1;
        /* A start beyond the box is drawn back to its end, so that the listing reports just the
           info and the end. */
        mas->pos = mas->first < count ? mas->first : count;
        mas->last = mas->first + mas->block < count ? mas->first + mas->block : count;
        if (mas->last < mas->pos) {
            mas->last = mas->pos;
        }
        osMutexUnLock(mas->mutex);
        listReport(MA_EV_INFO);
        return;
    }
    /* The box may have shrunk since the last pass, so both positions are brought back within it. */
    if (mas->last > count) {
        mas->last = count;
    }
    if (mas->pos > mas->last) {
        mas->pos = mas->last;
    }
    while (mas->pos < mas->last) {
        if (b->folder) {
            mas->list.folder = ((ma_folder_t*)b->entries)[mas->pos];
            mas->list.folder.pos = mas->pos;
        } else {
            mas->list.entry = *ma_Entry(b, mas->pos);
        }
        GSM_DBG(GSM_LOG_LEV4, "_____ENT_______%s: start:%d stop%d cnt%d number%d", TAG, mas->first, mas->last,
                mas->pos, count);
        /* Moved on before the report. If the callback calls gsm_BreakBoxSync, the positions set
           there stand, the loop ends and the end is reported. */
        mas->pos++;
        listReport(MA_EV_ENTRY);
    }
    if (mas->last >= count) {
        mas->listing = 0;
        osMutexUnLock(mas->mutex);
        listReport(MA_EV_END);
        return;
    }
    /* The question is put once per block. Later passes only wait for the answer. */
    if (!mas->contReported) {
        mas->contReported = 1;
        mas->list.cont = 0;
        listReport(MA_EV_CONTINUE);
    }
    /* There are two ways to go on: gsm_BoxSyncContinue sets the first flag, a callback sets the
       second in the record it was given. */
    if (mas->cont || mas->list.cont) {
        mas->cont = 0;
        mas->list.cont = 0;
        mas->contReported = 0;
        mas->last = mas->last + mas->block < count ? mas->last + mas->block : count;
    }
    osMutexUnLock(mas->mutex);
}

/* ---- service ---- */

static void masService(void) {
    if (mas == NULL) {
        return;
    }
    /* State 1 waits for the SIM and its id, 2 for the SMS centre, 3 for the first load from the
       SIM, and 4 is normal work. State 5 means the store could not be opened: nothing more runs
       until gsm_InitMAS starts over. */
    switch (mas->state) {
        case 0:
            mas->state = 1;
            break;
        case 1: {
            if (gsm_GetPinState() != SIM_READY || makeKey(mas->key, sizeof(mas->key)) != 0) {
                break;
            }
            if (ma_Open(mas) == 0) {
                mas->state = 2;
            } else {
                GSM_ERR(GSM_LOG_LEV1, "%s", "Can not load local MAS");
                mas->state = 5;
            }
            break;
        }
        case 2:
            if (gsm_SmsCenterGet(NULL, 0) == 0) {
                GSM_INF(GSM_LOG_LEV2, "%s: ready -> start sms sync", TAG);
                osMutexLock(mas->mutex);
                /* Loaded messages are appended, so leftovers of an earlier attempt must go first.
                   If the load does not start, the state stays 2 and the next pass tries again. */
                ma_ClearBox(&mas->box[B_SIM]);
                osMutexUnLock(mas->mutex);
                if (gsm_SmsLoad(0, onSimMessages) == 0) {
                    mas->state = 3;
                }
            }
            break;
        case 3:
            if (mas->ready) {
                /* The full-state check switches new-message indications on or off. */
                mas->state = 4;
                mas->counted = 0;
                checkFull();
            }
            break;
        case 4:
            runListing();
            runSender();
            runRemover();
            checkFull();
            expireParts();
            break;
        case 5:
            break;
        default:
            OSW_ASSERT(0);
    }
}

/* ---- public ---- */

void* gsm_InitMAS(const char* unused) {
    (void)unused;
    if (mas == NULL) {
        OSW_ASSERT(NULL != (mas = (gsm_ma_t*)calloc(1, sizeof(gsm_ma_t))));
    } else {
        /* The boxes own memory that must be freed before the memset wipes the pointers to it. */
        ma_FreeBoxes(mas);
        memset(mas, 0, sizeof(*mas));
    }
    mas->mutex = osMutexCreate(1);
    /* -1 stands for not reported yet and differs from both real values, so the first comparison in
       checkFull finds a change. */
    mas->inboxReported = mas->draftReported = -1;
    mas->indications = -1;
    /* The two clocks are read together because nowSeconds adds the time passed on the second to
       the first. */
    mas->wallBase = osw_GetTime();
    mas->seamBaseMs = tarn_time_now_ms();
    ma_InitBoxes(mas);
    gsm_RegisterCallBack(CB_SMS_FULL, onSimFull, 0);
    eng_AddService(eng_GetEngineInstance(), masService);
    return mas;
}

void gsm_CloseMAS(void) {
    if (mas == NULL) {
        return;
    }
    /* Listeners hear that the store is not ready while it still exists. The callbacks and the
       service are taken away before the mutex and the memory they use. */
    mas->ready = 0;
    gsm_DisableNewSmsReporting(NULL);
    gsm_CallCallBack(CB_MAS_READY, &mas->ready);
    gsm_UnregisterCallBack(CB_SMS_DIRECT);
    gsm_UnregisterCallBack(CB_USSD);
    gsm_UnregisterCallBack(CB_SMS_FULL);
    /* A reload still running ends here, as failed: the SMS module drops its commands. */
    if (mas->reload != NULL) {
        ma_reload_fn fn = mas->reload;
        mas->reload = NULL;
        fn(1);
    }
    eng_RemoveService(eng_GetEngineInstance(), masService);
    osMutexDestroy(mas->mutex);
    ma_FreeBoxes(mas);
    free(mas);
    /* A send or removal that completes later finds null here and does nothing. */
    mas = NULL;
}

int gsm_IsAdapterReady(void) {
    OSW_LIB_LOCK();
    return mas != NULL ? mas->ready : 0;
}

int gsm_RegisterMapNotification(ma_notify_fn fn) {
    OSW_LIB_LOCK();
    if (mas == NULL) {
        return -1;
    }
    osMutexLock(mas->mutex);
    mas->notify = fn;
    osMutexUnLock(mas->mutex);
    return 0;
}

/* Returns the store's own box, not a copy, so the pointer ends with the store. Boxes are searched
   before folders, and an unknown name gives null. */
ma_box_t* gsm_GetBox(const char* name) {
    OSW_LIB_LOCK();
    if (mas == NULL || name == NULL) {
        return NULL;
    }
    for (int i = 0; i < BOXES; ++i) {
        if (strcmp(mas->box[i].name, name) == 0) {
            return &mas->box[i];
        }
    }
    for (int i = 0; i < FOLDERS; ++i) {
        if (strcmp(mas->folder[i].name, name) == 0) {
            return &mas->folder[i];
        }
    }
    return NULL;
}

/* Only records the request; runListing delivers it on later service passes, once the store has
   reached state 4. A new request replaces one still running. */
int gsm_BoxLoad(ma_box_t* box, int first, int block, ma_list_fn fn) {
    OSW_LIB_LOCK();
    if (mas == NULL || box == NULL || fn == NULL) {
        return -1;
    }
    osMutexLock(mas->mutex);
    /* The inbox is listed through a combined box: the USSD answers first, then the messages. These
       are copies, so a message that arrives during the listing does not shift its positions. */
    if (box == &mas->box[B_INBOX]) {
        ma_box_t* combo = &mas->box[B_COMBO];
        ma_ClearBox(combo);
        for (int k = 0; k < 2; ++k) {
            ma_box_t* src = &mas->box[k == 0 ? B_USSD : B_INBOX];
            for (int i = 0; i < src->count; ++i) {
                const gsm_smsentry_t* e = ma_Entry(src, i);
                if (ma_FindUid(combo, e->uid) < 0) {
                    ma_Append(combo, e);
                }
            }
        }
        box = combo;
    }
    memset(&mas->list, 0, sizeof(mas->list));
    mas->listBox = box;
    mas->first = first < 0 ? 0 : first;
    /* A block of 0 would never move the end forward, and the listing would not finish. */
    mas->block = block < 1 ? 1 : block;
    mas->pos = mas->last = 0;
    mas->listStarted = 0;
    mas->contReported = 0;
    mas->cont = 0;
    mas->listFn = fn;
    mas->listing = 1;
    osMutexUnLock(mas->mutex);
    return 0;
}

void gsm_BoxSyncContinue(void) {
    OSW_LIB_LOCK();
    if (mas != NULL) {
        mas->cont = 1;
    }
}

void gsm_BreakBoxSync(void) {
    OSW_LIB_LOCK();
    if (mas == NULL) {
        return;
    }
    osMutexLock(mas->mutex);
    if (mas->listBox != NULL) {
        /* Skips the info report if it is still due. With both positions at the end, the next pass
           reports only the end. */
        mas->listStarted = 1;
        mas->pos = mas->last = mas->listBox->count;
    }
    osMutexUnLock(mas->mutex);
}

int gsm_BoxReLoad(ma_box_t* box, ma_reload_fn fn) {
    OSW_LIB_LOCK();
    if (mas == NULL || box != &mas->box[B_INBOX] || fn == NULL) {
        return -1;
    }
    /* Set before the load starts, so that its last call goes to fn and not into the first-load
       path. It is taken back below if the load does not start. */
    mas->reload = fn;
    osMutexLock(mas->mutex);
    ma_ClearBox(&mas->box[B_SIM]);
    osMutexUnLock(mas->mutex);
    int rc = gsm_SmsLoad(0, onSimMessages);
    if (rc != 0) {
        mas->reload = NULL;
    }
    return rc;
}

int gsm_AddEntry2BoxList(ma_box_t* box, const gsm_smsentry_t* entry) {
    OSW_LIB_LOCK();
    /* Folder boxes hold ma_folder_t records, so a message must not be appended to them. */
    if (mas == NULL || box == NULL || box->folder || entry == NULL) {
        return -1;
    }
    osMutexLock(mas->mutex);
    int rc = ma_Append(box, entry);
    /* The box changes in memory only; the file follows at the next save. The messages are counted
       again for the full state. */
    mas->counted = 0;
    osMutexUnLock(mas->mutex);
    return rc;
}

int gsm_RemoveEntryFromBoxList(const gsm_smsentry_t* entry) {
    OSW_LIB_LOCK();
    if (mas == NULL || entry == NULL) {
        return -1;
    }
    osMutexLock(mas->mutex);
    int i = -1;
    ma_box_t* b = boxOf(entry->uid, &i);
    if (b == NULL) {
        GSM_WRN(GSM_LOG_LEV3, "%s: not found uid :%x", "gsm_RemoveEntryFromBoxList", entry->uid);
        osMutexUnLock(mas->mutex);
        return -1;
    }
    /* The given position when it holds this message, else the first entry with the id. */
    gsm_smsentry_t* at = ma_Entry(b, entry->pos);
    ma_RemoveAt(b, at != NULL && at->uid == entry->uid ? entry->pos : i);
    mas->counted = 0;
    osMutexUnLock(mas->mutex);
    return 0;
}

int gsm_MoveEntryToList(ma_box_t* box, const gsm_smsentry_t* entry) {
    OSW_LIB_LOCK();
    if (mas == NULL || box == NULL || entry == NULL) {
        return -1;
    }
    /* The caller's entry may lie in the very box it is removed from, where the removal would
       overwrite it. */
    gsm_smsentry_t copy = *entry;
    /* The two functions below take the mutex again, so it must be one that the same thread can
       lock more than once. Holding it here hides the moment in which the message is in neither
       box. */
    osMutexLock(mas->mutex);
    gsm_RemoveEntryFromBoxList(&copy);
    int rc = gsm_AddEntry2BoxList(box, &copy);
    osMutexUnLock(mas->mutex);
    return rc;
}

gsm_smsentry_t* gsm_GetEntryByUID(uint32_t uid) {
    OSW_LIB_LOCK();
    if (mas == NULL) {
        return NULL;
    }
    osMutexLock(mas->mutex);
    int i = -1;
    ma_box_t* b = boxOf(uid, &i);
    osMutexUnLock(mas->mutex);
    /* The pointer leads into the box itself: after a change to the box another message may stand
       there. */
    return b != NULL ? ma_Entry(b, i) : NULL;
}

gsm_smsentry_t* gsm_GetMessagePart(const gsm_smsentry_t* entry, int seq) {
    OSW_LIB_LOCK();
    if (mas == NULL || entry == NULL) {
        return NULL;
    }
    osMutexLock(mas->mutex);
    gsm_smsentry_t* part = messagePart(entry, seq);
    osMutexUnLock(mas->mutex);
    return part;
}

/* Compares just the reference and the part number, not the sender. If two messages share a
   reference, the first in box order is returned. */
gsm_smsentry_t* gsm_GetEntryByMrefSeqNo(int ref, int seq) {
    OSW_LIB_LOCK();
    if (mas == NULL) {
        return NULL;
    }
    static const int kBoxes[] = {B_INBOX, B_OUTBOX, B_SENT, B_DRAFT};
    gsm_smsentry_t* found = NULL;
    osMutexLock(mas->mutex);
    for (size_t k = 0; k < 4 && found == NULL; ++k) {
        ma_box_t* b = &mas->box[kBoxes[k]];
        for (int i = 0; i < b->count && found == NULL; ++i) {
            gsm_smsentry_t* e = ma_Entry(b, i);
            if (e->ref == ref && e->seq == seq) {
                found = e;
            }
        }
    }
    osMutexUnLock(mas->mutex);
    return found;
}

/* Where an entry moved into the deletion queue came from. */
typedef struct {
    ma_box_t* from;
    int at;
    uint8_t flags;
} ma_moved_t;

/* Moves the entry at i of b into the deletion queue: 0, or -1 when it stays. */
static int moveToDeleted(ma_box_t* b, int i, int requested, ma_moved_t* moved) {
    gsm_smsentry_t copy = *ma_Entry(b, i);
    *moved = (ma_moved_t){b, i, copy.flags};
    copy.flags =
        requested ? (uint8_t)(copy.flags | MAS_F_REQUESTED) : (uint8_t)(copy.flags & ~MAS_F_REQUESTED);
    /* Appended before it is removed, so a queue that cannot take the entry leaves the message
       where it was. */
    if (ma_Append(&mas->box[B_DELETED], &copy) != 0) {
        return -1;
    }
    ma_RemoveAt(b, i);
    return 0;
}

/* Puts the last n moved entries back where they were, the last first. */
static void undoMoves(const ma_moved_t* moved, int n) {
    ma_box_t* del = &mas->box[B_DELETED];
    /* The order matters twice. The newest move is the last in the queue, and the old positions
       hold only in reverse: if entries 3 and 4 were both taken out at position 3, the second must
       go back before the first. */
    for (int k = n - 1; k >= 0; --k) {
        gsm_smsentry_t e = *ma_Entry(del, del->count - 1);
        ma_RemoveAt(del, del->count - 1);
        e.flags = moved[k].flags;
        ma_InsertAt(moved[k].from, moved[k].at, &e);
    }
}

/* Moves the message and all its parts into the deletion queue and stores that, or changes nothing.
   Success means the deletion is recorded; runRemover clears the SIM later, and the client then
   gets MA_DELETED. */
int gsm_DeleteMessage(uint32_t uid) {
    OSW_LIB_LOCK();
    if (mas == NULL) {
        return -1;
    }
    osMutexLock(mas->mutex);
    int i = -1;
    ma_box_t* b = boxOf(uid, &i);
    if (b == NULL) {
        GSM_WRN(GSM_LOG_LEV3, "%s emtry %x not found", "gsm_DeleteMessage", uid);
        osMutexUnLock(mas->mutex);
        return -1;
    }
    /* The message asked for by its own id, then the other parts of it. */
    gsm_smsentry_t message = *ma_Entry(b, i);
    ma_moved_t moved[1 + UINT8_MAX];
    int n = 0;
    int rc = moveToDeleted(b, i, 1, &moved[n]);
    /* Counts only the moves that took place, which is what undoMoves has to put back. */
    n += rc == 0;
    /* The part asked for has already left these boxes, so its own number finds nothing and it is
       not queued twice. */
    for (int s = 1; rc == 0 && ma_IsPart(&message) && s <= message.parts; ++s) {
        for (size_t k = 0; k < sizeof(kPartBoxes) / sizeof(kPartBoxes[0]); ++k) {
            ma_box_t* from = &mas->box[kPartBoxes[k]];
            int at = ma_FindPart(from, &message, s);
            if (at >= 0) {
                rc = moveToDeleted(from, at, 0, &moved[n]);
                n += rc == 0;
                break;
            }
        }
    }
    if (rc != 0 || save() != 0) {
        /* A deletion that is not stored would come back at the next start: not done at all. */
        undoMoves(moved, n);
        mas->counted = 0;
        GSM_ERR(GSM_LOG_LEV1, "%s: msg %x not deleted", "gsm_DeleteMessage", uid);
        rc = -1;
    }
    GSM_INF(GSM_LOG_LEV3, "%s: inbox %d, deleted %d", "gsm_DeleteMessage", mas->box[B_INBOX].count,
            mas->box[B_DELETED].count);
    osMutexUnLock(mas->mutex);
    return rc;
}

/* Changes only the entry with this id; other parts of a long message keep their mark. If the save
   fails, the old flags return, so memory and file agree. */
int gsm_SetReadStatus(uint32_t uid, int read) {
    OSW_LIB_LOCK();
    if (mas == NULL) {
        return -1;
    }
    osMutexLock(mas->mutex);
    int i = -1;
    ma_box_t* b = boxOf(uid, &i);
    int rc = -1;
    if (b != NULL) {
        gsm_smsentry_t* e = ma_Entry(b, i);
        const uint8_t was = e->flags;
        e->flags = read ? (uint8_t)(e->flags & ~SMS_F_UNREAD) : (uint8_t)(e->flags | SMS_F_UNREAD);
        rc = save();
        if (rc != 0) {
            e->flags = was;
            GSM_ERR(GSM_LOG_LEV1, "%s: mark of msg %x not stored", "gsm_SetReadStatus", uid);
        }
    }
    osMutexUnLock(mas->mutex);
    return rc;
}

static int validNumber(const char* number) {
    const char* digits = number[0] == '+' ? number + 1 : number;
    size_t n = strlen(digits);
    /* Allows 1 to 20 digits after an optional plus: +123 passes, a plus alone or a number with
       spaces does not. */
    return n > 0 && n <= 20 && strspn(digits, "0123456789") == n;
}

/* Puts a new message into the outbox, from where runSender takes it, or into the drafts. Returns
   its uid, or 0 when it was not stored. */
uint32_t gsm_PushMsg(const char* number, const char* text, const char* folder) {
    OSW_LIB_LOCK();
    if (mas == NULL) {
        GSM_WRN(GSM_LOG_LEV2, "%s", "MAS not ready!");
        return 0;
    }
    OSW_ASSERT(text);
    OSW_ASSERT(folder);
    if (number == NULL) {
        number = "";
    }
    size_t len = strlen(text);
    if (len == 0) {
        GSM_WRN(GSM_LOG_LEV2, "%s", "empty msg !");
        return 0;
    }
    if (len > SMS_TEXT_MAX) {
        GSM_WRN(GSM_LOG_LEV2, "msg too long (max size: %d)!", SMS_TEXT_MAX);
        return 0;
    }
    uc_char_t* wide = NULL;
    /* The converted text is thrown away; runSender converts again. The test is made here so that a
       text which could never be sent is refused while the caller can still react. */
    int convertible = uc_conv_utf82utf16(text, &wide) == 0 && wide != NULL;
    free(wide);
    if (!convertible) {
        GSM_WRN(GSM_LOG_LEV2, "%s", "msg text is no UTF-8 text !");
        return 0;
    }
    ma_box_t* box;
    if (strcmp(folder, "outbox") == 0) {
        if (!validNumber(number)) {
            GSM_WRN(GSM_LOG_LEV2, "%s", "unspecified destination number !");
            return 0;
        }
        box = &mas->box[B_OUTBOX];
    } else if (strcmp(folder, "draft") == 0) {
        /* A draft may lack a number, but one that is given must be valid. */
        if (number[0] != '\0' && !validNumber(number)) {
            GSM_WRN(GSM_LOG_LEV2, "%s", "unspecified destination number !");
            return 0;
        }
        box = &mas->box[B_DRAFT];
    } else {
        GSM_WRN(GSM_LOG_LEV2, "%s", "wrong folder msg !");
        return 0;
    }
    gsm_smsentry_t* e = (gsm_smsentry_t*)calloc(1, sizeof(*e));
    if (e == NULL) {
        return 0;
    }
    snprintf(e->number, sizeof(e->number), "%s", number);
    memcpy(e->text, text, len + 1);
    e->ref = SMS_NOT_CONCATENATED;
    e->parts = 1;
    e->seq = 1;
    osMutexLock(mas->mutex);
    uint32_t uid = (uint32_t)osw_GetTime();
    int i;
    /* Ids start from the time in seconds, so a second message within the same second gets the next
       number, such as 1001 after 1000. Ids in the deletion queue are taken too, because the
       remover finds its entries by uid. */
    while (uid == 0 || boxOf(uid, &i) != NULL || ma_FindUid(&mas->box[B_DELETED], uid) >= 0) {
        uid++;
    }
    e->date = (uint32_t)osw_GetTime();
    e->uid = uid;
    int rc = ma_Append(box, e);
    if (rc == 0 && save() != 0) {
        /* ma_Append put the entry last, so taking off the last one undoes it. */
        ma_RemoveAt(box, box->count - 1);
        rc = -1;
    }
    if (rc == 0) {
        GSM_INF(GSM_LOG_LEV2, "msg id: %x stored in %s ", uid, folder);
    } else {
        GSM_WRN(GSM_LOG_LEV2, "can not push msg to %s !", folder);
    }
    osMutexUnLock(mas->mutex);
    free(e);
    return rc == 0 ? uid : 0;
}

int gsm_MASInitPath(char* buffer, int size, const char* key) {
    if (buffer == NULL || size <= 0) {
        return -1;
    }
    /* Cleared first, so the buffer holds an empty string when the key is refused. */
    memset(buffer, 0, (size_t)size);
    if (key == NULL || strchr(key, '/') != NULL || strstr(key, "..") != NULL) {
        return -1;
    }
    /* The key l8949 gives l8949.mas below MAS_DIR. A path that does not fit is reported as an
       error, since a shortened one would name another file. */
    int n = snprintf(buffer, (size_t)size, "%s%s.mas", MAS_DIR, key);
    return n < 0 || n >= size ? -1 : 0;
}

int gsm_DeleteMAS(const char* simId) {
    OSW_LIB_LOCK();
    if (simId == NULL || !validKeyPart(simId)) {
        return -1;
    }
    char key[32], file[128];
    int rc = 0;
    /* Both stores of the SIM are tried even if the first removal fails, and one failure makes the
       result -1. */
    for (int k = 0; k < 2; ++k) {
        snprintf(key, sizeof(key), "%c%s", k == 0 ? 'l' : 'r', simId);
        if (gsm_MASInitPath(file, sizeof(file), key) != 0 || gsm_FileRemove(file) != 0) {
            GSM_ERR(GSM_LOG_LEV1, "MAS %s not removed: %s", key, strerror(errno));
            rc = -1;
        }
    }
    return rc;
}
