/*
 * Runs a modem's SMS functions over AT commands: start-up, loading the SIM storage, reading
 * announced messages, marking, deleting and sending. gsm_InitSms creates the one shared context
 * and adds smsService, which works through the start-up steps once the SIM is ready; until the
 * service centre has been read, requests to load, send, mark or delete return 1. A command's
 * callback receives its lines and its final result and usually queues the next command, so a long
 * job is a chain of callbacks with its state in the context. gsm_CloseSms ends the open jobs
 * before it frees that context.
 */
#include "nad/gsmlib/gsm/gsm_sms.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_fields.h"
#include "nad/gsmlib/gsm/gsm_parser.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/platform/os_wrapp.h"

#define TAG "gsm_sms"
#define PENDING 20
#define SCA_SIZE 196
#define RULE_FIRST 0
#define RULE_READ 6
#define RULE_CNMI 7
#define RULE_HEADER 8
#define RULE_READ_NEW 11

/* The whole-storage load and the news reader have separate records, load and news, because their
   commands can be queued at the same time. Callbacks reach the context through the static pointer,
   so it must outlive each command that refers to it. */
typedef struct gsm_sms {
    gsm_smsload_t load;
    gsm_smsload_t news;
    /* Indexes announced by +CMTI and not read yet, oldest first. */
    int16_t pending[PENDING];
    int pendingCount;
    io_data_t* io;
    /* 0 waits for the SIM and 1 lets smsService run the next step. 2 keeps the service still:
       during the restart pause, while the service centre query is open, and after start-up has
       finished. */
    int state;
    /* Odd steps send a command, even steps wait for its answer, and 0 asks for a new start after a
       pause. */
    int step;
    char sca[SCA_SIZE];
    /* Becomes 1 with the first successful service centre query and stays so until the context is
       freed. */
    int ready;
    /* The text has to stay unchanged until the command is sent, so the load, the news reader and
       the sender each have a buffer of their own. */
    char cmd[24];
    char newsCmd[24];
    int full;
    os_mutex_t* mutex;
    int index;
    /* Set from the start of a news read until continueNews finds nothing left to read; it keeps a
       second chain from running beside the first. */
    int newsBusy;
    /* Announced messages may be left unread (too many announced, or a read failed): the news
     * reader reads the whole storage once it has read the announced indexes. */
    int reloadWanted;
    int scanNext;  /* next location of that storage read; 0 while none runs */
    int scanEnd;   /* one past its last location */
    int scanRead;  /* the news read on its way belongs to the storage read */
    int loading;   /* a load of the whole storage runs */
    int ackDirect; /* the module waits for our acknowledgement of each +CMT */
    gsm_smssend_t send;
    char cmgs[24];
    int sending;
    uint8_t refCounter;
    sms_done_fn sendDone;
    char cscaSet[GSM_LINE_SIZE];
} gsm_sms_t;

/* A mark or delete request (its command text lives here until it is sent). */
typedef struct sms_req {
    char cmd[24];
    sms_done_fn done;
} sms_req_t;

static gsm_sms_t* sms;
static int s_autoReporting;

/* An empty command text counts as not queued, so callers that test for a result of 0 or less treat
   it like a full queue. */
static int32_t send(const char* cmd, uint32_t ms, uint32_t queue, eng_cb_t cb, void* usrp) {
    return cmd[0] != '\0' ? gsm_SendAtCommand(sms->io, cmd, ms, queue, cb, usrp) : 0;
}

static int phaseOf(io_data_t* io) {
    return io->CurrentCmd != NULL ? (int)io->CurrentCmd->state : 0;
}

/* ---- start-up ---- */

static void restartTimer(void) {
    /* The timer carries no context, so the pointer is checked first. State 0 makes smsService test
       the SIM again and begin at step 1. */
    if (sms != NULL) {
        sms->state = 0;
    }
}

/* Moves from a waiting step to the next sending one: step 1 was sent and became 2, and CMD_OK
   makes it 3. A failure sets 0, which repeats the whole sequence after a pause instead of the
   failed command alone. */
static int32_t onStep(io_data_t* io) {
    int phase = phaseOf(io);
    if (phase == CMD_OK) {
        sms->step++;
    } else if (phase == CMD_ERROR || phase == CMD_TIMEOUT) {
        sms->step = 0;
    }
    return 2;
}

/* Also answers the query that gsm_SmsCenterSet sends after a change, so slot 3 can be called more
   than once. A failure before the first success sends start-up back to its pause; a later one is
   ignored, and the last known number stays in use. */
static int32_t onSca(io_data_t* io) {
    int phase = phaseOf(io);
    if (phase == CMD_LINE && strstr(io->buffer, "+CSCA:") != NULL) {
        char fields[2][GSM_FIELD_SIZE];
        const char* colon = strchr(io->buffer, ':');
        if (gsm_SplitFields(colon + 1, fields, NULL, 2) >= 1) {
            /* gsm_SmsCenterGet copies the number under the same mutex, so it cannot pick up a
               half-written one. */
            osMutexLock(sms->mutex);
            gsm_ucs2toasci(sms->sca, sizeof(sms->sca), fields[0]);
            osMutexUnLock(sms->mutex);
        }
    } else if (phase == CMD_OK) {
        GSM_INF(GSM_LOG_LEV2, "%s:SCA NUM: %s", TAG, sms->sca);
        sms->ready = 1;
        gsm_CallCallBack(3, &sms->ready);
    } else if ((phase == CMD_ERROR || phase == CMD_TIMEOUT) && !sms->ready) {
        sms->step = 0;
        sms->state = 1;
    }
    return 2;
}

/* Leaves step alone, so a module that rejects this command still completes start-up. An error or a
   timeout sets ackDirect to 0, and onCmt then sends no acknowledgement. */
