/* SIM phonebook on a modem port. */
#include <stdlib.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_pbcore.h"
#include "nad/gsmlib/platform/os_wrapp.h"

/* The one phonebook record of the SIM port. The timer and service callbacks take no argument, so
   they reach it here. Null means closed, and the functions below test for that before using it. */
static gsm_pb_t* pb = NULL;

static void probeTimer(void) {
    if (pb != NULL) {
        pb_Probe(pb);
    }
}

static void service(void) {
    if (pb != NULL) {
        pb_Service(pb);
    }
}

/* probeTimer is handed over as the timer callback here, so gsm_ClosePhonebook has to stop that
   same function. */
static const pb_cfg_t kCfg = {"gsm_phonebook", 0, "AT+CSCS=\"UCS2\"\r\n", 1, 10000, 30000, 15000, probeTimer};

/* A second call keeps the existing record and starts it again on the interface now named. Null
   comes back when the interface is unknown, before anything is allocated. */
void* gsm_InitPhonebook(const char* intrface_name) {
    OSW_ASSERT(intrface_name);
    io_data_t* io = eng_GetModuleInterface("gsm_InitPhonebook", intrface_name);
    if (io == NULL) {
        return NULL;
    }
    if (pb == NULL) {
        OSW_ASSERT(NULL != (pb = (gsm_pb_t*)calloc(1, sizeof(gsm_pb_t))));
    }
    pb_Start(pb, &kCfg, io);
    eng_AddService(eng_GetEngineInstance(), service);
    return pb;
}

void gsm_ClosePhonebook(void) {
    if (pb == NULL) {
        return;
    }
    /* The timer and the service both work on the record, so they are taken out of the engine
       before it is released and freed. */
    eng_StopTimer(probeTimer);
    eng_RemoveService(eng_GetEngineInstance(), service);
    pb_Release(pb);
    free(pb);
    pb = NULL;
}

int gsm_SIMisReady(void) {
    OSW_LIB_LOCK();
    return pb != NULL ? pb->ready : 0;
}
int gsm_SIMFilesIsReady(void) {
    OSW_LIB_LOCK();
    return pb != NULL ? pb->filesReady : 0;
}
int gsm_PbLoad(int storage, pb_report_fn report) {
    OSW_LIB_LOCK();
    return pb != NULL ? pb_Load(pb, storage, report) : -1;
}
int gsm_GetNextPbEntry(pb_storage_t* rec) {
    OSW_LIB_LOCK();
    return pb != NULL && rec != NULL ? pb_Next(pb, rec) : -1;
}
int gsm_PbSave(int kind, int index, const char* name, const char* number, int unused, pb_done_fn done) {
    OSW_LIB_LOCK();
    (void)unused;
    return pb != NULL ? pb_Save(pb, kind, index, name, number, done) : -1;
}
int gsm_PbSaveUc(int kind, int index, const uc_char_t* name, const char* number, int unused,
                 pb_done_fn done) {
    (void)unused;
    OSW_ASSERT(name);
    if (pb == NULL || gsm_uc_strlen(name) > 240) {
        return -1;
    }
    /* Each unit becomes four hexadecimal digits, "AB" giving 00410042, so the limit of 240 units
       needs 960 characters and the terminator. */
    static char hex[240 * 4 + 1];
    gsm_uc_conv_uc2ucs2(hex, 0, name);
    return pb_Save(pb, kind, index, hex, number, done);
}
int gsm_PbDelete(int kind, int index, pb_done_fn done) {
    OSW_LIB_LOCK();
    return pb != NULL ? pb_Delete(pb, kind, index, done) : -1;
}
io_data_t* gsm_PbGetIoInterface(void) {
    OSW_LIB_LOCK();
    return pb != NULL ? pb->iopb : NULL;
}
int gsm_SetSyncBlock(pb_storage_t* rec, int block) {
    OSW_LIB_LOCK();
    OSW_ASSERT(rec);
    /* Without a phonebook the answer is 1 here, not the -1 of the load and save calls. */
    return pb != NULL ? pb_SetBlock(pb, rec, block) : 1;
}
