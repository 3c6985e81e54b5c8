/* Call recording from the engine's call list, the dialled list, APN records and the
 * deletion of per-phone data. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_clbook_int.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_text.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/platform/os_wrapp.h"

enum { CS_ACTIVE = 0, CS_HELD = 1, CS_DIALLING = 2, CS_INCOMING = 4, CS_WAITING = 5, CS_ENDED = 6 };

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
        snprintf(number, sizeof(number), "%.*s", (int)sizeof(e->number) - 1,
                 e->state == CS_ENDED && e->number[0] == '\0' ? clb->prevNumber[i] : e->number);
        switch (e->state) {
            case CS_ACTIVE:
            case CS_HELD:
                if (e->direction == 1) {
                    int k = cl_FindNumber(clb->lists[CL_INCOMING], number);
                    if (k >= 0) {
                        cl_RemoveEntry(clb->lists[CL_INCOMING], k);
                        changed |= cl_AddEntry(clb->lists[CL_RECEIVED], e, now);
                    }
                }
                break;
            case CS_DIALLING:
                if (clb->prevState[i] != CS_DIALLING) {
                    changed |= cl_AddEntry(clb->lists[CL_DIALLED], e, now);
                }
                break;
            case CS_INCOMING:
            case CS_WAITING:
                if (cl_FindNumber(clb->lists[CL_INCOMING], number) < 0) {
                    cl_AddEntry(clb->lists[CL_INCOMING], e, now);
                }
                break;
            case CS_ENDED: {
                int k = cl_FindNumber(clb->lists[CL_INCOMING], number);
                if (k >= 0) {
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
        cl_SaveCurrent();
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
        e.type = number[0] == '+' ? 145 : 129;
        if (cl_AddEntry(clb->lists[CL_DIALLED], &e, (uint32_t)osw_GetTime())) {
            cl_SaveCurrent();
            r = 0;
        }
    }
    osMutexUnLock(clb->mutex);
    return r;
}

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
    cl_header_t h;
    cl_list_t l[3];
} cl_file_t;

/* 0 loaded, else the file is absent or unreadable (an invalid one is removed). */
static int loadOther(const char* key, cl_file_t* f) {
    cl_list_t* lists[3] = {&f->l[0], &f->l[1], &f->l[2]};
    return cl_LoadDb(key, &f->h, lists);
}

static int saveOther(const char* key, cl_file_t* f) {
    cl_list_t* lists[3] = {&f->l[0], &f->l[1], &f->l[2]};
    return cl_SaveDb(key, &f->h, lists);
}

static int linkIs(const cl_header_t* h, const char* address) {
    return strncmp(h->link, address, CL_LINK_SIZE) == 0;
}

static void clearListsOf(const char* id, const char* address) {
    static const char tag[] = "gsm_DeleteCallListForLinkAddress";
    for (int k = 0; k < 2; ++k) {
        char key[CL_SIMID_SIZE + 2];
        snprintf(key, sizeof(key), "%c%s", k == 0 ? 'l' : 'r', id);
        cl_file_t* f = (cl_file_t*)malloc(sizeof(cl_file_t));
        OSW_ASSERT(f);
        if (loadOther(key, f) == 0) {
            if (linkIs(&f->h, address)) {
                for (int i = 0; i < 3; ++i) {
                    cl_NewList(&f->l[i], i);
                }
                saveOther(key, f);
                GSM_INF(GSM_LOG_LEV3, "%s: CallLists deleted for simID: %s", tag, id);
            } else {
                GSM_WRN(GSM_LOG_LEV3, "addr:%s not found on sim:%s ", address, id);
            }
        }
        free(f);
    }
}

int gsm_DeleteCallListForLinkAddress(const char* address) {
    OSW_LIB_LOCK();
    OSW_ASSERT(address);
    if (clb == NULL) {
        return -1;
    }
    osMutexLock(clb->mutex);
    cl_simlist_t list;
    cl_ReadSimList(&list);
    int from = 0;
    if (clb->header != NULL) {
        from = 1;
        if (linkIs(clb->header, address)) {
            GSM_INF(GSM_LOG_LEV3, "%s: Deleting CallLists for current simID",
                    "gsm_DeleteCallListForLinkAddress");
            for (int i = 0; i < 4; ++i) {
                cl_NewList(clb->lists[i], i);
            }
            cl_SaveCurrent();
        } else {
            GSM_WRN(GSM_LOG_LEV3, "addr:%s not found on curr sim", address);
        }
    }
    for (int i = from; i < list.count; ++i) {
        clearListsOf(list.id[i], address);
    }
    osMutexUnLock(clb->mutex);
    return 0;
}

