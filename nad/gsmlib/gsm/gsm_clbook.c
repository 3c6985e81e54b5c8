/* Local database: context, book service, emulated port "ClIf" and direct functions. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/common/serial_interface.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_check.h"
#include "nad/gsmlib/gsm/gsm_clbook_int.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_text.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/platform/os_wrapp.h"

/* Holds the database of the SIM in use and its emulated AT port behind one shared context, clb.
   The engine calls gsm_ClBookService, which steps clb->state from start through loading to
   serving, or to failed. In the loading and serving states cl_ServePort joins the bytes queued by
   write_cl into lines and runs the parser, whose handlers answer through cl_Reply for read_cl to
   fetch. The direct functions work on the same header under the same book mutex, and a change
   reaches the file before memory. gsm_InitLocalCallList has to run first, since the other entry
   points find no context without it. */
gsm_clbook_t* clb = NULL;

static void simStateWatcher(void* data);

/* ---- lists ---- */

int cl_AddEntry(cl_list_t* l, const cl_entry_t* e, uint32_t now) {
    /* The newest entry goes to index 0 and a tenth one drops off the end. The copy lets the result
       tell whether any byte changed; 0 comes back only when a full list looks the same after the
       shift. */
    cl_list_t before = *l;
    memmove(&l->entry[1], &l->entry[0], sizeof(cl_entry_t) * (CL_ENTRIES - 1));
    l->entry[0] = *e;
    l->entry[0].number[sizeof(l->entry[0].number) - 1] = '\0';
    l->entry[0].time = now;
    if (l->count < CL_ENTRIES) {
        l->count++;
    }
    return memcmp(&before, l, sizeof(*l)) != 0;
}

/* Keeps the entries packed from 0 to count - 1 and clears the freed last slot. With index 3, the
   six entries 4 to 9 move to 3 to 8; with index 9 nothing moves. */
void cl_RemoveEntry(cl_list_t* l, int index) {
    if (index < 0 || index >= l->count) {
        return;
    }
    memmove(&l->entry[index], &l->entry[index + 1], sizeof(cl_entry_t) * (size_t)(CL_ENTRIES - 1 - index));
    memset(&l->entry[CL_ENTRIES - 1], 0, sizeof(cl_entry_t));
    l->count--;
}

/* Gives the lowest matching index, which is the entry added last, or -1 when the number is not
   listed. */
int cl_FindNumber(const cl_list_t* l, const char* number) {
    for (int i = 0; i < l->count; ++i) {
        if (strncmp(l->entry[i].number, number, sizeof(l->entry[i].number)) == 0) {
            return i;
        }
    }
    return -1;
}

/* ---- life cycle ---- */

void* gsm_InitLocalCallList(void) {
    if (clb == NULL) {
        OSW_ASSERT(NULL != (clb = (gsm_clbook_t*)calloc(1, sizeof(gsm_clbook_t))));
        /* loadStep holds this mutex while loadDatabase locks it again, so it has to be one that
           its holder may lock repeatedly. */
        OSW_ASSERT(NULL != (clb->mutex = osMutexCreate(1)));
    }
    clb->selected = CL_NONE;
    clb->state = 0;
    /* 6 is the ended state in gsm_CallStateClbk, so the first dialling report in a slot counts as
       a new call. */
    for (int i = 0; i < 8; ++i) {
        clb->prevState[i] = 6;
        clb->prevNumber[i][0] = '\0';
    }
    eng_AddService(eng_GetEngineInstance(), gsm_ClBookService);
    gsm_RegisterCallBack(CB_CALLSTATE, gsm_CallStateClbk, 0);
    gsm_RegisterCallBack(CB_SIMSTATE, simStateWatcher, 0);
    OSW_ASSERT(NULL != (clb->prs = gsm_ParserInit(7)));
    cl_RegisterCommands(clb->prs);
    return clb;
}

/* Drops the loaded database as a whole, with the book mutex held. The pointers must become NULL,
   because a NULL header is how the direct functions know that nothing is loaded. */
void cl_FreeData(void) {
    free(clb->header);
    clb->header = NULL;
    for (int i = 0; i < 4; ++i) {
        free(clb->lists[i]);
        clb->lists[i] = NULL;
    }
    cl_FreeSimCopy(clb->sim);
    clb->sim = NULL;
    cl_FreeSimCopy(clb->simLoading);
    clb->simLoading = NULL;
}