static int32_t onCsms(io_data_t* io) {
    int phase = phaseOf(io);
    if (phase == CMD_OK || phase == CMD_ERROR || phase == CMD_TIMEOUT) {
        sms->ackDirect = phase == CMD_OK;
        GSM_INF(GSM_LOG_LEV3, "%s: direct msgs acknowledged by us: %d", TAG, sms->ackDirect);
    }
    return 2;
}

/* The table index is (step - 1) / 2: step 1 takes entry 0, step 5 entry 2 and step 7 entry 3.
   Entry 1 is NULL because the text for step 3 comes from gsm_AtCmd. Step 9 is the service centre
   query, which has its own callback. */
static void runStep(void) {
    static const char* const kSteps[] = {"AT+CMGF=0\r\n", NULL, "AT+CPMS=\"SM\",\"SM\",\"SM\"\r\n",
                                         "AT+CSCS=\"UCS2\"\r\n"};
    int step = sms->step;
    if (step == 0) {
        /* State 2 keeps smsService from coming back here and starting the timer again before
           restartTimer has run. */
        eng_StartSingleTimer(2000, restartTimer);
        sms->state = 2;
        return;
    }
    if (step % 2 == 0) {
        return;
    }
    if (step == 9) {
        /* Set before the query is sent so that the next service call does not send it again. From
           here onSca either completes start-up or puts the state back to 1. */
        sms->state = 2;
        if (send("AT+CSCA?\r\n", 7000, 1, onSca, NULL) <= 0) {
            sms->step = 0;
            sms->state = 1;
        }
        return;
    }
    const char* cmd = step == 3 ? gsm_AtCmd(RULE_FIRST) : kSteps[(step - 1) / 2];
    /* State stays 1 on a failure here, so the next service call finds step 0 and starts the pause. */
    if (cmd == NULL || step > 9 || send(cmd, 7000, 1, onStep, NULL) <= 0) {
        sms->step = 0;
        return;
    }
    if (step == 1) {
        /* Phase 2+ service: a message routed to us is kept by the network until we took it. */
        send("AT+CSMS=1\r\n", 7000, 1, onCsms, NULL);
    }
    sms->step++;
}

static void smsService(void) {
    if (sms == NULL) {
        return;
    }
    if (sms->state == 0 && gsm_SIMisReady()) {
        sms->step = 1;
        sms->state = 1;
    }
    if (sms->state == 1) {
        runStep();
    }
}

/* ---- storage state ---- */

/* used and total from a "+CPMS:" line; 0 when found. */
static int readCpms(const char* line, int* used, int* total) {
    const char* colon = strstr(line, "+CPMS:");
    char fields[3][GSM_FIELD_SIZE];
    /* The 6 skips the text "+CPMS:" itself. For the line +CPMS: "SM",3,30 the fields are the
       storage name, 3 and 30, so used is 3 and total is 30. */
    if (colon == NULL || gsm_SplitFields(colon + 6, fields, NULL, 3) < 3) {
        return -1;
    }
    *used = gsm_FieldNumber(fields[1]);
    *total = gsm_FieldNumber(fields[2]);
    return *used < 0 || *total < 0 ? -1 : 0;
}

/* Slot 13 is called at each successful reading, not just when the flag changes, so its receiver
   must accept repeated values. */
static int32_t onFullState(io_data_t* io) {
    int used, total;
    if (phaseOf(io) == CMD_LINE && readCpms(io->buffer, &used, &total) == 0) {
        sms->full = used == total;
        GSM_INF(GSM_LOG_LEV3, "%s: fullstate: %d", TAG, sms->full);
        gsm_CallCallBack(13, &sms->full);
    }
    return 2;
}

static void readFullState(uint32_t ms) {
    send("AT+CPMS?\r\n", ms, 1, onFullState, NULL);
}

/* ---- decoding into entries ---- */

static size_t hexToOctets(const char* hex, uint8_t* out, size_t size) {
    size_t n = 0;
    while (n < size) {
        int hi = hex[0], lo = hi != '\0' ? hex[1] : '\0';
        const char* digits = "0123456789ABCDEF";
        const char* h = hi != '\0' ? strchr(digits, hi >= 'a' ? hi - 32 : hi) : NULL;
        const char* l = lo != '\0' ? strchr(digits, lo >= 'a' ? lo - 32 : lo) : NULL;
        if (h == NULL || l == NULL) {
            break;
        }
        out[n++] = (uint8_t)(((h - digits) << 4) | (l - digits));
        hex += 2;
    }
    return n;
}

/* Fills the entry with fixed text as a single, unjoined message, so a receiver can show it like
   any other. The raw pdu, uid and status set by the caller are kept. The loop bound includes the
   terminating zero. */
static void unknownFormat(gsm_smsentry_t* e) {
    static const char kText[] = "UNKNOWN FORMAT";
    for (size_t i = 0; i <= sizeof(kText) - 1; ++i) {
        e->ucText[i] = (uc_char_t)kText[i];
    }
    snprintf(e->text, sizeof(e->text), "%s", kText);
    snprintf(e->number, sizeof(e->number), "%s", "UNKNOWN");
    e->name[0] = '\0';
    e->date = 0;
    e->flags = SMS_F_NOTEXT;
    e->ref = SMS_NOT_CONCATENATED;
    e->parts = 1;
    e->seq = 1;
}

/* Does not clear the entry first: when the UTF-8 conversion fails, text keeps what it held, so
   callers pass a zeroed entry. The flags are assigned here, not added to, so a caller must set its
   own flags afterwards. */
