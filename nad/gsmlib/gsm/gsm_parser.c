/*
 * Routes modem answer lines to handlers through a table that maps the leading characters of a line
 * to functions. Registration keeps the table sorted by header; gsm_CommandParse cuts a key from
 * the line, finds its slot by binary search and runs the handlers stored there. The OK, error and
 * plain-line handlers record the outcome in the current command's state and in the cme and cms
 * fields, then call the command's callback; final answers also close the transaction. Slot lookups
 * and changes happen under the library lock, on a parser created by gsm_ParserInit.
 */
#include "nad/gsmlib/gsm/gsm_parser.h"

#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/platform/gsm_log.h"

at_prs_t* gsm_ParserInit(uint32_t headerLength) {
    at_prs_t* prs;
    OSW_ASSERT(NULL != (prs = (at_prs_t*)OSW_MALLOC(sizeof(at_prs_t))));
    /* Fresh heap memory has no defined content; zeroing gives the slot count of 0 and the NULL
       default handler that lookup and fallback depend on. */
    memset(prs, 0, sizeof(*prs));
    prs->headerLength = headerLength;
    prs->open = 1;
    GSM_DBG(GSM_LOG_LEV4, "%s sof prs :%d", "gsm_ParserInit", (int)sizeof(at_prs_t));
    return prs;
}

int gsm_ParserDeinit(at_prs_t* prs) {
    int result;
    if (prs->open) {
        GSM_ERR(GSM_LOG_LEV4, "Parser %p closed !", (void*)prs);
        result = 0;
    } else {
        GSM_ERR(GSM_LOG_LEV4, "Parser %p already closed !", (void*)prs);
        result = 1;
    }
    prs->open = 0;
    OSW_FREE(prs);
    return result;
}

/* Binary search, so the slots must be in strcmp order. An empty table gives hi = -1 and returns
   NULL at once. The returned pointer holds only until the table changes, because sorting and
   removal move slots; callers keep the library lock while using it. */