void gsm_CloseLocalCallList(void) {
    if (clb == NULL) {
        return;
    }
    osMutexLock(clb->mutex);
    /* Slot 37 is told that the phonebook is no longer ready before cl_FreeData releases the memory
       behind it. */
    clb->pbReady = 0;
    gsm_CallCallBack(37, &clb->pbReady);
    clb->loaded = 0;
    cl_FreeData();
    gsm_UnregisterCallBack(CB_SIMSTATE);
    gsm_UnregisterCallBack(3);
    cl_UnregisterCommands(clb->prs);
    gsm_ParserDeinit(clb->prs);
    clb->prs = NULL;
    osMutexUnLock(clb->mutex);
    gsm_UnregisterCallBack(CB_CALLSTATE);
    eng_RemoveService(eng_GetEngineInstance(), gsm_ClBookService);
    if (clb->port != NULL) {
        /* The engine interface still holds the port: it is released by close_cl. */
        clb->port = NULL;
    }
    free(clb->in);
    osMutexDestroy(clb->mutex);
    free(clb);
    clb = NULL;
}

/* ---- loading ---- */

static int loadDatabase(void) {
    /* Sets up a complete default database in memory, then lets cl_LoadDb fill it from the file of
       clb->key. If the final result is not 0, all of it is freed again, so no half-loaded database
       stays visible. */
    osMutexLock(clb->mutex);
    cl_FreeData();
    OSW_ASSERT(NULL != (clb->header = (cl_header_t*)malloc(sizeof(cl_header_t))));
    cl_NewHeader(clb->header);
    for (int i = 0; i < 4; ++i) {
        OSW_ASSERT(NULL != (clb->lists[i] = (cl_list_t*)malloc(sizeof(cl_list_t))));
        cl_NewList(clb->lists[i], i);
    }
    OSW_ASSERT(NULL != (clb->sim = (cl_simcopy_t*)calloc(1, sizeof(cl_simcopy_t))));
    memcpy(clb->sim->name, "\nLOC SIM:", 9);
    int r = cl_LoadDb(clb->key, clb->header, clb->lists);
    /* A damaged file was kept aside: a new database replaces it (not before it was kept). */
    if (r == 1 || r == 2) {
        cl_NewHeader(clb->header);
        /* The file holds three lists; the fourth, for ringing calls, stays as it was set up above. */
        for (int i = 0; i < 3; ++i) {
            cl_NewList(clb->lists[i], i);
        }
        r = cl_SaveDb(clb->key, clb->header, clb->lists) == 0 ? 0 : -1;
    }
    if (r != 0) {
        cl_FreeData();
    }
    osMutexUnLock(clb->mutex);
    return r;
}

int cl_Load(void) {
    int r = cl_UpdateSimList(clb->key);
    return r == 0 ? loadDatabase() : r;
}

static int simUsable(char* id, size_t size) {
    if (gsm_GetSimID(id, size) != 0 || id[0] == '\0' || gsm_GetPinState() == SIM_MISSING) {
        return 0;
    }
    int sap = gsm_GetSapConState();
    return sap != 3 && sap != 4;
}

static void loadStep(void) {
    char id[CL_SIMID_SIZE];
    /* The state stays 1, so the next service pass tries again. */
    if (!simUsable(id, sizeof(id))) {
        return;
    }
    osMutexLock(clb->mutex);
    /* One prefix letter and at most 21 id characters. SAP state 2 gives 'r' and any other 'l', so
       one SIM id can have two separate databases. */
    snprintf(clb->key, sizeof(clb->key), "%c%.21s", gsm_GetSapConState() == 2 ? 'r' : 'l', id);
    int r = cl_Load();
    if (r != 0) {
        GSM_ERR(GSM_LOG_LEV3, "Can not load local books");
        /* In state 3 the service neither repeats the load nor serves the port. */
        clb->state = 3;
        osMutexUnLock(clb->mutex);
        return;
    }
    /* The port is already served in state 1, so AT+CPBS may have chosen a list before the load;
       that choice is kept. */
    if (clb->selected == CL_NONE) {
        clb->selected = CL_DIALLED;
    }
    clb->state = 2;
    gsm_RegisterCallBack(3, cl_StartSimCopy, 0);
    gsm_CallCallBack(31, clb->key + 1);
    /* gsm_CallStateClbk ignores all reports until this is set. */
    clb->loaded = 1;
    osMutexUnLock(clb->mutex);
}

void gsm_ClBookService(void) {
    if (clb == NULL) {
        return;
    }
    switch (clb->state) {
        case 0:
            clb->state = 1;
            break;
        case 1:
            loadStep();
            cl_ServePort();
            break;
        case 2:
            cl_ServePort();
            break;
        case 3:
            break;
        default:
            OSW_ASSERT(clb->state <= 3);
    }
}

/* Only SIM_PIN_REQ matters here; it triggers a service step at once instead of at the next engine
   pass. */
static void simStateWatcher(void* data) {
    if (clb != NULL && data != NULL && *(int32_t*)data == SIM_PIN_REQ) {
        gsm_PinStateChanged(*(int32_t*)data);
        gsm_ClBookService();
    }
}

