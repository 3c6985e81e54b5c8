/* Call recording from the engine's call list, the dialled list, APN records and the
 * deletion of per-phone data. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_clbook_int.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_text.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/platform/os_wrapp.h"

/* Turns the engine's reports on eight call slots into the dialled, missed and received lists, and
   edits databases of SIMs that are not in use. gsm_CallStateClbk parks ringing calls in the
   incoming list and moves them to received or missed when their outcome is known. The remaining
   functions change the loaded database through cl_Store, or read another SIM's file into a
   cl_file_t, alter it and write it back. A SIM id can have two files, with the key prefixes 'l'
   and 'r', so loops over the SIM list try both. The public functions hold the book mutex while
   they work. */
enum { CS_ACTIVE = 0, CS_HELD = 1, CS_DIALLING = 2, CS_INCOMING = 4, CS_WAITING = 5, CS_ENDED = 6 };

/* Compares each slot with what it held at the previous report, so a call that is reported many
   times is listed once. The lists are saved once, after all eight slots are handled. */
void gsm_CallStateClbk(void* data) {
    static const char tag[] = "gsm_CallStateClbk";
    if (clb == NULL || data == NULL) {
        return;
    }
    const cl_calllist_t* calls = (const cl_calllist_t*)data;
    osMutexLock(clb->mutex);
    if (!clb->loaded || clb->header == NULL) {
        osMutexUnLock(clb->mutex);
        return;
    }
    uint32_t now = (uint32_t)osw_GetTime();
    int changed = 0;
    for (int i = 0; i < 8; ++i) {
        const cl_entry_t* e = &calls->entries[i];
        char number[sizeof(e->number)];
        /* An ended call can be reported without a number. The number last seen in the slot is used
           then, so the call can still be found in the incoming list. */
        snprintf(number, sizeof(number), "%.*s", (int)sizeof(e->number) - 1,
                 e->state == CS_ENDED && e->number[0] == '\0' ? clb->prevNumber[i] : e->number);
        switch (e->state) {
            case CS_ACTIVE:
            case CS_HELD:
                if (e->direction == 1) {
                    /* The first active report moves an answered call from incoming to received.
                       Later reports no longer find it in the incoming list and so add nothing. */
                    int k = cl_FindNumber(clb->lists[CL_INCOMING], number);
                    if (k >= 0) {
                        cl_RemoveEntry(clb->lists[CL_INCOMING], k);
                        changed |= cl_AddEntry(clb->lists[CL_RECEIVED], e, now);
                    }
                }
                break;
            case CS_DIALLING:
                /* Only the change into dialling is recorded; repeated dialling reports for the
                   slot are passed over. */
                if (clb->prevState[i] != CS_DIALLING) {
                    changed |= cl_AddEntry(clb->lists[CL_DIALLED], e, now);
                }
                break;
            case CS_INCOMING:
            case CS_WAITING:
                /* Added once while it rings. This does not set changed, because the incoming list
                   is not one of the three lists in the file. */
                if (cl_FindNumber(clb->lists[CL_INCOMING], number) < 0) {
                    cl_AddEntry(clb->lists[CL_INCOMING], e, now);
                }
                break;
            case CS_ENDED: {
                int k = cl_FindNumber(clb->lists[CL_INCOMING], number);
                if (k >= 0) {
                    /* Still in the incoming list means never answered. The entry is copied first,
                       since the removal overwrites its place, and it keeps the time it was first
                       seen: ringing at 100 and ended at 120 gives a missed call at 100. */
                    cl_entry_t missed = clb->lists[CL_INCOMING]->entry[k];
                    cl_RemoveEntry(clb->lists[CL_INCOMING], k);
                    changed |= cl_AddEntry(clb->lists[CL_MISSED], &missed, missed.time);
                }
                break;
            }
            default:
                break;
        }
        clb->prevState[i] = e->state;
        gsm_CopyBounded(clb->prevNumber[i], sizeof(clb->prevNumber[i]), number);
    }
    if (changed) {
        GSM_INF(GSM_LOG_LEV3, "%s start PBsync ", tag);
    }
    /* Calls whose save failed stay listed and are stored with the next report. */
    if ((changed || clb->unsaved) && cl_SaveCurrent() != 0) {
        GSM_ERR(GSM_LOG_LEV3, "%s: call lists not stored", tag);
    }
    osMutexUnLock(clb->mutex);
}

