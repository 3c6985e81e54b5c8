/* Inner parts of the local database shared by its source files. */
#ifndef GSM_CLBOOK_INT_H
#define GSM_CLBOOK_INT_H

#include <stddef.h>

#include "nad/gsmlib/common/byte_ring.h"
#include "nad/gsmlib/gsm/gsm_clbook.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_parser.h"

#define CL_REPLY_RING 32768u
#define CL_CMD_RING 1024u

enum { CL_DIALLED = 0, CL_MISSED = 1, CL_RECEIVED = 2, CL_INCOMING = 3, CL_SIM = 4, CL_NONE = -1 };

typedef struct book_if {
    byte_ring_t reply;
    uint8_t replyData[CL_REPLY_RING];
    byte_ring_t cmd;
    uint8_t cmdData[CL_CMD_RING];
    os_mutex_t* mutex;
} book_if_t;

typedef struct cl_simentry {
    char name[101];
    char number[CL_NUMBER_MAX + 1];
    int32_t type;
    int32_t loc;
} cl_simentry_t;

typedef struct cl_simcopy {
    char name[16];
    int32_t count;
    cl_simentry_t* entry;
} cl_simcopy_t;

typedef struct gsm_clbook {
    io_data_t* in;
    os_mutex_t* mutex;
    int selected;
    cl_header_t* header;
    cl_list_t* lists[4];
    cl_simcopy_t* sim;
    cl_simcopy_t* simLoading;
    int state;
    book_if_t* port;
    at_prs_t* prs;
    int loaded;
    int unsaved; /* recorded calls that the file does not hold yet */
    int32_t pbReady;
    char key[CL_SIMID_SIZE + 2];
    int32_t prevState[8];   /* per call id, to record each call once */
    char prevNumber[8][52]; /* per call id: the number, which an ended entry no longer holds */
} gsm_clbook_t;

extern gsm_clbook_t* clb;

/* Files. */
int cl_Path(char* out, size_t size, const char* name);
/* 0 loaded; 1 no file or an empty one; 2 damaged (another version, another size, a list
 * counting more than 10, no regular file): kept aside and left in place until a new database
 * replaces it; -1 unreadable (left as it is). */
int cl_LoadDb(const char* key, cl_header_t* header, cl_list_t* const lists[3]);
/* 0 stored, -1 not (the file is as it was). */
int cl_SaveDb(const char* key, const cl_header_t* header, cl_list_t* const lists[3]);
/* Saves the database with header and lists (the loaded ones or changed copies of them), which
 * replace the loaded ones only once they are stored: 0 stored, -1 not (nothing changed). Book
 * mutex held. */
int cl_Store(const cl_header_t* header, cl_list_t* const lists[3]);
/* Saves the loaded database as it is in memory; while that fails the call lists count as
 * unsaved, and the next save stores them. Book mutex held. */
int cl_SaveCurrent(void);
/* The start of the book on the SIM of clb->key: its id put first in the SIM list, then its
 * database loaded (a new one written when there is none or it was damaged): 0, or -1 when the list
 * or the database cannot be read or written (nothing loaded). Book mutex held. */
int cl_Load(void);
/* Frees what cl_Load loaded and the SIM phonebook copies. Book mutex held. */
void cl_FreeData(void);
/* Puts the key's SIM id first in the SIM list (a damaged list is kept aside and a new one begun);
 * 0, or -1 when the list cannot be read or written. */
int cl_UpdateSimList(const char* key);
/* 0 read (absent or empty: an empty list); 2 damaged: kept aside, list empty; -1 unreadable. */
int cl_ReadSimList(cl_simlist_t* list);
int cl_WriteSimList(const cl_simlist_t* list);
/* Removes a database file with its kept copies: 0, or -1 when any of them stays. */
int cl_RemoveDb(const char* key);
void cl_NewHeader(cl_header_t* h);
void cl_NewList(cl_list_t* l, int which);

/* Lists. */
int cl_AddEntry(cl_list_t* l, const cl_entry_t* e, uint32_t now);
void cl_RemoveEntry(cl_list_t* l, int index);
int cl_FindNumber(const cl_list_t* l, const char* number);

/* Emulated port. */
void cl_Reply(const char* text);
void cl_RegisterCommands(at_prs_t* prs);
void cl_UnregisterCommands(at_prs_t* prs);
void cl_ServePort(void);

/* SIM phonebook copy. */
void cl_StartSimCopy(void* data);
void cl_FreeSimCopy(cl_simcopy_t* c);

#endif