void gsm_SmsDecodeEntry(gsm_smsentry_t* e, const char* hex, int status) {
    size_t hexLen = strcspn(hex, "\r\n");
    snprintf(e->pdu, sizeof(e->pdu), "%.*s", (int)(hexLen < sizeof(e->pdu) ? hexLen : sizeof(e->pdu) - 1),
             hex);
    /* The checksum covers the whole hex text, even where the copy in pdu was cut short, and leaves
       out the line end. */
    e->uid = gsm_Crc32(hex, hexLen);
    e->status = status;
    /* 0 is received unread and 1 received read. Other states are not decoded, nor is the -1 that
       is set before a read and remains when no header line could be parsed. */
    if (status != 0 && status != 1) {
        unknownFormat(e);
        return;
    }
    uint8_t octets[GSM_LINE_SIZE / 2];
    size_t n = hexToOctets(hex, octets, sizeof(octets));
    int type, coding, ref, parts, seq, cls;
    struct tm tm;
    /* Catches damaged or overlong text as well as decoding failures: "0A1" yields 1 octet, and 1 *
       2 differs from the length 3. The octet count has to be tested first, since the decoders work
       on the octets. */
    if (n * 2 != hexLen || gsm_SmsGetSender(octets, n, e->number, e->name) != 0 ||
        gsm_SmsGetucText(octets, n, e->ucText, &type, &coding, &ref, &parts, &seq, &cls) != 0) {
        unknownFormat(e);
        return;
    }
    e->date = SmsGetDate_(octets, n, &tm) == 0 ? (uint32_t)gsm_SmsDateSeconds(&tm) : 0;
    e->ref = (uint16_t)ref;
    e->parts = (uint8_t)parts;
    e->seq = (uint8_t)seq;
    e->flags = status == 0 ? SMS_F_UNREAD : 0;
    if (type == SMS_TYPE_DELIVERED) {
        e->flags |= SMS_F_DELIVERED | SMS_F_NOTEXT;
    } else if (type == SMS_TYPE_UNDELIVERED) {
        e->flags |= SMS_F_UNDELIVERED | SMS_F_NOTEXT;
    } else if (type == SMS_TYPE_OTHER) {
        e->flags |= SMS_F_NOTEXT;
    }
    if (coding == SMS_CODING_8BIT || coding == SMS_CODING_NONE || coding == SMS_CODING_MWI) {
        e->flags |= SMS_F_NOTEXT;
    }
    char* utf8 = NULL;
    if (uc_conv_utf162utf8(e->ucText, &utf8) == 0 && utf8 != NULL) {
        snprintf(e->text, sizeof(e->text), "%s", utf8);
    }
    free(utf8);
    GSM_DBG(GSM_LOG_LEV3, "%s DECODE: :%s", TAG, e->text);
    GSM_DBG(GSM_LOG_LEV3, "%s:SMS Type:%d ,Code=%d ,Class=%d\n", TAG, type, coding, cls);
}

/* ---- reading messages ---- */

static void removePendingAt(int i) {
    /* Closes the gap so that the oldest index stays in front; i must be below pendingCount. With
       4, 7, 9 and i = 1, one element moves, leaving 4, 9 and -1 in the freed slot. */
    memmove(&sms->pending[i], &sms->pending[i + 1],
            (size_t)(sms->pendingCount - i - 1) * sizeof(sms->pending[0]));
    sms->pendingCount--;
    sms->pending[sms->pendingCount] = -1;
}

/* When the whole-storage load meets an announced unread message, this takes its index off the
   list, so the news reader does not read it a second time. */
static int takePending(int index) {
    for (int i = 0; i < sms->pendingCount; ++i) {
        if (sms->pending[i] == index) {
            removePendingAt(i);
            return 1;
        }
    }
    return 0;
}

/* A header or PDU line of a read into rec; 2. */
static int32_t readLine(io_data_t* io, gsm_smsload_t* rec) {
    gsm_smsentry_t* e = &rec->entry;
    const char* line = io->buffer;
    /* The header line comes first and just stores its numbers in the entry; the PDU line that
       follows uses them and makes the report. */
    if (strstr(line, "MGR:") != NULL || strstr(line, "MGL:") != NULL || strstr(line, "MGP:") != NULL) {
        char copy[GSM_LINE_SIZE + 1];
        snprintf(copy, sizeof(copy), "%s", line);
        gsm_ReplaceCharacters(copy, '"', ' ');
        int p1 = -1, p2 = -1, p3 = -1;
        int n = gsm_sscanf(copy, gsm_AtCmd(RULE_HEADER), &p1, &p2, &p3);
        GSM_DBG(GSM_LOG_LEV3, "%s: param1=%d,param2=%d,param3=%d,", TAG, p1, p2, p3);
        /* Two numbers are status and length, and with three the first is the location, so both 0,
           24 and 5, 0, 24 give status 0 and length 24. A single number is taken as the status only
           when the line is longer than 20 characters. */
        if (n == 2) {
            e->status = p1;
            e->length = p2;
        } else if (n == 3) {
            e->status = p2;
            e->length = p3;
        } else if (n == 1 && strlen(line) > 20) {
            e->status = p1;
        }
        e->headerLength = (int32_t)strlen(line);
        return 2;
    }
    /* These values came from the read request and the header line, so they are saved across the
       memset that removes the previous message from the entry. */
    int index = e->index;
    int status = e->status;
    int32_t length = e->length, headerLength = e->headerLength;
    memset(e, 0, sizeof(*e));
    e->index = index;
    e->length = length;
    e->headerLength = headerLength;
    rec->delivered++;
    gsm_SmsDecodeEntry(e, line, status);
    /* New: an unread message announced, or found unread by the storage read of the news reader. */
    if ((status == 0) && (takePending(index) || (rec == &sms->news && sms->scanRead))) {
        e->flags |= SMS_F_NEW;
    }
    GSM_DBG(GSM_LOG_LEV3, "%s: entry idx:%d uid:%x flags:%d", TAG, index, e->uid, e->flags);
    rec->flags = SMS_EV_ENTRY;
    if (rec->report != NULL) {
        rec->report(rec);
    }
    return 2;
}

static void report(gsm_smsload_t* rec, uint32_t flags) {
    rec->flags = flags;
    if (rec->report != NULL) {
        rec->report(rec);
    }
}