int gsm_Add2DialledCallList(const char* number) {
    OSW_LIB_LOCK();
    if (clb == NULL || number == NULL || number[0] == '\0') {
        return -1;
    }
    osMutexLock(clb->mutex);
    int r = -1;
    if (clb->lists[CL_DIALLED] != NULL) {
        cl_entry_t e;
        memset(&e, 0, sizeof(e));
        snprintf(e.number, sizeof(e.number), "%.*s", CL_NUMBER_MAX, number);
        /* Type-of-address values used by the AT phonebook commands: 145 for an international
           number with '+', 129 otherwise. */
        e.type = number[0] == '+' ? 145 : 129;
        /* The entry is added to a copy, so the list in memory keeps its old content if the store
           fails. The array has the file's order: dialled, missed, received. */
        cl_list_t dialled = *clb->lists[CL_DIALLED];
        cl_list_t* const lists[3] = {&dialled, clb->lists[CL_MISSED], clb->lists[CL_RECEIVED]};
        if (cl_AddEntry(&dialled, &e, (uint32_t)osw_GetTime())) {
            r = cl_Store(clb->header, lists);
        }
    }
    osMutexUnLock(clb->mutex);
    return r;
}

/* Looks up the SIM location stored in each entry, not the position in the copy. The result points
   into the SIM copy and is valid only until that copy is freed, by a reload or by closing the
   module. */
const char* gsm_GetNumberForIndex(int location) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_GetNumberForIndex";
    if (clb == NULL) {
        GSM_WRN(GSM_LOG_LEV3, "%s: PB not initialized yet", tag);
        return NULL;
    }
    osMutexLock(clb->mutex);
    const char* found = NULL;
    if (!clb->pbReady || clb->sim == NULL) {
        GSM_WRN(GSM_LOG_LEV3, "%s: PB not ready", tag);
    } else {
        for (int i = 0; i < clb->sim->count; ++i) {
            if (clb->sim->entry[i].loc == location) {
                found = clb->sim->entry[i].number;
                break;
            }
        }
        if (found == NULL) {
            GSM_WRN(GSM_LOG_LEV3, "%s:not found number for locid: %d ", tag, location);
        }
    }
    osMutexUnLock(clb->mutex);
    return found;
}

/* ---- other SIMs' files ---- */

typedef struct {
    /* The content of one database file, header and three lists, held apart from clb so that other
       SIMs' data never mixes with the loaded database. */
    cl_header_t h;
    cl_list_t l[3];
} cl_file_t;

/* cl_LoadDb's result: 0 loaded, 1 none, 2 damaged (kept aside), -1 unreadable. */
static int loadOther(const char* key, cl_file_t* f) {
    cl_list_t* lists[3] = {&f->l[0], &f->l[1], &f->l[2]};
    return cl_LoadDb(key, &f->h, lists);
}

static int saveOther(const char* key, cl_file_t* f) {
    cl_list_t* lists[3] = {&f->l[0], &f->l[1], &f->l[2]};
    return cl_SaveDb(key, &f->h, lists);
}

/* Exact, case-sensitive comparison, bounded by the size of the link field. */
static int linkIs(const cl_header_t* h, const char* address) {
    return strncmp(h->link, address, CL_LINK_SIZE) == 0;
}

/* 0 cleared or not linked to address, -1 when a file could not be read or written. */
static int clearListsOf(const char* id, const char* address) {
    static const char tag[] = "gsm_DeleteCallListForLinkAddress";
    int r = 0;
    /* A missing or damaged file leaves the result at 0, because it has no lists to clear. The
       other prefix is tried even after a failure. */
    for (int k = 0; k < 2; ++k) {
        char key[CL_SIMID_SIZE + 2];
        snprintf(key, sizeof(key), "%c%s", k == 0 ? 'l' : 'r', id);
        cl_file_t* f = (cl_file_t*)malloc(sizeof(cl_file_t));
        OSW_ASSERT(f);
        int loaded = loadOther(key, f);
        if (loaded == 0 && linkIs(&f->h, address)) {
            /* Only the lists are replaced; the header goes back as read, so settings and link
               survive. */
            for (int i = 0; i < 3; ++i) {
                cl_NewList(&f->l[i], i);
            }
            if (saveOther(key, f) == 0) {
                GSM_INF(GSM_LOG_LEV3, "%s: CallLists deleted for simID: %s", tag, id);
            } else {
                r = -1;
            }
        } else if (loaded == 0) {
            GSM_WRN(GSM_LOG_LEV3, "addr:%s not found on sim:%s ", address, id);
        } else if (loaded == -1) {
            r = -1;
        }
        free(f);
    }
    return r;
}