static prs_slot_t* findSlot(at_prs_t* prs, const char* header) {
    int lo = 0;
    int hi = (int)prs->count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(prs->slots[mid].header, header);
        if (c == 0) {
            return &prs->slots[mid];
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return NULL;
}

static void appendHandler(prs_slot_t* slot, prs_handler_t handler) {
    /* A header registered with a NULL handler still gets a slot. Lines matching it run nothing and
       give 0, without reaching NOHEAD or the default handler. */
    if (handler == NULL) {
        return;
    }
    if (slot->count >= PRS_HANDLERS) {
        GSM_WRN(GSM_LOG_LEV4, "Max number of callbacks registered for RESP %s", slot->header);
        return;
    }
    /* Duplicates are not checked: a handler registered twice for a header runs twice per line. */
    slot->handlers[slot->count++] = handler;
    GSM_DBG(GSM_LOG_LEV4, "Clbk %p added for head %s (tot clbs:%d)", (void*)handler, slot->header,
            slot->count);
}

/* Repeats passes over neighbours until one makes no swap. A new slot at the end moves forward one
   place per pass: A C D B becomes A C B D, then A B C D, and a third pass confirms the order. The
   strict comparison matters, since swapping equal headers would never end. */
static void sortSlots(at_prs_t* prs) {
    for (int done = 0; !done;) {
        done = 1;
        for (int i = 0; i + 1 < (int)prs->count; ++i) {
            if (strcmp(prs->slots[i].header, prs->slots[i + 1].header) > 0) {
                prs_slot_t tmp = prs->slots[i];
                prs->slots[i] = prs->slots[i + 1];
                prs->slots[i + 1] = tmp;
                done = 0;
            }
        }
    }
}

int gsm_RegisterHeader(at_prs_t* prs, const char* header, prs_handler_t handler) {
    if (!prs->open) {
        return -1;
    }
    osw_LibLock();
    if (header == NULL) {
        /* There is one default handler, so a later registration replaces the earlier one, while
           NULL leaves it unchanged. */
        if (handler != NULL) {
            prs->defaultHandler = handler;
        }
        GSM_DBG(GSM_LOG_LEV4, "Cmd HEAD:%s added", "(default)");
    } else {
        prs_slot_t* slot = findSlot(prs, header);
        if (slot != NULL) {
            appendHandler(slot, handler);
        } else {
            GSM_DBG(GSM_LOG_LEV4, "Cmd HEAD:%s added", header);
            if (strlen(header) <= PRS_HEADER_MAX && prs->count < PRS_SLOTS) {
                slot = &prs->slots[prs->count];
                memset(slot, 0, sizeof(*slot));
                memcpy(slot->header, header, strlen(header) + 1);
                appendHandler(slot, handler);
                prs->count++;
                /* The new slot was added at the end; findSlot can miss headers until the order is
                   restored. */
                sortSlots(prs);
            }
        }
    }
    osw_LibUnlock();
    return 0;
}

int gsm_UnregisterHeader(at_prs_t* prs, const char* header, prs_handler_t handler) {
    if (!prs->open) {
        return -1;
    }
    if (header == NULL) {
        prs->defaultHandler = NULL;
        return 0;
    }
    osw_LibLock();
    prs_slot_t* slot = findSlot(prs, header);
    if (slot == NULL) {
        GSM_DBG(GSM_LOG_LEV4, "Cmd HEAD:%s not valid", header);
        osw_LibUnlock();
        return -1;
    }
    if (handler != NULL) {
        if (slot->count == 0) {
            GSM_WRN(GSM_LOG_LEV4, "No valid callbacks registered for RESP %s", header);
        } else {
            slot->count--;
            GSM_DBG(GSM_LOG_LEV4, "Clbk %p removed for head %s (tot clbs:%d)",
                    (void*)slot->handlers[slot->count], header, slot->count);
            slot->handlers[slot->count] = NULL;
        }
    }
    /* A header stays in the table while it still has handlers. */
    if (slot->count > 0) {
        GSM_DBG(GSM_LOG_LEV4, "More clbcks has been registered for HEAD :%s", header);
    } else {
        GSM_DBG(GSM_LOG_LEV4, "HEAD :%s unregistered", header);
        size_t index = (size_t)(slot - prs->slots);
        /* Closing the gap keeps the remaining slots in order, so no sort is needed. With 5 slots
           and index 1, the 3 slots behind it move down. */
        memmove(slot, slot + 1, (prs->count - index - 1) * sizeof(prs_slot_t));
        prs->count--;
    }
    osw_LibUnlock();
    return 0;
}

/* Handlers run in registration order and each sees the same line; only the last one's result is
   returned, or 0 if there are none. */
static int32_t runSlot(const prs_slot_t* slot, io_data_t* io) {
    int32_t result = 0;
    for (int i = 0; i < slot->count; ++i) {
        result = slot->handlers[i](io);
    }
    return result;
}

/* Tries the exact key first, then a slot registered as NOHEAD, then the default handler. Handlers
   run with the library lock held, so one that registers headers takes the lock again on the same
   thread. */
int32_t gsm_CommandParse(at_prs_t* prs, io_data_t* io) {
    size_t len = strnlen(io->buffer, GSM_LINE_SIZE);
    if (len < 2) {
        return 0;
    }
    char key[PRS_HEADER_MAX + 2];
    size_t keyLen = prs->headerLength < len ? prs->headerLength : len;
    /* The limit is one character above the longest header that can be stored, so an overlong key
       stays unmatched instead of being cut down to a registered header. The array has one more
       byte for the terminator. */
    if (keyLen > PRS_HEADER_MAX + 1) {
        keyLen = PRS_HEADER_MAX + 1;
    }
    memcpy(key, io->buffer, keyLen);
    key[keyLen] = '\0';
    osw_LibLock();
    GSM_DBG(GSM_LOG_LEV2, "Shorthwed: %s \n\r", key);
    int32_t result;
    const prs_slot_t* slot = findSlot(prs, key);
    if (slot != NULL) {
        GSM_DBG(GSM_LOG_LEV2, "Match :buff %s to head :%s", io->buffer, slot->header);
        /* Handlers may register headers; copy the slot first. */
        prs_slot_t copy = *slot;
        result = runSlot(&copy, io);
    } else if ((slot = findSlot(prs, "NOHEAD")) != NULL) {
        GSM_DBG(GSM_LOG_LEV2, "Match :buff %s to NOHEAD", io->buffer);
        prs_slot_t copy = *slot;
        result = runSlot(&copy, io);
    } else {
        GSM_WRN(GSM_LOG_LEV3, "buff %s has not been matched to any reg head", io->buffer);
        result = prs->defaultHandler != NULL ? prs->defaultHandler(io) : 2;
    }
    osw_LibUnlock();
    return result;
}

/* The texts must equal the key exactly, so they suit a header length of 6: "ERROR\r\n" is cut to
   "ERROR\r", while "OK\r\n" has only four characters and is used whole. The last entry is no end
   marker; its NULL header installs LINE_respRoutine as default handler. */
static const struct {
    const char* header;
    prs_handler_t handler;
} kStandard[] = {
    {"OK\r\n", OK_respRoutine},       {"CONNEC", OK_respRoutine},     {"ERROR\r", ERROR_respRoutine},
    {"+CIEV:", IGNORE_respRoutine},   {"+CLIP:", IGNORE_respRoutine}, {"+CME E", gsm_ProcessCME_ERROR},
    {"+CMS E", gsm_ProcessCMS_ERROR}, {"NO DIA", IGNORE_respRoutine}, {"NO CAR", IGNORE_respRoutine},
    {NULL, LINE_respRoutine},
};

void gsm_RegisterStandardATCommands(at_prs_t* prs) {
    for (size_t i = 0; i < sizeof(kStandard) / sizeof(kStandard[0]); ++i) {
        gsm_RegisterHeader(prs, kStandard[i].header, kStandard[i].handler);
    }
}

void gsm_UnregisterStandardATCommands(at_prs_t* prs) {
    for (size_t i = 0; i < sizeof(kStandard) / sizeof(kStandard[0]); ++i) {
        gsm_UnregisterHeader(prs, kStandard[i].header, kStandard[i].handler);
    }
}

int32_t IGNORE_respRoutine(io_data_t* io) {
    (void)io;
    return 2;
}

/* Takes lines that match no header as data of the running command. The transaction stays open, as
   more lines or the final result may follow. */
int32_t LINE_respRoutine(io_data_t* io) {
    if (io->CurrentCmd == NULL) {
        return 2;
    }
    io->CurrentCmd->state = CMD_LINE;
    io->cme = -1;
    return io->CurrentCmd->cb != NULL ? io->CurrentCmd->cb(io) : 2;
}

/* State and error fields are set before the callback, which reads the outcome from them; -1 in
   both means no error. The transaction is closed only after the callback, and also when no command
   is current. */
int32_t OK_respRoutine(io_data_t* io) {
    if (io->CurrentCmd != NULL) {
        io->CurrentCmd->state = CMD_OK;
        io->cme = -1;
        io->cms = -1;
        if (io->CurrentCmd->cb != NULL) {
            io->CurrentCmd->cb(io);
        }
    }
    eng_CloseTransaction(io, 0);
    GSM_DBG(GSM_LOG_LEV3, " %s: %s \n\r", "OK_respRoutine", io->buffer);
    return 0;
}

int32_t ERROR_respRoutine(io_data_t* io) {
    if (io->CurrentCmd != NULL) {
        io->CurrentCmd->state = CMD_ERROR;
        /* A plain ERROR carries no number, so both fields get the fixed value 100. */
        io->cme = 100;
        io->cms = 100;
        if (io->CurrentCmd->cb != NULL) {
            io->CurrentCmd->cb(io);
        }
        GSM_DBG(GSM_LOG_LEV3, " %s: %s \n\r", "ERROR_respRoutine", io->buffer);
    }
    eng_CloseTransaction(io, -1);
    return 0;
}

/* The decimal number after the line's colon, -1 without a colon. */
static int16_t errorNumber(const io_data_t* io) {
    const char* colon = strchr(io->buffer, ':');
    /* For "+CME ERROR: 10", strtol skips the space, stops at the line end and gives 10. Text
       without digits after the colon gives 0. */
    return colon != NULL ? (int16_t)strtol(colon + 1, NULL, 10) : -1;
}

int32_t gsm_ProcessCME_ERROR(io_data_t* io) {
    if (io->CurrentCmd != NULL) {
        io->CurrentCmd->state = CMD_ERROR;
        /* The other error field is set to -1, so the callback can tell a CME from a CMS error. */
        io->cms = -1;
        io->cme = errorNumber(io);
        GSM_DBG(GSM_LOG_LEV3, " %s: %s [CME:%d]\n\r", "gsm_ProcessCME_ERROR", io->buffer, io->cme);
        if (io->CurrentCmd->cb != NULL) {
            io->CurrentCmd->cb(io);
        }
    }
    eng_CloseTransaction(io, -1);
    return 0;
}

int32_t gsm_ProcessCMS_ERROR(io_data_t* io) {
    if (io->CurrentCmd != NULL) {
        io->CurrentCmd->state = CMD_ERROR;
        io->cme = -1;
        io->cms = errorNumber(io);
        GSM_DBG(GSM_LOG_LEV4, " %s: %s [CMS:%d]\n\r", "gsm_ProcessCMS_ERROR", io->buffer, io->cms);
        if (io->CurrentCmd->cb != NULL) {
            io->CurrentCmd->cb(io);
        }
    }
    eng_CloseTransaction(io, -1);
    return 0;
}

/* For OK and ERROR the answer handlers have already run the callback, so this only logs. A timeout
   has no answer line, so its callback is run here. The command must still be current, with its
   final state set. */
void gsm_CommandComplete(io_data_t* io, int result) {
    (void)result;
    eng_cmd_t* cmd = io->CurrentCmd;
    if (cmd == NULL) {
        return;
    }
    GSM_DBG(GSM_LOG_LEV3, "Curr Cmd %p", (void*)cmd);
    GSM_DBG(GSM_LOG_LEV3, "Cmd id:%d state : %d", (int)cmd->id, (int)cmd->state);
    switch (cmd->state) {
        case CMD_OK:
            GSM_DBG(GSM_LOG_ATPRS, "Cmd complete:[OK](id:%d)(%s)", (int)cmd->id, eng_ShortName(io));
            break;
        case CMD_ERROR:
            GSM_DBG(GSM_LOG_ATPRS, "Cmd complete:[ERR](id:%d)(%s)", (int)cmd->id, eng_ShortName(io));
            break;
        case CMD_TIMEOUT:
            GSM_DBG(GSM_LOG_ATPRS, "Cmd complete:[TIMEOUT](id:%d)(%s)", (int)cmd->id, eng_ShortName(io));
            /* The value -2 sets a timeout apart from the -1 used for no error. */
            io->cme = -2;
            io->cms = -2;
            if (cmd->cb != NULL) {
                cmd->cb(io);
            }
            break;
        case 1:
        case 2:
        case 3:
        case 7:
            break;
        default:
            GSM_DBG(GSM_LOG_ATPRS, "Cmd id:%d complete:[UNKNOWN]", (int)cmd->id);
            break;
    }
}
