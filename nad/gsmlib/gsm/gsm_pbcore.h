/* The reading and writing logic shared by the SIM and the local phonebook modules. */
#ifndef GSM_PBCORE_H
#define GSM_PBCORE_H

#include "nad/gsmlib/gsm/gsm_phonebook.h"

typedef struct pb_cfg {
    const char* tag;
    int local;
    const char* cscs;
    uint32_t cscsQueue;
    uint32_t cpbsMs;
    uint32_t cpbrMs;
    uint32_t extendMs;
    void (*probeTimer)(void);
} pb_cfg_t;

typedef struct gsm_pb {
    pb_storage_t rec;
    int ready;
    int filesReady;
    int selected;
    int loading;
    int nameMode;
    io_data_t* iopb;
    int state;
    char cpbr[24];
    char cpbs[24];
    int retries;
    int writeRetries;
    int writeKind;
    pb_done_fn done;
    char wcmd[600];
    const pb_cfg_t* cfg;
} gsm_pb_t;

void pb_Start(gsm_pb_t* pb, const pb_cfg_t* cfg, io_data_t* io);
void pb_Service(gsm_pb_t* pb);
void pb_Probe(gsm_pb_t* pb);
int pb_Load(gsm_pb_t* pb, int storage, pb_report_fn report);
int pb_Next(gsm_pb_t* pb, pb_storage_t* rec);
int pb_Save(gsm_pb_t* pb, int kind, int index, const char* hexOrName, const char* number, pb_done_fn done);
int pb_Delete(gsm_pb_t* pb, int kind, int index, pb_done_fn done);
int pb_SetBlock(gsm_pb_t* pb, pb_storage_t* rec, int block);
/* Lets go of the module's commands before its context goes: queued ones are not sent, answers
 * to the one in flight go nowhere, a pending write is completed as failed. */
void pb_Release(gsm_pb_t* pb);

#endif