int gsm_DeleteCallListForLinkAddress(const char* address) {
    OSW_LIB_LOCK();
    OSW_ASSERT(address);
    if (clb == NULL) {
        return -1;
    }
    osMutexLock(clb->mutex);
    cl_simlist_t list;
    int r = cl_ReadSimList(&list) == 0 ? 0 : -1;
    int from = 0;
    if (clb->header != NULL) {
        /* While a database is loaded, entry 0 of the SIM list is taken to be the SIM in use. It is
           handled here through clb and left out of the loop over the files. */
        from = 1;
        if (linkIs(clb->header, address)) {
            GSM_INF(GSM_LOG_LEV3, "%s: Deleting CallLists for current simID",
                    "gsm_DeleteCallListForLinkAddress");
            cl_list_t empty[3];
            cl_list_t* const lists[3] = {&empty[0], &empty[1], &empty[2]};
            for (int i = 0; i < 3; ++i) {
                cl_NewList(&empty[i], i);
            }
            if (cl_Store(clb->header, lists) == 0) {
                /* The ringing calls are not part of what cl_Store receives, so they are cleared
                   separately, and only after the store succeeded. */
                cl_NewList(clb->lists[CL_INCOMING], CL_INCOMING);
            } else {
                r = -1;
            }
        } else {
            GSM_WRN(GSM_LOG_LEV3, "addr:%s not found on curr sim", address);
        }
    }
    for (int i = from; i < list.count; ++i) {
        if (clearListsOf(list.id[i], address) != 0) {
            r = -1;
        }
    }
    osMutexUnLock(clb->mutex);
    return r;
}

/* LINK_UNKNOWN is kept apart from LINK_NONE so that an unreadable file counts as a failure and
   keeps its SIM in the list. */
enum { LINK_ELSEWHERE = -1, LINK_NONE = 0, LINK_HERE = 1, LINK_UNKNOWN = 2 };

/* Whether the database of key is linked to address: LINK_HERE; LINK_NONE (no file, or a damaged
 * one, which was kept aside); LINK_ELSEWHERE; LINK_UNKNOWN when it cannot be read. */
static int fileLink(const char* key, const char* address, const char* id) {
    cl_file_t* f = (cl_file_t*)malloc(sizeof(cl_file_t));
    OSW_ASSERT(f);
    int loaded = loadOther(key, f);
    int r = loaded == -1 ? LINK_UNKNOWN : LINK_NONE;
    if (loaded == 0) {
        if (linkIs(&f->h, address)) {
            r = LINK_HERE;
        } else {
            GSM_WRN(GSM_LOG_LEV3, "addr:%s not found on sim:%s current :%s", address, id, f->h.link);
            r = LINK_ELSEWHERE;
        }
    }
    free(f);
    return r;
}

int gsm_DeleteSimDataForLinkedAddress(const char* address) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_DeleteSimData";
    OSW_ASSERT(address);
    if (clb == NULL) {
        return -1;
    }
    osMutexLock(clb->mutex);
    cl_simlist_t list;
    int r = cl_ReadSimList(&list);
    /* Without a readable SIM list nothing is deleted; the reader's own result, such as 2 for a
       damaged list, goes to the caller. */
    if (r != 0) {
        osMutexUnLock(clb->mutex);
        return r;
    }
    int from = 0;
    if (clb->header != NULL) {
        if (linkIs(clb->header, address)) {
            GSM_WRN(GSM_LOG_LEV3, "%s: Can not delete sim Data for currently connected SIM (key %s)!", tag,
                    clb->key);
            osMutexUnLock(clb->mutex);
            return -1;
        }
        from = 1;
        GSM_WRN(GSM_LOG_LEV3, "addr:%s not found on curr sim", address);
    }
    /* Failed: a file that could not be read (it may be linked) or a removal that did not happen. */
    int failed = 0;
    for (int i = from; i < list.count; ++i) {
        GSM_DBG(GSM_LOG_LEV3, "%s [%i]:%s", tag, i, list.id[i]);
        char keys[2][CL_SIMID_SIZE + 2];
        int link[2];
        /* Both files are examined before either is removed, because the decision on the SIM list
           entry needs both answers. */
        for (int k = 0; k < 2; ++k) {
            snprintf(keys[k], sizeof(keys[k]), "%c%s", k == 0 ? 'l' : 'r', list.id[i]);
            link[k] = fileLink(keys[k], address, list.id[i]);
            failed |= link[k] == LINK_UNKNOWN;
        }
        if (link[0] != LINK_HERE && link[1] != LINK_HERE) {
            continue;
        }
        int kept = 0; /* files of this SIM that stay */
        for (int k = 0; k < 2; ++k) {
            if (link[k] == LINK_HERE && cl_RemoveDb(keys[k]) != 0) {
                GSM_ERR(GSM_LOG_LEV3, "%s: %s not removed: %s", tag, keys[k], strerror(errno));
                failed = 1;
            }
            /* A file stays when it is linked elsewhere, unreadable, or linked here while a failure
               is on record. If 'l' is removed and 'r' belongs to another address, kept is 1 and
               the SIM id remains listed. */
            kept |= link[k] != LINK_NONE && (link[k] != LINK_HERE || failed);
        }
        failed |= gsm_DeleteMAS(list.id[i]) != 0;
        if (!kept) {
            /* Closes the gap in the list. For i = 2 this moves 17 ids of 22 bytes, 374 bytes in
               all; for the last index it moves none. */
            memmove(list.id[i], list.id[i + 1], (size_t)(CL_SIMLIST_MAX - 1 - i) * CL_SIMID_SIZE);
            memset(list.id[CL_SIMLIST_MAX - 1], 0, CL_SIMID_SIZE);
            list.count--;
            failed |= cl_WriteSimList(&list) != 0;
        }
        /* The search ends at the first SIM with a linked file. Going on would also skip an id,
           since the list has just moved down by one. */
        break;
    }
    osMutexUnLock(clb->mutex);
    return failed ? -1 : 0;
}