static int32_t onRead(io_data_t* io);

/* Clearing loading before the report marks the load as ended, so gsm_CloseSms does not report an
   error for it again. */
static void failLoad(void) {
    sms->loading = 0;
    report(&sms->load, SMS_EV_ERROR);
}

/* Status -1 wipes the state of the previous message; without it, a read lacking a usable header
   would be decoded with the old status. */
static void readIndex(int index) {
    sms->index = index;
    sms->load.entry.index = index;
    sms->load.entry.status = -1;
    snprintf(sms->cmd, sizeof(sms->cmd), gsm_AtCmd(RULE_READ), index);
    if (send(sms->cmd, 30000, 1, onRead, NULL) <= 0) {
        failLoad();
    }
}

static void endLoad(void) {
    sms->loading = 0;
    report(&sms->load, SMS_EV_END);
    readFullState(1000);
}

static int32_t onRead(io_data_t* io) {
    int phase = phaseOf(io);
    if (phase == CMD_LINE) {
        return readLine(io, &sms->load);
    }
    /* Error 321 marks an empty location, which is normal after a delete, so the load moves on to
       the next one instead of failing. */
    int empty = phase == CMD_ERROR && io->cms == 321;
    if (phase == CMD_OK || empty) {
        /* Stops as soon as as many messages were delivered as the storage holds. With 3 used
           messages at 1, 2 and 5, the empty 3 and 4 are passed over and the load ends after 5,
           without trying the rest of the storage. */
        if (phase == CMD_OK && sms->load.delivered >= sms->load.used) {
            endLoad();
        } else if (sms->index + 1 >= SMS_FIRST_INDEX + sms->load.total) {
            GSM_WRN(GSM_LOG_LEV2, "%s: storage end reached with %d of %d msgs", TAG, sms->load.delivered,
                    sms->load.used);
            endLoad();
        } else {
            readIndex(sms->index + 1);
        }
    } else if (phase == CMD_ERROR || phase == CMD_TIMEOUT) {
        failLoad();
    }
    return 2;
}

static int32_t onStorage(io_data_t* io) {
    int phase = phaseOf(io);
    int used, total;
    if (phase == CMD_LINE && readCpms(io->buffer, &used, &total) == 0) {
        sms->load.used = (uint16_t)used;
        sms->load.total = (uint16_t)total;
    } else if (phase == CMD_OK) {
        sms->load.delivered = 0;
        GSM_INF(GSM_LOG_LEV2, "%s: SMS info; used:%d,total:%d ok", TAG, sms->load.used, sms->load.total);
        /* The counts are reported before the first entry. An empty storage ends the load right
           after this, without a read. */
        report(&sms->load, SMS_EV_INFO);
        if (sms->load.used == 0 || sms->load.total == 0) {
            endLoad();
        } else {
            readIndex(SMS_FIRST_INDEX);
        }
    } else if (phase == CMD_ERROR || phase == CMD_TIMEOUT) {
        failLoad();
    }
    return 2;
}

/* Oldest pending index, taken out of the list; -1 when none. */
static int takeOldest(void) {
    if (sms->pendingCount == 0) {
        return -1;
    }
    int oldest = sms->pending[0];
    removePendingAt(0);
    return oldest;
}

static int32_t onReadNew(io_data_t* io);
static int32_t onNewsStorage(io_data_t* io);

/* The scan mark is set for each read because onReadNew needs it to tell an empty location, which
   is expected in a storage read, from an announced message that could not be read. */
static int readNews(int index, int scan) {
    sms->news.entry.index = index;
    sms->news.entry.status = -1;
    sms->scanRead = scan;
    snprintf(sms->newsCmd, sizeof(sms->newsCmd), gsm_AtCmd(RULE_READ_NEW), index);
    return send(sms->newsCmd, 30000, 1, onReadNew, NULL) > 0 ? 0 : -1;
}

static int readNewest(void) {
    int index = takeOldest();
    /* The caller gets -1 both for an empty list and for a read that could not be queued; in the
       second case reloadWanted makes it go on to a storage read. */
    if (index < 0) {
        return -1;
    }
    if (readNews(index, 0) != 0) {
        sms->reloadWanted = 1; /* taken and not read: the storage read finds it */
        return -1;
    }
    return 0;
}

/* The storage read starts with its size; the flag that asked for it is used up only when it
 * starts, so that each cause gives one read, not a loop. */
static int startStorageRead(void) {
    /* Clears the end of an earlier read. If the answer then brings no size line, onNewsStorage
       sets no start location and the reader ends. */
    sms->scanEnd = 0;
    if (send("AT+CPMS?\r\n", 7000, 1, onNewsStorage, NULL) <= 0) {
        return -1;
    }
    sms->reloadWanted = 0;
    GSM_WRN(GSM_LOG_LEV2, "%s: announced msgs may be left unread - reading the storage", TAG);
    return 0;
}

/* The news reader's next read: the announced indexes first, then the locations of a storage
 * read; when neither is left it ends. */
static void continueNews(void) {
    /* Runs after each finished read, so a message announced during a storage read is fetched
       before the next location. Exactly one command is under way when this returns early. */
    if (readNewest() == 0) {
        return;
    }
    if (sms->scanNext != 0 && sms->scanNext < sms->scanEnd) {
        if (readNews(sms->scanNext++, 1) == 0) {
            return;
        }
        report(&sms->news, SMS_EV_ERROR); /* the storage read cannot go on: it ends here */
    }
    sms->scanNext = 0;
    /* If the size query cannot be queued, reloadWanted stays set and the reader ends; the next
       news request tries the storage read again. */
    if (sms->reloadWanted && startStorageRead() == 0) {
        return;
    }
    sms->newsBusy = 0;
    report(&sms->news, SMS_EV_END);
}

