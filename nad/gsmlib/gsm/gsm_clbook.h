/* Local database: per-SIM files with parameters, data-connection settings and the
 * dialled, missed and received call lists, the SIM list, a copy of the SIM phonebook,
 * and the emulated AT port "ClIf" that answers phonebook commands from them. */
#ifndef GSM_CLBOOK_H
#define GSM_CLBOOK_H

#include <stdint.h>

#include "nad/gsmlib/gsm/gsm_calls.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CL_DB_VERSION 101035
#define CL_DIR "./data/"
#define CL_ENTRIES 10
#define CL_NUMBER_MAX 48
#define CL_SIMLIST_MAX 20
#define CL_SIMID_SIZE 22
#define CL_APN_SIZE 508
#define CL_APN_TEXT_OFFSET 208
#define CL_EXT_SIZE 140
#define CL_LINK_SIZE 100
#define CL_NVPARAMS_SIZE 872
#define CL_FILE_SIZE 3352

/* Call-list entry: the entry of the engine's current call list. */
typedef gsm_call_t cl_entry_t;

typedef struct cl_list {
    char name[16];
    int32_t count;
    cl_entry_t entry[CL_ENTRIES];
} cl_list_t;

typedef struct cl_header {
    char name[16];
    int32_t version;
    int32_t ints[5];
    char strs[3][30];
    uint8_t pad1[2];
    uint8_t apn[CL_APN_SIZE];
    uint8_t ext[CL_EXT_SIZE];
    int32_t prov[2];
    char link[CL_LINK_SIZE];
    uint8_t pad2[4];
} cl_header_t;

/* The current call list the engine reports on callback slot 0. */
typedef gsm_calllist_t cl_calllist_t;

typedef struct cl_simlist {
    int32_t count;
    char id[CL_SIMLIST_MAX][CL_SIMID_SIZE];
} cl_simlist_t;

void* gsm_InitLocalCallList(void);
void gsm_CloseLocalCallList(void);
/* Book service (engine pass). */
void gsm_ClBookService(void);
/* Callback slot 0: records calls from the current call list. */
void gsm_CallStateClbk(void* data);

/* The direct functions answer -1 when the module is not initialised, 1 when no database is
 * loaded, 0 on success. A write answers 0 only once the file holds it (memory changes with the
 * file): -1 when it was not stored. */
int gsm_ReadApn(void* record);
int gsm_WriteApn(const void* record);
int gsm_ReadExtSettings(void* block);
int gsm_WriteExtSettings(const void* block);
int gsm_GetProvSettings(int32_t* out);
int gsm_SetProvSettings(const int32_t* values);
int gsm_SetLinkAddress(const char* address);
int gsm_ReadNvParams(void* out);
int gsm_GetLastDialedNumber(char* buffer, int size);
/* 0 stored; -1 for an empty number, no dialled list, a list that did not change or a list that
 * was not stored. */
int gsm_Add2DialledCallList(const char* number);
const char* gsm_GetNumberForIndex(int location);
/* 0 done; -1 when a database or the SIM list could not be read or a database not written. */
int gsm_DeleteCallListForLinkAddress(const char* address);
/* 0 done or nothing linked; -1 refused (the SIM in use), or a SIM list or database that could
 * not be read or a file (with its kept copies) not removed; 2 a damaged SIM list (kept aside). */
int gsm_DeleteSimDataForLinkedAddress(const char* address);

/* Database key of the SIM in use ('l' or 'r' and the SIM id); 0 when known. */
int gsm_ClGetKey(char* out, int size);

#ifdef __cplusplus
}
#endif

#endif
