/* Local phonebook: the local call lists and the SIM copy through the emulated port "ClIf". */
#include <stdlib.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_pbcore.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/os_wrapp.h"

/* The single local phonebook. It is null before the init and after the close, and the functions
   below then give their fallback value. */
static gsm_pb_t* pbl = NULL;

static void probeTimer(void) {
    if (pbl != NULL) {
        pb_Probe(pbl);
    }
}

static void service(void) {
    if (pbl != NULL) {
        pb_Service(pbl);
    }
}

/* The same probeTimer pointer stands here and in gsm_lClosePhonebook, where it names the timer to
   stop. */
static const pb_cfg_t kCfg = {"gsm_lpbook", 1, "AT+CSCS=\"UTF8\"\r\n", 0, 30000, 40000, 40000, probeTimer};

void* gsm_lInitPhonebook(const char* name) {
    OSW_ASSERT(name);
    if (pbl == NULL) {
        /* The allocation happens inside the assertion, so this relies on OSW_ASSERT evaluating its
           argument. */
        OSW_ASSERT(NULL != (pbl = (gsm_pb_t*)calloc(1, sizeof(gsm_pb_t))));
    }
    io_data_t* io;
    OSW_ASSERT(NULL != (io = eng_CreateIOInterface("ClIf")));
    pb_Start(pbl, &kCfg, io);
    eng_AddService(eng_GetEngineInstance(), service);
    return pbl;
}

void gsm_lClosePhonebook(void) {
    if (pbl == NULL) {
        return;
    }
    /* The timer and the service both reach the instance through pbl, so they are stopped before it
       is released and freed. */
    eng_StopTimer(probeTimer);
    eng_RemoveService(eng_GetEngineInstance(), service);
    pb_Release(pbl);
    /* Not ready before anything goes: a reader of a paused load lets go of it here. */
    pbl->ready = 0;
    gsm_CallCallBack(36, &pbl->ready);
    eng_DestroyIOInterface("ClIf");
    free(pbl);
    pbl = NULL;
}

int gsm_lSIMisReady(void) {
    OSW_LIB_LOCK();
    return pbl != NULL ? pbl->ready : 0;
}
int gsm_lSIMFilesIsReady(void) {
    OSW_LIB_LOCK();
    return pbl != NULL ? pbl->filesReady : 0;
}
int gsm_lPbLoad(int storage, pb_report_fn report) {
    OSW_LIB_LOCK();
    return pbl != NULL ? pb_Load(pbl, storage, report) : -1;
}
int gsm_lGetNextPbEntry(pb_storage_t* rec) {
    OSW_LIB_LOCK();
    return pbl != NULL && rec != NULL ? pb_Next(pbl, rec) : -1;
}
int gsm_lPbSave(int kind, int index, const char* name, const char* number, int unused, pb_done_fn done) {
    OSW_LIB_LOCK();
    (void)unused;
    return pbl != NULL ? pb_Save(pbl, kind, index, name, number, done) : -1;
}
int gsm_lPbSaveUc(int kind, int index, const uc_char_t* name, const char* number, int unused,
                  pb_done_fn done) {
    (void)unused;
    OSW_ASSERT(name);
    if (pbl == NULL || gsm_uc_strlen(name) > 240) {
        return -1;
    }
    /* Each 16-bit unit becomes four hex digits, so the 240 units allowed above need 960 characters
       and the terminator. */
    static char hex[240 * 4 + 1];
    gsm_uc_conv_uc2ucs2(hex, 0, name);
    return pb_Save(pbl, kind, index, hex, number, done);
}
int gsm_lPbDelete(int kind, int index, pb_done_fn done) {
    OSW_LIB_LOCK();
    return pbl != NULL ? pb_Delete(pbl, kind, index, done) : -1;
}
io_data_t* gsm_lPbGetIoInterface(void) {
    OSW_LIB_LOCK();
    return pbl != NULL ? pbl->iopb : NULL;
}
int gsm_lSetSyncBlock(pb_storage_t* rec, int block) {
    OSW_LIB_LOCK();
    OSW_ASSERT(rec);
    return pbl != NULL ? pb_SetBlock(pbl, rec, block) : 1;
}
int gsm_lSetSyncOffset(pb_storage_t* rec, int offset) {
    OSW_LIB_LOCK();
    OSW_ASSERT(rec);
    if (pbl == NULL) {
        return 1;
    }
    if (!pbl->ready || offset < 0 || offset > rec->used) {
        return -1;
    }
    /* Both positions move together. With used at 20, an offset of 5 sets last and delivered to 5,
       while 21 is refused. */
    rec->last = (uint16_t)offset;
    rec->delivered = (uint16_t)offset;
    return 0;
}
int gsm_lSetSyncLimit(pb_storage_t* rec, int limit) {
    OSW_LIB_LOCK();
    OSW_ASSERT(rec);
    if (pbl == NULL) {
        return 1;
    }
    if (!pbl->ready || limit < 0) {
        return -1;
    }
    /* The limit counts from what is already delivered: delivered 5 and limit 10 give used 15. The
       sum is made in 32 bits and held at 65535, because used has only 16. */
    uint32_t used = (uint32_t)rec->delivered + (uint32_t)limit;
    rec->used = (uint16_t)(used > 0xFFFF ? 0xFFFF : used);
    return 0;
}