static int32_t onNewsStorage(io_data_t* io) {
    int phase = phaseOf(io);
    int used, total;
    if (phase == CMD_LINE && readCpms(io->buffer, &used, &total) == 0) {
        /* The end is one past the last location: with a first index of 1 and a total of 30 it is
           31, and the last location read is 30. */
        sms->scanEnd = SMS_FIRST_INDEX + total;
    } else if (phase == CMD_OK || phase == CMD_ERROR || phase == CMD_TIMEOUT) {
        if (phase != CMD_OK) {
            report(&sms->news, SMS_EV_ERROR);
        } else if (sms->scanEnd > SMS_FIRST_INDEX) {
            sms->scanNext = SMS_FIRST_INDEX;
        }
        continueNews();
    }
    return 2;
}

static int32_t onReadNew(io_data_t* io) {
    int phase = phaseOf(io);
    if (phase == CMD_LINE) {
        return readLine(io, &sms->news);
    }
    if (phase == CMD_OK || phase == CMD_ERROR || phase == CMD_TIMEOUT) {
        /* An empty location is no failure of the storage read. */
        int empty = phase == CMD_ERROR && io->cms == 321;
        if (phase != CMD_OK && !(sms->scanRead && empty)) {
            report(&sms->news, SMS_EV_ERROR);
            if (!sms->scanRead) {
                /* An announced message that was not read: the storage read finds it. */
                sms->reloadWanted = 1;
            }
        }
        continueNews();
    }
    return 2;
}

/* Mode 0 loads the whole storage, mode 7 reads the announced messages. Returns 0 when started or
   already running, 1 before start-up is complete, 3 for another mode, and -1 without a context or
   when the size query of mode 0 cannot be queued. */
int gsm_SmsLoad(int mode, sms_report_fn fn) {
    OSW_LIB_LOCK();
    if (sms == NULL) {
        return -1;
    }
    if (!sms->ready) {
        return 1;
    }
    if (mode == 0) {
        sms->load.report = fn;
        sms->load.used = sms->load.total = sms->load.delivered = 0;
        /* Queued ahead of the size query so that the counts and the reads that follow refer to the
           SIM storage. */
        send("AT+CPMS=\"SM\"\r\n", 7000, 1, NULL, NULL);
        if (send("AT+CPMS?\r\n", 7000, 1, onStorage, NULL) <= 0) {
            return -1;
        }
        sms->loading = 1;
        return 0;
    }
    if (mode == 7) {
        /* The new fn is not stored: the running chain keeps reporting to its own function. It
           picks up newly announced indexes because continueNews looks at the list after each read. */
        if (sms->newsBusy) {
            return 0; /* the running read takes the newest pending index when it ends */
        }
        sms->news.report = fn;
        send("AT+CPMS=\"SM\"\r\n", 7000, 1, NULL, NULL);
        sms->news.used = sms->news.total = 1;
        sms->news.delivered = 0;
        report(&sms->news, SMS_EV_INFO);
        /* Has to be set before continueNews, which clears it again when there is nothing to read.
           In that case the end is reported before this function returns. */
        sms->newsBusy = 1;
        continueNews();
        readFullState(7000);
        return 0;
    }
    return 3;
}

/* ---- indications ---- */

static int32_t onCmti(io_data_t* io) {
    const char* comma = strchr(io->buffer, ',');
    char* end = NULL;
    long index = comma != NULL ? strtol(comma + 1, &end, 10) : -1;
    /* An end pointer still at its start means that no digits were found, and text after the number
       makes the line invalid too. A line ending in ,7 gives index 7. */
    if (end == comma + 1 || (end != NULL && *end != '\0' && *end != '\r' && *end != '\n')) {
        index = -1;
    }
    /* The list holds 16-bit values, so a larger index is dropped here instead of being cut when
       stored. */
    if (sms == NULL || index < 0 || index > 0x7FFF) {
        return 2;
    }
    GSM_INF(GSM_LOG_LEV3, "%s: SMS used1 ", TAG);
    int known = 0;
    for (int i = 0; i < sms->pendingCount; ++i) {
        known = known || sms->pending[i] == index;
    }
    if (!known && sms->pendingCount < PENDING) {
        sms->pending[sms->pendingCount++] = (int16_t)index;
    } else if (!known) {
        /* The message stays on the SIM; the news reader's storage read finds it. */
        GSM_WRN(GSM_LOG_LEV2, "%s: too many msgs announced, index %d left on the SIM", TAG, (int)index);
        sms->reloadWanted = 1;
    }
    sms->news.used = 1;
    sms->news.total = 1;
    /* Nothing is read here. The receiver of slot 11 has to request mode 7, and it is called for a
       repeated or unstored index as well. */
    gsm_CallCallBack(11, NULL);
    return 2;
}

static int32_t onCmt(io_data_t* io) {
    if (sms == NULL) {
        return 2;
    }
    const char* line = io->buffer;
    /* A bare header such as +CMT: ,34 with its line end has 11 characters, so it asks for the next
       line; the joined text comes back here and is long enough. */
    if (strlen(line) < 15) {
        return PRS_JOIN; /* the PDU follows on the next line */
    }
    const char* comma = strchr(line, ',');
    GSM_INF(GSM_LOG_LEV3, "%s: DTE SMS len%d ", TAG, comma != NULL ? atoi(comma + 1) : -1);
    const char* pdu = line + strcspn(line, "\r\n");
    pdu += strspn(pdu, "\r\n");
    gsm_smsdirect_t* d = (gsm_smsdirect_t*)calloc(1, sizeof(*d));
    if (d != NULL) {
        /* A +CMT header carries no status, so the message is decoded as unread. */
        gsm_SmsDecodeEntry(&d->entry, pdu, 0);
        d->entry.flags |= SMS_F_UNREAD | SMS_F_NEW;
        gsm_CallCallBack(12, d);
    }
    /* The receiver must set accepted during the callback, as the record is freed right after this.
       When no record could be allocated, the message counts as not accepted. */
    int accepted = d != NULL && d->accepted;
    free(d);
    if (sms->ackDirect) {
        /* Refused: the network keeps the message and offers it again. */
        send(accepted ? "AT+CNMA\r\n" : "AT+CNMA=2\r\n", 5000, 0, NULL, NULL);
    }
    if (!accepted) {
        GSM_WRN(GSM_LOG_LEV2, "%s: direct msg not taken%s", TAG, sms->ackDirect ? ", refused" : "");
    }
    return 2;
}

