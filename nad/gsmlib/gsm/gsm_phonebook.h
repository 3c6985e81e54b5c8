/* SIM phonebook (a modem port) and local phonebook (the emulated port "ClIf"): both read
 * entry by entry with AT+CPBS / AT+CPBR and report each entry to the caller. */
#ifndef GSM_PHONEBOOK_H
#define GSM_PHONEBOOK_H

#include <stdint.h>

#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_text.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event flags of the storage record. */
#define PB_INFO 1u
#define PB_END 2u
#define PB_ERROR 4u
#define PB_ENTRY 8u
#define PB_CONTINUE 16u

/* Storages: 0 "SM", 1 "ME", 2 "LD", 3 "RC", 4 "MC", 5 "DC", 6 "FD". */
#define PB_STG_NONE 8

typedef struct __pb_storage_t__ pb_storage_t;
typedef void (*pb_report_fn)(pb_storage_t* rec);
/* Completion of a write or delete: (CME code, -1 on success; the engine's argument; phase). */
typedef void (*pb_done_fn)(int cme, void* arg, int phase);

struct __pb_storage_t__ {
    uint32_t flags;
    uint8_t maxName;
    uint8_t maxNumber;
    uint16_t used;
    uint16_t total;
    uint16_t next;
    uint16_t last;
    uint16_t block;
    uint16_t delivered;
    uint8_t more;
    uint8_t pending;
    char rawName[404];
    uc_char_t ucName[202];
    char name[101];
    char number[49];
    char date[34];
    int32_t type;
    int32_t loc;
    pb_report_fn report;
};

void* gsm_InitPhonebook(const char* intrface_name);
void gsm_ClosePhonebook(void);
int gsm_SIMisReady(void);
int gsm_SIMFilesIsReady(void);
int gsm_PbLoad(int storage, pb_report_fn report);
int gsm_GetNextPbEntry(pb_storage_t* rec);
int gsm_PbSave(int kind, int index, const char* name, const char* number, int unused, pb_done_fn done);
int gsm_PbSaveUc(int kind, int index, const uc_char_t* name, const char* number, int unused, pb_done_fn done);
int gsm_PbDelete(int kind, int index, pb_done_fn done);
io_data_t* gsm_PbGetIoInterface(void);
int gsm_SetSyncBlock(pb_storage_t* rec, int block);

void* gsm_lInitPhonebook(const char* name);
void gsm_lClosePhonebook(void);
int gsm_lSIMisReady(void);
int gsm_lSIMFilesIsReady(void);
int gsm_lPbLoad(int storage, pb_report_fn report);
int gsm_lGetNextPbEntry(pb_storage_t* rec);
int gsm_lPbSave(int kind, int index, const char* name, const char* number, int unused, pb_done_fn done);
int gsm_lPbSaveUc(int kind, int index, const uc_char_t* name, const char* number, int unused,
                  pb_done_fn done);
int gsm_lPbDelete(int kind, int index, pb_done_fn done);
io_data_t* gsm_lPbGetIoInterface(void);
int gsm_lSetSyncBlock(pb_storage_t* rec, int block);
int gsm_lSetSyncOffset(pb_storage_t* rec, int offset);
int gsm_lSetSyncLimit(pb_storage_t* rec, int limit);

#ifdef __cplusplus
}
#endif

#endif