/* ---- APN record ---- */

/* 0, or -1 when the SIM list or a database could not be read, or a database not written. */
static int deleteApnOnOtherSims(int32_t iap) {
    static const char tag[] = "gsm_DeleteApnForOtherSimCards";
    cl_simlist_t list;
    if (cl_ReadSimList(&list) != 0) {
        return -1;
    }
    int r = 0;
    /* One buffer serves all files in turn; each successful load replaces the previous content. */
    cl_file_t* f = (cl_file_t*)malloc(sizeof(cl_file_t));
    OSW_ASSERT(f);
    for (int i = 0; i < list.count; ++i) {
        GSM_DBG(GSM_LOG_LEV3, "%s [%i]:%s", tag, i, list.id[i]);
        for (int k = 0; k < 2; ++k) {
            char key[CL_SIMID_SIZE + 2];
            snprintf(key, sizeof(key), "%c%s", k == 0 ? 'l' : 'r', list.id[i]);
            int loaded = loadOther(key, f);
            if (loaded != 0) {
                /* Missing and damaged files are passed over. An unreadable one makes the final
                   result -1, but the remaining files are still processed. */
                r = loaded == -1 ? -1 : r;
                continue;
            }
            int32_t stored;
            /* The first four bytes of an APN record are its id. memcpy is used because the record
               is a plain byte array. */
            memcpy(&stored, f->h.apn, sizeof(stored));
            if (stored != iap) {
                GSM_WRN(GSM_LOG_LEV3, "IapId:%d not found on sim:%s ", (int)iap, list.id[i]);
                continue;
            }
            memset(f->h.apn, 0, CL_APN_SIZE);
            if (saveOther(key, f) == 0) {
                GSM_INF(GSM_LOG_LEV3, "%s: apn deleted for IapId: %d", tag, (int)iap);
            } else {
                r = -1;
            }
        }
    }
    free(f);
    return r;
}

/* Writes or deletes, depending on the text at CL_APN_TEXT_OFFSET (208): any text there means store
   the record, an empty text means delete the record with the same id. */
int gsm_WriteApn(const void* record) {
    OSW_LIB_LOCK();
    OSW_ASSERT(record);
    if (clb == NULL) {
        return -1;
    }
    const uint8_t* rec = (const uint8_t*)record;
    int32_t iap;
    memcpy(&iap, rec, sizeof(iap));
    osMutexLock(clb->mutex);
    int r = 0;
    cl_header_t h;
    if (rec[CL_APN_TEXT_OFFSET] != '\0') {
        if (clb->header == NULL) {
            r = 1;
        } else if (memcmp(clb->header->apn, rec, CL_APN_SIZE) != 0) {
            /* The record is put into a copy of the header, so memory keeps the old one unless the
               store succeeds. An identical record causes no write and returns 0. */
            h = *clb->header;
            memcpy(h.apn, rec, CL_APN_SIZE);
            r = cl_Store(&h, clb->lists);
        }
    } else if (clb->header != NULL) {
        int32_t stored;
        memcpy(&stored, clb->header->apn, sizeof(stored));
        /* With a database loaded, only this SIM's record can be deleted, and only if the ids
           agree. A different id is logged and still returns 0. */
        if (stored == iap) {
            GSM_INF(GSM_LOG_LEV3, "%s: Deleting IAP for current simID", "gsm_DeleteAPN");
            h = *clb->header;
            memset(h.apn, 0, CL_APN_SIZE);
            r = cl_Store(&h, clb->lists);
        } else {
            GSM_WRN(GSM_LOG_LEV3, "IaPId:%d not found on cur. sim ", (int)iap);
        }
    } else {
        /* With no database loaded, the deletion covers the files of all listed SIMs instead. */
        r = deleteApnOnOtherSims(iap);
    }
    osMutexUnLock(clb->mutex);
    return r;
}