int gsm_AutoEnableNewSmsReporting(int on) {
    OSW_LIB_LOCK();
    /* Read by gsm_InitSms, so it must be set before that call to have an effect. */
    s_autoReporting = on;
    return 0;
}

static void registerHead(const char* head, prs_handler_t fn) {
    eng_t* eng = eng_GetEngineInstance();
    if (eng != NULL) {
        /* Removing the handler first keeps a repeated enable from registering it twice, which
           would handle one indication two times. */
        gsm_UnregisterHeader(eng->parser, head, fn);
        gsm_RegisterHeader(eng->parser, head, fn);
    }
}

static void unregisterHead(const char* head, prs_handler_t fn) {
    eng_t* eng = eng_GetEngineInstance();
    if (eng != NULL) {
        gsm_UnregisterHeader(eng->parser, head, fn);
    }
}

/* Runs a request's completion with the command's result, except for lines. */
static int32_t onDone(io_data_t* io) {
    int phase = phaseOf(io);
    sms_done_fn done = (sms_done_fn)(uintptr_t)io->CurrentCmd->usrp;
    /* Relies on the final results being ordered from CMD_OK upwards, with the line state below.
       The completion gets -1 as the error number on success. */
    if (phase >= (int)CMD_OK && done != NULL) {
        done(phase == CMD_OK ? -1 : io->cms, NULL, phase);
    }
    return 2;
}

int gsm_EnableNewSmsReporting(sms_done_fn done) {
    OSW_LIB_LOCK();
    if (sms == NULL) {
        return -1;
    }
    /* The handlers are in place before the command goes out, so the first indication it causes
       already finds one. */
    registerHead("+CMT: ", onCmt);
    /* The indication command stores class 2 messages and announces them with +CMTI. */
    registerHead("+CMTI:", onCmti);
    send(gsm_AtCmd(RULE_CNMI), 7000, 1, onDone, (void*)(uintptr_t)done);
    return 0;
}

int gsm_DisableNewSmsReporting(sms_done_fn done) {
    OSW_LIB_LOCK();
    if (sms == NULL) {
        return -1;
    }
    send("AT+CNMI=0,0\r\n", 7000, 1, onDone, (void*)(uintptr_t)done);
    unregisterHead("+CMTI:", onCmti);
    return 0;
}

/* ---- service centre ---- */

int gsm_SmsCenterSet(const char* number, sms_done_fn done) {
    OSW_LIB_LOCK();
    OSW_ASSERT(number);
    if (sms == NULL) {
        return -1;
    }
    if (!sms->ready) {
        return 1;
    }
    /* Each character becomes four hex digits, since start-up selects the UCS2 character set: "+49"
       turns into 002B00340039. The extra place is for the terminating zero. */
    char hex[4 * SMS_NUMBER_SIZE + 1];
    size_t n = strlen(number);
    if (n == 0 || n >= SMS_NUMBER_SIZE ||
        strspn(number + (number[0] == '+'), "0123456789") != n - (number[0] == '+')) {
        return -1;
    }
    gsm_asci2ucs2(hex, (int)sizeof(hex), number);
    snprintf(sms->cscaSet, sizeof(sms->cscaSet), "AT+CSCA=\"%s\"\r\n", hex);
    send(sms->cscaSet, 30000, 1, onDone, (void*)(uintptr_t)done);
    /* The stored number is not changed here; it follows from what the module reports after the set
       command, so a rejected number never reaches sms->sca. */
    send("AT+CSCA?\r\n", 7000, 1, onSca, NULL);
    return 0;
}

int gsm_SmsCenterGet(char* buffer, int size) {
    OSW_LIB_LOCK();
    if (sms == NULL) {
        return -1;
    }
    if (!sms->ready) {
        return 1;
    }
    if (size > 0) {
        osMutexLock(sms->mutex);
        /* Zeroing the buffer and copying at most size - 1 characters leaves the result terminated
           even when the number is cut. */
        memset(buffer, 0, (size_t)size);
        strncpy(buffer, sms->sca, (size_t)size - 1);
        osMutexUnLock(sms->mutex);
    }
    return 0;
}

/* ---- mark and delete ---- */

static int32_t onReq(io_data_t* io);

/* The request is freed after its completion, so a caller must not touch req afterwards. */
static void finishReq(sms_req_t* req, int cms, int phase) {
    if (req->done != NULL) {
        req->done(cms, NULL, phase);
    }
    free(req);
}

static int32_t onReq(io_data_t* io) {
    int phase = phaseOf(io);
    sms_req_t* req = (sms_req_t*)io->CurrentCmd->usrp;
    if (phase < (int)CMD_OK) {
        return 2;
    }
    /* Worked out before finishReq, which frees the command text it looks at. */
    int isDelete = strstr(req->cmd, "CMGD") != NULL;
    if (phase == CMD_OK) {
        finishReq(req, -1, phase);
        /* The context is tested again because the completion just called may have closed the
           module. */
        if (isDelete && sms != NULL) {
            readFullState(1000);
        }
    } else if (isDelete && phase == CMD_ERROR && io->cms == 769 && sms != NULL) {
        GSM_WRN(GSM_LOG_LEV2, "%s: ERROR %d! -> operation postponed", TAG, io->cms);
        send("AT+EMPTY\r\n", 10000, 1, NULL, NULL);
        /* The same request goes back into the queue and keeps its completion, so nothing is freed
           or reported yet. If it cannot be queued, it ends here with the error the module gave. */
        if (send(req->cmd, 40000, 1, onReq, req) <= 0) {
            finishReq(req, io->cms, phase);
        }
    } else {
        finishReq(req, phase == CMD_TIMEOUT ? -2 : io->cms, phase);
    }
    return 2;
}