/* ---- emulated port ---- */

void* open_cl(const char* name, int baud) {
    (void)name;
    (void)baud;
    if (clb == NULL) {
        return NULL;
    }
    book_if_t* ifs;
    osMutexLock(clb->mutex);
    OSW_ASSERT(NULL != (ifs = (book_if_t*)OSW_MALLOC(sizeof(book_if_t))));
    memset(ifs, 0, sizeof(*ifs));
    OSW_ASSERT(NULL != (ifs->mutex = osMutexCreate(1)));
    ring_Init(&ifs->reply, ifs->replyData, CL_REPLY_RING);
    ring_Init(&ifs->cmd, ifs->cmdData, CL_CMD_RING);
    /* One port is served at a time: a new open replaces clb->port and starts with an empty line
       buffer. */
    free(clb->in);
    OSW_ASSERT(NULL != (clb->in = (io_data_t*)calloc(1, sizeof(io_data_t))));
    clb->port = ifs;
    osMutexUnLock(clb->mutex);
    return ifs;
}

int close_cl(void* handle) {
    book_if_t* ifs = (book_if_t*)handle;
    if (ifs == NULL) {
        return 0;
    }
    if (clb != NULL) {
        osMutexLock(clb->mutex);
        /* A port replaced by a later open_cl no longer owns clb->in. The book mutex matters as
           well: cl_ServePort holds it for its whole run, so the port cannot be freed in the middle
           of a command. */
        if (clb->port == ifs) {
            clb->port = NULL;
            free(clb->in);
            clb->in = NULL;
        }
        osMutexUnLock(clb->mutex);
    }
    osMutexDestroy(ifs->mutex);
    free(ifs);
    return 0;
}

int read_cl(void* handle, char* buffer, int size) {
    book_if_t* ifs = (book_if_t*)handle;
    if (ifs == NULL || size <= 0) {
        return 0;
    }
    osMutexLock(ifs->mutex);
    uint32_t n = ring_Get(&ifs->reply, buffer, (uint32_t)size);
    osMutexUnLock(ifs->mutex);
    return (int)n;
}

int write_cl(void* handle, const char* data, int length) {
    book_if_t* ifs = (book_if_t*)handle;
    OSW_ASSERT(ifs);
    if (length <= 0) {
        return 0;
    }
    osMutexLock(ifs->mutex);
    uint32_t n = ring_Put(&ifs->cmd, data, (uint32_t)length);
    osMutexUnLock(ifs->mutex);
    return (int)n;
}

int ioctl_cl(void* handle, int value) {
    (void)handle;
    (void)value;
    return 0;
}

/* Handlers call this while cl_ServePort holds the book mutex. Without an open port the text is
   dropped. */
void cl_Reply(const char* text) {
    book_if_t* ifs = clb != NULL ? clb->port : NULL;
    if (ifs == NULL) {
        return;
    }
    osMutexLock(ifs->mutex);
    ring_Put(&ifs->reply, text, (uint32_t)strlen(text));
    osMutexUnLock(ifs->mutex);
}

void cl_ServePort(void) {
    osMutexLock(clb->mutex);
    book_if_t* ifs = clb->port;
    io_data_t* in = clb->in;
    if (ifs == NULL || in == NULL) {
        osMutexUnLock(clb->mutex);
        return;
    }
    /* This bounds the work of one pass; further bytes stay queued for the next. */
    char chunk[GSM_LINE_SIZE - 1];
    osMutexLock(ifs->mutex);
    uint32_t n = ring_Get(&ifs->cmd, chunk, sizeof(chunk));
    /* Released before parsing, because cl_Reply takes this same mutex. */
    osMutexUnLock(ifs->mutex);
    for (uint32_t i = 0; i < n; ++i) {
        /* One byte is reserved for the terminator. When a line fills the buffer without CR LF, the
           part collected so far is discarded and collecting restarts with the current byte. */
        if (in->inbcnt >= GSM_LINE_SIZE - 1) {
            GSM_WRN(GSM_LOG_LEV3, "in->inbcnt = 0!!!");
            in->inbcnt = 0;
        }
        in->buffer[in->inbcnt++] = chunk[i];
        in->buffer[in->inbcnt] = '\0';
        if (chunk[i] == '\n' && in->inbcnt >= 2 && in->buffer[in->inbcnt - 2] == '\r') {
            /* A bare CR LF gives a count of 2 and is not parsed. CR and LF may also arrive in
               different passes, since the buffer and its count persist between them. */
            if (in->inbcnt > 2) {
                char masked[GSM_LINE_SIZE + 1];
                gsm_MaskForLog(in->buffer, masked, sizeof(masked));
                GSM_DBG(GSM_LOG_LEV3, "ClIf< %s", masked);
                gsm_CommandParse(clb->prs, in);
            }
            in->inbcnt = 0;
        }
    }
    osMutexUnLock(clb->mutex);
}

