/* The 41-slot callback table through which the library reports to the host. */
#include <pthread.h>
#include <stddef.h>

#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/os_wrapp.h"

gsm_cb_slot_t CallBackObTab[GSM_CB_SLOTS];
gsm_cb_slot_t CopyCallBackObTab[GSM_CB_SLOTS];
static volatile int s_enabled = 1;

/* While the table is disabled a registration is dropped but still answers 0, so a 0 alone does not
   prove that the handler was stored. */
int gsm_RegisterCallBack(int slot, gsm_cb_fn fn, int value) {
    OSW_LIB_LOCK();
    if (slot < 0 || slot >= GSM_CB_SLOTS) {
        return -1;
    }
    if (!s_enabled) {
        return 0;
    }
    CallBackObTab[slot].fn = fn;
    CallBackObTab[slot].value = value;
    return 0;
}

int gsm_UnregisterCallBack(int slot) {
    OSW_LIB_LOCK();
    if (slot < 0 || slot >= GSM_CB_SLOTS) {
        return -1;
    }
    CallBackObTab[slot].fn = NULL;
    CallBackObTab[slot].value = 0;
    return 0;
}

int gsm_CallCallBack(int slot, void* data) {
    OSW_LIB_LOCK();
    if (!s_enabled) {
        return -1;
    }
    /* The result speaks only for the slot's own handler. Both monitors get the data and slot
       number as a pair even when the slot is empty or out of range, and the result is then still
       -1. */
    int result = -1;
    if (slot >= 0 && slot < GSM_CB_SLOTS) {
        gsm_cb_fn fn = CallBackObTab[slot].fn;
        if (fn != NULL) {
            fn(data);
            result = 0;
        }
    }
    gsm_cb_monitor_t pair = {data, slot};
    for (int m = CB_MONITOR1; m <= CB_MONITOR2; ++m) {
        gsm_cb_fn fn = CallBackObTab[m].fn;
        if (fn != NULL) {
            fn(&pair);
        }
    }
    return result;
}

void gsm_ClearCallbackTable(void) {
    OSW_LIB_LOCK();
    for (int i = 0; i < GSM_CB_SLOTS; ++i) {
        CallBackObTab[i].fn = NULL;
    }
    s_enabled = 0;
}

int gsm_HideCallback(int slot) {
    OSW_LIB_LOCK();
    if (slot >= 0 && slot < GSM_CB_SLOTS) {
        /* Each slot has one saved copy. Hiding twice in a row saves the already emptied entry, and
           gsm_RestoreCallback then brings back no handler. */
        CopyCallBackObTab[slot] = CallBackObTab[slot];
        CallBackObTab[slot].fn = NULL;
    }
    return slot;
}

int gsm_RestoreCallback(int slot) {
    OSW_LIB_LOCK();
    if (slot >= 0 && slot < GSM_CB_SLOTS) {
        CallBackObTab[slot] = CopyCallBackObTab[slot];
    }
    return slot;
}