/* Accepts just a NULL storage, meaning the SIM; a named one returns 3. When the result is not 0,
   done is not called, so the caller has to handle that case itself. */
static int queueReq(const char* storage, const char* fmt, int index, uint32_t ms, sms_done_fn done) {
    if (sms == NULL) {
        return -1;
    }
    if (storage != NULL) {
        return 3;
    }
    if (!sms->ready) {
        return 1;
    }
    if (index <= 0) {
        return -1;
    }
    sms_req_t* req = (sms_req_t*)calloc(1, sizeof(*req));
    if (req == NULL) {
        return -1;
    }
    /* The longest text fits: 8 characters of command, 10 digits, 2 for the line end and the
       terminating zero make 21 of the 24 bytes. */
    snprintf(req->cmd, sizeof(req->cmd), fmt, index);
    req->done = done;
    send("AT+CPMS=\"SM\"\r\n", 7000, 1, NULL, NULL);
    if (send(req->cmd, ms, 1, onReq, req) <= 0) {
        free(req);
        return -1;
    }
    return 0;
}

/* There is no command of its own for this: reading a message makes the module change it from
   unread to read, and the text that comes back is ignored. */
int gsm_SmsMarkAsRead(const char* storage, int index, sms_done_fn done) {
    OSW_LIB_LOCK();
    return queueReq(storage, "AT+CMGR=%d\r\n", index, 30000, done);
}

int gsm_SmsDelete(const char* storage, int index, sms_done_fn done) {
    OSW_LIB_LOCK();
    return queueReq(storage, "AT+CMGD=%d\r\n", index, 40000, done);
}

/* ---- sending ---- */

static int32_t onCmgs(io_data_t* io);

static void sendDone(int cms, int phase) {
    /* Cleared before the completion runs, so that the completion can start the next message with
       gsm_SMSSend. */
    sms->sending = 0;
    if (sms->sendDone != NULL) {
        sms->sendDone(cms, NULL, phase);
    }
}

/* 0 queued, 1 the queue is full, -1 the part cannot be composed. */
static int queuePart(void) {
    /* The composed PDU stays in the context because it is sent later, when onCmgs sees the prompt.
       Nothing may compose another part before then, which is why sending blocks a second message. */
    int len = gsm_ComposePDU_L(&sms->send, sms->send.pdu, sizeof(sms->send.pdu));
    if (len <= 0) {
        return -1;
    }
    snprintf(sms->cmgs, sizeof(sms->cmgs), "AT+CMGS=%d\r\n", len);
    return send(sms->cmgs, 10000, 0, onCmgs, NULL) > 0 ? 0 : 1;
}

static int32_t onPdu(io_data_t* io) {
    int phase = phaseOf(io);
    if (phase == CMD_OK) {
        /* Parts go out one at a time, each after the module confirmed the one before. With a total
           of 3, the completion is called once next has passed 3; a part that fails ends the whole
           message. */
        if (sms->send.total > 1 && sms->send.next <= sms->send.total) {
            if (queuePart() != 0) {
                sendDone(100, CMD_ERROR);
            }
        } else {
            sendDone(-1, CMD_OK);
        }
    } else if (phase == CMD_ERROR || phase == CMD_TIMEOUT) {
        if (phase == CMD_TIMEOUT) {
            eng_CancelData(io);
        }
        sendDone(phase == CMD_TIMEOUT ? -2 : io->cms, phase);
    }
    return 2;
}

static int32_t onCmgs(io_data_t* io) {
    int phase = phaseOf(io);
    if (phase == CMD_LINE && strstr(io->buffer, "> ") != NULL) {
        /* The module takes the PDU only after its prompt, so the data is sent from here and its
           result goes to onPdu. */
        eng_SendData(io, sms->send.pdu, 30000, onPdu);
    } else if (phase == CMD_OK) {
        /* Finished without taking the message. */
        GSM_WRN(GSM_LOG_LEV2, "%s: AT+CMGS ended without its prompt", TAG);
        sendDone(SMS_CMS_CLOSED, CMD_ERROR);
    } else if (phase == CMD_ERROR || phase == CMD_TIMEOUT) {
        /* The module may have shown a prompt that never reached us: leave its data input. */
        if (phase == CMD_TIMEOUT) {
            eng_CancelData(io);
        }
        sendDone(phase == CMD_TIMEOUT ? -2 : io->cms, phase);
    }
    return 2;
}

/* Allows 1 to 20 digits after an optional plus sign, so an empty number and a lone plus are
   rejected. */
static int validNumber(const char* number) {
    const char* digits = number[0] == '+' ? number + 1 : number;
    size_t n = strlen(digits);
    return n > 0 && n <= 20 && strspn(digits, "0123456789") == n;
}

/* Returns 0 when the first part is queued; done then reports the end of the whole message. On 1
   (not ready, busy or queue full) or -1 (bad input or a part that cannot be composed) done is not
   called. */