/* 1 linked to address, 0 not there, -1 linked to another address. */
static int fileLink(const char* key, const char* address, const char* id) {
    cl_file_t* f = (cl_file_t*)malloc(sizeof(cl_file_t));
    OSW_ASSERT(f);
    int r = 0;
    if (loadOther(key, f) == 0) {
        if (linkIs(&f->h, address)) {
            r = 1;
        } else {
            GSM_WRN(GSM_LOG_LEV3, "addr:%s not found on sim:%s current :%s", address, id, f->h.link);
            r = -1;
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
    for (int i = from; i < list.count; ++i) {
        GSM_DBG(GSM_LOG_LEV3, "%s [%i]:%s", tag, i, list.id[i]);
        char keys[2][CL_SIMID_SIZE + 2];
        int link[2];
        for (int k = 0; k < 2; ++k) {
            snprintf(keys[k], sizeof(keys[k]), "%c%s", k == 0 ? 'l' : 'r', list.id[i]);
            link[k] = fileLink(keys[k], address, list.id[i]);
        }
        if (link[0] != 1 && link[1] != 1) {
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            if (link[k] == 1) {
                cl_RemoveDb(keys[k]);
            }
        }
        gsm_DeleteMAS(list.id[i]);
        if (link[0] != -1 && link[1] != -1) {
            memmove(list.id[i], list.id[i + 1], (size_t)(CL_SIMLIST_MAX - 1 - i) * CL_SIMID_SIZE);
            memset(list.id[CL_SIMLIST_MAX - 1], 0, CL_SIMID_SIZE);
            list.count--;
            cl_WriteSimList(&list);
        }
        break;
    }
    osMutexUnLock(clb->mutex);
    return 0;
}

/* ---- APN record ---- */

static void deleteApnOnOtherSims(int32_t iap) {
    static const char tag[] = "gsm_DeleteApnForOtherSimCards";
    cl_simlist_t list;
    if (cl_ReadSimList(&list) != 0) {
        return;
    }
    cl_file_t* f = (cl_file_t*)malloc(sizeof(cl_file_t));
    OSW_ASSERT(f);
    for (int i = 0; i < list.count; ++i) {
        GSM_DBG(GSM_LOG_LEV3, "%s [%i]:%s", tag, i, list.id[i]);
        for (int k = 0; k < 2; ++k) {
            char key[CL_SIMID_SIZE + 2];
            snprintf(key, sizeof(key), "%c%s", k == 0 ? 'l' : 'r', list.id[i]);
            if (loadOther(key, f) != 0) {
                continue;
            }
            int32_t stored;
            memcpy(&stored, f->h.apn, sizeof(stored));
            if (stored == iap) {
                memset(f->h.apn, 0, CL_APN_SIZE);
                saveOther(key, f);
                GSM_INF(GSM_LOG_LEV3, "%s: apn deleted for IapId: %d", tag, (int)iap);
            } else {
                GSM_WRN(GSM_LOG_LEV3, "IapId:%d not found on sim:%s ", (int)iap, list.id[i]);
            }
        }
    }
    free(f);
}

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
    if (rec[CL_APN_TEXT_OFFSET] != '\0') {
        if (clb->header == NULL) {
            r = 1;
        } else if (memcmp(clb->header->apn, rec, CL_APN_SIZE) != 0) {
            memcpy(clb->header->apn, rec, CL_APN_SIZE);
            cl_SaveCurrent();
        }
    } else if (clb->header != NULL) {
        int32_t stored;
        memcpy(&stored, clb->header->apn, sizeof(stored));
        if (stored == iap) {
            GSM_INF(GSM_LOG_LEV3, "%s: Deleting IAP for current simID", "gsm_DeleteAPN");
            memset(clb->header->apn, 0, CL_APN_SIZE);
            cl_SaveCurrent();
        } else {
            GSM_WRN(GSM_LOG_LEV3, "IaPId:%d not found on cur. sim ", (int)iap);
        }
    } else {
        deleteApnOnOtherSims(iap);
    }
    osMutexUnLock(clb->mutex);
    return r;
}