/* ---- direct functions ---- */

#define DIRECT_BEGIN()             \
    if (clb == NULL) {             \
        return -1;                 \
    }                              \
    osMutexLock(clb->mutex);       \
    if (clb->header == NULL) {     \
        osMutexUnLock(clb->mutex); \
        return 1;                  \
    }

/* Stores size bytes of src at offset of the header: in memory only once the file holds them.
 * 0 stored (or held already), -1 not stored. Unlocks the book mutex. */
static int storeIfChanged(size_t offset, const void* src, size_t size) {
    int r = 0;
    if (memcmp((const uint8_t*)clb->header + offset, src, size) != 0) {
        /* The change is made in a copy, so a failed cl_Store leaves clb->header untouched. Equal
           bytes skip the file write and count as stored. */
        cl_header_t h = *clb->header;
        memcpy((uint8_t*)&h + offset, src, size);
        r = cl_Store(&h, clb->lists);
    }
    osMutexUnLock(clb->mutex);
    return r;
}

/* DIRECT_BEGIN falls through with the book mutex held, so the code after it must unlock. The
   caller's record needs room for CL_APN_SIZE (508) bytes. */
int gsm_ReadApn(void* record) {
    OSW_LIB_LOCK();
    OSW_ASSERT(record);
    DIRECT_BEGIN();
    memcpy(record, clb->header->apn, CL_APN_SIZE);
    osMutexUnLock(clb->mutex);
    return 0;
}

int gsm_ReadExtSettings(void* block) {
    OSW_LIB_LOCK();
    OSW_ASSERT(block);
    DIRECT_BEGIN();
    memcpy(block, clb->header->ext, CL_EXT_SIZE);
    osMutexUnLock(clb->mutex);
    return 0;
}

int gsm_WriteExtSettings(const void* block) {
    OSW_LIB_LOCK();
    OSW_ASSERT(block);
    DIRECT_BEGIN();
    return storeIfChanged(offsetof(cl_header_t, ext), block, CL_EXT_SIZE);
}

int gsm_GetProvSettings(int32_t* out) {
    OSW_LIB_LOCK();
    OSW_ASSERT(out);
    DIRECT_BEGIN();
    memcpy(out, clb->header->prov, sizeof(clb->header->prov));
    osMutexUnLock(clb->mutex);
    return 0;
}

int gsm_SetProvSettings(const int32_t* values) {
    OSW_LIB_LOCK();
    OSW_ASSERT(values);
    DIRECT_BEGIN();
    return storeIfChanged(offsetof(cl_header_t, prov), values, sizeof(clb->header->prov));
}

int gsm_SetLinkAddress(const char* address) {
    OSW_LIB_LOCK();
    OSW_ASSERT(address);
    DIRECT_BEGIN();
    char link[CL_LINK_SIZE];
    /* Cleared to the end because all 100 bytes are compared and stored, not just the text. */
    memset(link, 0, sizeof(link));
    gsm_CopyBounded(link, sizeof(link), address);
    return storeIfChanged(offsetof(cl_header_t, link), link, sizeof(link));
}

int gsm_ReadNvParams(void* out) {
    OSW_LIB_LOCK();
    OSW_ASSERT(out);
    DIRECT_BEGIN();
    /* Offset 20 skips name (16) and version (4). The 872 bytes run to the end of the header: 20 +
       90 + 2 + 508 + 140 + 8 + 100 + 4. */
    memcpy(out, (const uint8_t*)clb->header + 20, CL_NVPARAMS_SIZE);
    osMutexUnLock(clb->mutex);
    return 0;
}

int gsm_GetLastDialedNumber(char* buffer, int size) {
    OSW_LIB_LOCK();
    OSW_ASSERT(buffer);
    if (clb == NULL) {
        return -1;
    }
    osMutexLock(clb->mutex);
    int r;
    cl_list_t* l = clb->lists[CL_DIALLED];
    if (l == NULL) {
        r = 1;
    } else if (l->count == 0 || size <= 0) {
        r = -1;
    } else {
        /* Entry 0 is the latest call. A small buffer shortens the number, and the result is still
           0. */
        snprintf(buffer, (size_t)size, "%.*s", CL_NUMBER_MAX, l->entry[0].number);
        r = 0;
    }
    osMutexUnLock(clb->mutex);
    return r;
}

int gsm_ClGetKey(char* out, int size) {
    OSW_LIB_LOCK();
    /* loadStep sets the key before it loads, so the key is available even when the load failed. */
    if (clb == NULL || clb->key[0] == '\0' || size <= 0) {
        return -1;
    }
    snprintf(out, (size_t)size, "%s", clb->key);
    return 0;
}