int gsm_SMSSend(const char* number, const uc_char_t* text, int validity, int flags, sms_done_fn done) {
    OSW_LIB_LOCK();
    GSM_INF(GSM_LOG_LEV2, "%s:", "gsm_SMSSend");
    if (sms == NULL) {
        return -1;
    }
    if (!sms->ready || sms->sending) {
        return 1;
    }
    if (number == NULL || text == NULL || !validNumber(number)) {
        return -1;
    }
    gsm_smssend_t* s = &sms->send;
    /* Saved across the memset: a call without an alphabet flag uses the one from the previous
       message. With several flags the order is GSM, 8 bit, UCS2, automatic. */
    uint8_t alphabet = s->alphabet;
    memset(s, 0, sizeof(*s));
    s->validity = validity;
    snprintf(s->number, sizeof(s->number), "%s", number);
    if (flags & SMS_SEND_GSM) {
        alphabet = SMS_ALPHA_GSM;
    } else if (flags & SMS_SEND_8BIT) {
        alphabet = SMS_ALPHA_8BIT;
    } else if (flags & SMS_SEND_UCS2) {
        alphabet = SMS_ALPHA_UCS2;
    } else if (flags & SMS_SEND_AUTO) {
        alphabet = (uint8_t)gsm_CheckSMSAlphabet(text);
    }
    s->alphabet = alphabet;
    s->cls = 255;
    s->report = (flags & SMS_SEND_REPORT) ? 1 : 0;
    s->group = 0;
    gsm_uc_strnzcpy(s->text, text, SMS_TEXT_MAX + 1);
    s->length = (uint16_t)gsm_uc_strlen(s->text);
    int parts = gsm_CheckSMSParts(s->text, alphabet);
    if (parts >= 2) {
        /* The 5 header octets are iei, iel and the three values ref, total and next, which iel
           counts. With the length octet that makes 6 octets or 48 bits, so 7-bit text needs 1 fill
           bit to start at bit 49, a multiple of 7. */
        s->udhl = 5;
        s->iei = 0;
        s->iel = 3;
        s->ref = ++sms->refCounter;
        s->total = (uint8_t)parts;
        s->next = 1;
        s->fill = 1;
    }
    sms->sendDone = done;
    /* Set before queuing so that a callback finds the message marked as running; taken back below
       when nothing was queued. */
    sms->sending = 1;
    int queued = queuePart();
    if (queued != 0) {
        sms->sending = 0;
    }
    return queued;
}

/* ---- life cycle ---- */

void* gsm_InitSms(const char* intrface_name) {
    OSW_ASSERT(intrface_name);
    io_data_t* io = eng_GetModuleInterface("gsm_InitSms", intrface_name);
    if (io == NULL) {
        return NULL;
    }
    if (sms == NULL) {
        OSW_ASSERT(NULL != (sms = (gsm_sms_t*)calloc(1, sizeof(gsm_sms_t))));
    }
    sms->io = io;
    sms->mutex = osMutexCreate(1);
    for (int i = 0; i < PENDING; ++i) {
        sms->pending[i] = -1;
    }
    sms->pendingCount = 0;
    eng_AddService(eng_GetEngineInstance(), smsService);
    if (s_autoReporting) {
        registerHead("+CMTI:", onCmti);
        send(gsm_AtCmd(RULE_CNMI), 7000, 1, NULL, NULL);
    } else {
        gsm_CallCallBack(13, &sms->full);
    }
    return sms;
}

static int ownHandler(eng_cb_t cb) {
    /* Each callback that uses the context must be listed. A command whose callback is missing here
       is kept by the engine and would run after the context is freed. Commands without a callback
       use texts outside the context, so they may stay. */
    static const eng_cb_t kOwn[] = {onStep, onSca, onFullState, onRead, onStorage, onReadNew,
                                    onDone, onReq, onCmgs,      onPdu,  onCsms,    onNewsStorage};
    for (size_t i = 0; i < sizeof(kOwn) / sizeof(kOwn[0]); ++i) {
        if (cb == kOwn[i]) {
            return 1;
        }
    }
    return 0;
}

static eng_owner_t ownCommand(const eng_cmd_t* cmd, void* arg) {
    (void)arg;
    if (!ownHandler(cmd->cb)) {
        return ENG_KEEP;
    }
    /* Texts in the context or in a request go with them. */
    const char* text = cmd->cmd;
    /* Tests whether the text lies within the context's own memory. Such a text, like one in a
       request, is about to be freed, so its command is dropped; one with a constant text is just
       detached. */
    int inContext = text >= (const char*)sms && text < (const char*)(sms + 1);
    return inContext || cmd->cb == onReq ? ENG_DROP : ENG_DETACH;
}

/* Ends what a command of the closing module owed. */
static void releaseCommand(const eng_cmd_t* cmd, void* arg) {
    (void)arg;
    /* Requests and plain completions hang on the command itself, so they are ended here. Loads,
       news reads and sends are ended by gsm_CloseSms from their flags in the context. */
    if (cmd->cb == onReq && cmd->usrp != NULL) {
        finishReq((sms_req_t*)cmd->usrp, SMS_CMS_CLOSED, CMD_ERROR);
    } else if (cmd->cb == onDone && cmd->usrp != NULL) {
        ((sms_done_fn)(uintptr_t)cmd->usrp)(SMS_CMS_CLOSED, NULL, CMD_ERROR);
    }
}

void gsm_CloseSms(void) {
    if (sms == NULL) {
        return;
    }
    /* Commands still queued or answered later go nowhere; what they owed ends here. */
    eng_ReleaseCommands(sms->io, ownCommand, releaseCommand, NULL);
    /* The context is still valid during these reports, and each one clears its flag first, so a
       job is ended once. */
    if (sms->sending) {
        sendDone(SMS_CMS_CLOSED, CMD_ERROR);
    }
    if (sms->loading) {
        failLoad();
    }
    if (sms->newsBusy) {
        sms->newsBusy = 0;
        report(&sms->news, SMS_EV_ERROR);
    }
    unregisterHead("+CMTI:", onCmti);
    unregisterHead("+CMT: ", onCmt);
    /* The timer, the service and the indication handlers all use the context, so they are removed
       before the mutex and the context go. */
    eng_StopTimer(restartTimer);
    eng_RemoveService(eng_GetEngineInstance(), smsService);
    osMutexDestroy(sms->mutex);
    free(sms);
    sms = NULL;
}
