/* Copy of the SIM phonebook "SM" kept for memory dialling. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_clbook_int.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"

/* Builds a copy of the SIM phonebook in memory from a series of reports and swaps it in when
   complete. cl_StartSimCopy starts the load with onSimReport as receiver: the first report
   allocates the copy in clb->simLoading, each entry report fills one slot and asks for the next,
   and the last one makes it clb->sim unless sameCopy finds no difference. Both pointers are used
   under the book mutex, which is released before each request for a further entry. A copy owns its
   entry array, and freeing accepts NULL. */
void cl_FreeSimCopy(cl_simcopy_t* c) {
    if (c != NULL) {
        free(c->entry);
        free(c);
    }
}

/* A missing copy counts as different, so the first finished load always replaces the NULL in
   clb->sim. */
static int sameCopy(const cl_simcopy_t* a, const cl_simcopy_t* b) {
    if (a == NULL || b == NULL || a->count != b->count) {
        GSM_WRN(GSM_LOG_LEV3, "l1->num %d != l2->num %d", a != NULL ? (int)a->count : -1,
                b != NULL ? (int)b->count : -1);
        return 0;
    }
    if (memcmp(a->name, b->name, sizeof(a->name)) != 0) {
        GSM_WRN(GSM_LOG_LEV3, "l1->name != l2->name");
        return 0;
    }
    /* Whole entries can be compared as bytes because both arrays come from calloc: what lies
       behind the strings is zero. An empty copy has no array, hence the test of count. */
    if (a->count > 0 && memcmp(a->entry, b->entry, sizeof(cl_simentry_t) * (size_t)a->count) != 0) {
        GSM_WRN(GSM_LOG_LEV3, "l1->content != l2->content");
        return 0;
    }
    return 1;
}

/* Reports can still arrive when the book is gone; they are dropped and no further entry is
   requested. */
static void onSimReport(pb_storage_t* rec) {
    if (clb == NULL) {
        return;
    }
    osMutexLock(clb->mutex);
    cl_simcopy_t* c = clb->simLoading;
    if (rec->flags & PB_INFO) {
        /* An information report begins a new load, so whatever an unfinished earlier one collected
           is discarded. */
        cl_FreeSimCopy(c);
        OSW_ASSERT(NULL != (c = (cl_simcopy_t*)calloc(1, sizeof(cl_simcopy_t))));
        memcpy(c->name, "\nLOC SIM:", 9);
        if (rec->used > 0) {
            OSW_ASSERT(NULL != (c->entry = (cl_simentry_t*)calloc(rec->used, sizeof(cl_simentry_t))));
        }
        clb->simLoading = c;
        /* An empty book ends with its first report. */
        if (!(rec->flags & (PB_END | PB_ERROR))) {
            osMutexUnLock(clb->mutex);
            gsm_GetNextPbEntry(rec);
            return;
        }
    }
    if (c != NULL && (rec->flags & PB_ENTRY)) {
        /* The array was sized from used in the first report, so used has to keep that value
           through the load. Surplus entries are skipped, but the load goes on. */
        if (c->count < rec->used) {
            cl_simentry_t* e = &c->entry[c->count++];
            char* utf8 = NULL;
            /* A name that cannot be converted stays empty, while number, type and location are
               still kept. */
            if (uc_conv_utf162utf8(rec->ucName, &utf8) == 0 && utf8 != NULL) {
                snprintf(e->name, sizeof(e->name), "%s", utf8);
            }
            free(utf8);
            snprintf(e->number, sizeof(e->number), "%s", rec->number);
            e->type = rec->type;
            e->loc = rec->loc;
        }
        osMutexUnLock(clb->mutex);
        gsm_GetNextPbEntry(rec);
        return;
    }
    /* An error ends the load like a normal end: the entries received so far become the copy. */
    if (c != NULL && (rec->flags & (PB_END | PB_ERROR))) {
        clb->simLoading = NULL;
        if (sameCopy(clb->sim, c)) {
            cl_FreeSimCopy(c);
        } else {
            cl_FreeSimCopy(clb->sim);
            clb->sim = c;
        }
        for (int i = 0; i < clb->sim->count; ++i) {
            GSM_DBG(GSM_LOG_LEV3, "no.%d;numb:%s;name:%s", i, clb->sim->entry[i].number,
                    clb->sim->entry[i].name);
        }
        /* Reported once, after the first finished load, and with the book mutex still held. */
        if (!clb->pbReady) {
            clb->pbReady = 1;
            gsm_CallCallBack(37, &clb->pbReady);
        }
    }
    osMutexUnLock(clb->mutex);
}

void cl_StartSimCopy(void* data) {
    (void)data;
    GSM_INF(GSM_LOG_LEV3, "%s start pb sync..  ", "gsm_ClBook");
    gsm_PbLoad(0, onSimReport);
}
