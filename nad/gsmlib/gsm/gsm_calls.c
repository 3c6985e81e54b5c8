/*
 * Drives voice calls, DTMF tones, USSD, call waiting and call forwarding on a GSM module through
 * AT commands. A request checks its preconditions, queues a command and returns; a service
 * callback later sees the reply and passes the result to the callback stored in cl. A periodic
 * poll rebuilds cl.current from +CLCC or +CPAS answers, and a changed list is copied to
 * cl.reported, which the getters and the release logic read. Unsolicited lines such as RING, NO
 * CARRIER or +CUSD come in through the handlers in kHeads. gsm_InitCalls has to run first, because
 * requests are refused while cl.open is 0, and gsm_CloseCalls ends pending requests before it lets
 * go of the interface.
 */
#include "nad/gsmlib/gsm/gsm_calls.h"

#include <ctype.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_audio.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_ceer.h"
#include "nad/gsmlib/gsm/gsm_check.h"
#include "nad/gsmlib/gsm/gsm_cmd_int.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/gsm/gsm_parser.h"
#include "nad/gsmlib/gsm/gsm_text.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"

/* Limits for the DTMF tail of a dial string: at most five digit groups are sent, and digits past
   the 41st of a group are dropped. */
#define DTMF_GROUPS 5
#define DTMF_GROUP_MAX 41
/* An active call to this number in slot 1 makes deliverIfChanged switch the active audio on until
   the call list is empty again. */
#define AUDIO_TEST_NUMBER "5551203468801975310"

/* State of the whole module. There is a single instance, and most callback fields double as the
   mark that their request is still running, so they are cleared before the callback is called. */
typedef struct {
    /* Working list, wiped and refilled during each poll. Between the start of a poll and its OK
       the count is 0 and entries may be missing, so decisions about calls use reported instead. */
    gsm_calllist_t current;
    /* Last list given to the CB_CALLSTATE listeners; it changes only in deliverIfChanged and at
       start. */
    gsm_calllist_t reported;
    /* The emergency number really sent, pointing into the constant table of gsm_EmergencyNumber,
       or NULL after an ordinary dial. */
    const char* emergency;
    /* The number as the caller gave it, with any pause tail; it stands in for the number the
       module lists for an outgoing call. */
    char dialled[GSM_DIAL_MAX + 1];
    char tail[GSM_DIAL_MAX + 1];
    io_data_t* io;
    int step;
    os_mutex_t* mutex;
    gsm_ussd_t ussd;
    int subfeatures;
    /* Kept here and not on a stack because the CB_CALLEND callback receives its address. */
    int32_t endReason;
    /* Outside the record of the data model. */
    volatile int open;
    /* Parsed +CLCC lines of the running poll; becomes current.count only at OK. */
    int lines;
    /* Set while the audio was switched on for AUDIO_TEST_NUMBER, so that an empty list switches it
       off only in that case. */
    int audioMark;
    /* Command text of the dial. Command texts that are built at run time live in this record or in
       a request, which is why they are dropped from the queue at close. */
    char dialCmd[64];
    uint32_t dialId;
    gsm_dial_cb_t dialCb;
    gsm_accept_cb_t arCb;
    /* Shared by accept and reject: one of the two at a time. */
    volatile int arBusy;
    gsm_manage_cb_t cmCb;
    char cmCmd[32];
    /* Nonzero while a call management command runs. It starts at 2, and a failed answer takes one
       off, which tells a first failure from a second one. */
    volatile int cmCounter;
    gsm_manage_cb_t cmRejectCb;
    gsm_cf_cb_t cfCb;
    volatile int cfBusy;
    int cfStatus;
    /* Set once the class 1 line of a +CCFC reply was read, so that later lines no longer overwrite
       it. */
    int cfTaken;
    char cfCmd[150];
    char cfNumber[GSM_DIAL_MAX + 4];
    gsm_cw_set_cb_t cwSetCb;
    gsm_cw_get_cb_t cwGetCb;
    int cwStatus;
    int cpas;
} gsm_clreg_t;

static gsm_clreg_t cl;
static char s_firstNumber[100];

static const char kAT[] = "AT\r\n";
/* Time a module has to answer the break of a pending dial. */
static const uint32_t kBreakMs = 3000;
static const char kCUSD1[] = "AT+CUSD=1\r\n";
static const char kCUSD2[] = "AT+CUSD=2\r\n";
static const char kCLCC[] = "AT+CLCC\r\n";
static const char kCPAS[] = "AT+CPAS\r\n";
static const char kEMPTY[] = "AT+EMPTY\r\n";
static const char kATA[] = "ATA\r\n";
static const char kCHLD1[] = "AT+CHLD=1\r\n";
static const char kCIND[] = "AT+CIND?\r\n";
static const char kCEER[] = "AT+CEER\r\n";
static const char kCCWA1[] = "AT+CCWA=0,1\r\n";
static const char kCCWA0[] = "AT+CCWA=0,0\r\n";
static const char kCCWAQ[] = "AT+CCWA=0,2,1\r\n";
/* Indexed by call number: slot 3 holds AT+CHLD=13, which releases call 3 alone. Slot 0 is empty,
   and send() answers 0 for an empty text, so a release without a valid index fails instead of
   reaching the module. */
static const char* const kRelease[GSM_CALLS_MAX + 1] = {"",
                                                        "AT+CHLD=11\r\n",
                                                        "AT+CHLD=12\r\n",
                                                        "AT+CHLD=13\r\n",
                                                        "AT+CHLD=14\r\n",
                                                        "AT+CHLD=15\r\n",
                                                        "AT+CHLD=16\r\n",
                                                        "AT+CHLD=17\r\n"};

/* Queues a command on the module's interface. A missing interface and an empty text both give 0,
   which callers treat like a failed queueing by testing for <= 0; on that result no service will
   run, so the caller has to undo its own state. */
static int32_t send(const char* cmd, uint32_t ms, uint32_t queue, eng_cb_t cb, void* usrp) {
    return cl.io != NULL && cmd[0] != '\0' ? gsm_SendAtCommand(cl.io, cmd, ms, queue, cb, usrp) : 0;
}

/* ---- pure rules ---- */

const char* gsm_EmergencyNumber(const char* dialled) {
    static const struct {
        const char* number;
        const char* sent;
    } kTable[] = {{"112", "112"}, {"911", "911"}, {"000", "000"}, {"110", "110"},
                  {"118", "118"}, {"119", "119"}, {"999", "112"}, {"111", "000"}};
    if (dialled == NULL) {
        return NULL;
    }
    const char* n = dialled;
    if (strncmp(n, "*31#", 4) == 0 || strncmp(n, "#31#", 4) == 0) {
        n += 4;
    }
    for (size_t i = 0; i < sizeof(kTable) / sizeof(kTable[0]); ++i) {
        if (strcmp(n, kTable[i].number) == 0) {
            return kTable[i].sent;
        }
    }
    return NULL;
}

/* Decides from the SIM state whether a dial may go out. Without a usable SIM only emergency
   numbers pass; a state that is not listed refuses both kinds. */
int gsm_DialAllowed(int simState, int emergency) {
    switch (simState) {
        case SIM_MISSING:
        case SIM_CME770:
        case SIM_CME772:
        case SIM_PIN_REQ:
        case SIM_PUK_REQ:
        case SIM_WRONG_PIN:
        case SIM_WRONG_PUK:
            return emergency ? 1 : 0;
        case SIM_READY:
            return 1;
        default:
            return 0;
    }
}

/* Cuts the dial string at the first 'p', or at the first 'P' if there is no 'p', and moves the
   rest, pause sign included, to tail. For "123p45p6" number becomes "123" and tail "p45p6".
   Without a pause sign tail ends up empty. number is changed in place. */
void gsm_SplitDialString(char* number, char* tail, size_t tailSize) {
    char* pause = strchr(number, 'p');
    if (pause == NULL) {
        pause = strchr(number, 'P');
    }
    if (tailSize > 0) {
        tail[0] = '\0';
    }
    if (pause != NULL) {
        gsm_CopyBounded(tail, tailSize, pause);
        *pause = '\0';
    }
    /* A 'P' can still stand in front of the first 'p', since the lower case sign is looked for
       first: "1P2p3" is cut to "1P2" and then becomes "1C2". */
    for (char* c = number; *c != '\0'; ++c) {
        if (*c == 'p' || *c == 'P') {
            *c = 'C';
        }
    }
}

/* The text between the n-th comma (1-based, one blank skipped) and the next comma
 * (one blank before it dropped). */
static int fieldAfterComma(const char* line, int n, char* out, size_t size) {
    const char* p = line;
    for (int i = 0; i < n; ++i) {
        p = strchr(p, ',');
        if (p == NULL) {
            return 0;
        }
        ++p;
    }
    if (*p == ' ') {
        ++p;
    }
    /* The field must be closed by another comma; a field at the end of the line counts as not
       found and leaves out untouched. */
    const char* end = strchr(p, ',');
    if (end == NULL) {
        return 0;
    }
    if (end > p && end[-1] == ' ') {
        --end;
    }
    size_t len = (size_t)(end - p);
    /* Longer fields are cut to fit, so size must be at least 1. */
    if (len > size - 1) {
        len = size - 1;
    }
    memcpy(out, p, len);
    out[len] = '\0';
    return 1;
}

/* Parses one +CLCC line into entry and index and returns 1, or 0 for a line with fewer than five
   values or an index outside 1 to GSM_CALLS_MAX. That range check is what allows callers to use
   index directly on the entries array. entry is wiped even when the result is 0. */
int gsm_ParseClccLine(const char* raw, gsm_call_t* entry, int* index) {
    char line[GSM_LINE_SIZE + 1];
    gsm_CopyBounded(line, sizeof(line), raw);
    line[strcspn(line, "\r\n")] = '\0';
    /* Quotes become blanks so that the number ends at a blank for the scan: 1,0,0,0,0,"123",129
       turns into 1,0,0,0,0, 123 ,129. */
    gsm_ReplaceCharacters(line, '"', ' ');
    memset(entry, 0, sizeof(*entry));
    int32_t idx = 0, dir = 0, st = 0, mode = 0, mpty = 0, type = 0;
    char number[GSM_LINE_SIZE + 1] = "";
    int n = gsm_sscanf(line, "+CLCC: %d,%d,%d,%d,%d,%512s ,%d", &idx, &dir, &st, &mode, &mpty, number, &type);
    if (n < 5 || idx < 1 || idx > GSM_CALLS_MAX) {
        return 0;
    }
    entry->direction = dir;
    entry->state = st;
    entry->mode = mode;
    entry->multiparty = mpty;
    entry->type = type;
    /* The number is taken from the line itself, between the fifth and the sixth comma, with one
       blank dropped on each side. If the line stops after five values nothing is found and the
       number stays empty from the memset. */
    fieldAfterComma(line, 5, entry->number, GSM_DIAL_MAX + 1);
    *index = idx;
    return 1;
}

/* Keeps the multiparty flag of a call only if another call in the same state has it too. With
   calls 1 and 2 held and flagged and call 3 active and flagged, calls 1 and 2 keep the flag and
   call 3 loses it. A list of one call never keeps it. */
void gsm_ApplyMultipartyRule(gsm_calllist_t* list) {
    /* The flags are compared against a copy, because clearing one in the list would otherwise
       change the result for the calls after it. */
    gsm_calllist_t before = *list;
    for (int i = 1; i <= GSM_CALLS_MAX; ++i) {
        gsm_call_t* c = &list->entries[i];
        if (c->state == CALL_FREE) {
            continue;
        }
        int keep = 0;
        if (list->count > 1 && c->multiparty) {
            for (int k = 1; k <= GSM_CALLS_MAX && !keep; ++k) {
                const gsm_call_t* o = &before.entries[k];
                keep = k != i && o->state != CALL_FREE && o->multiparty == 1 && o->state == c->state;
            }
        }
        c->multiparty = keep;
    }
}

static int allHex(const char* s) {
    for (; *s != '\0'; ++s) {
        if (!isxdigit((unsigned char)*s)) {
            return 0;
        }
    }
    return 1;
}

/* Converts to UTF-8 in a single iconv call. Text that is invalid or does not fit into out is an
   error, not a shortened result. One byte of out is held back for the terminator, as iconv writes
   none. */
static int latin9ToUtf8(const char* in, char* out, size_t outSize) {
    iconv_t cd = iconv_open("UTF-8", "ISO_8859-15");
    if (cd == (iconv_t)-1) {
        GSM_ERR(GSM_LOG_LEV1, "%s iconv failed! (bad descriptor)", "gsm_CUSDService");
        return -1;
    }
    char* src = (char*)in;
    size_t srcLeft = strlen(in);
    char* dst = out;
    size_t dstLeft = outSize - 1;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == (size_t)-1) {
        GSM_ERR(GSM_LOG_LEV1, "%s iconv failed!", "gsm_CUSDService");
        return -1;
    }
    *dst = '\0';
    return 0;
}

/* Decodes the text of a +CUSD result into ussd. Returns 1 when the message is complete, 0 when its
   text has not ended yet, and -1 when it can't be parsed or converted. Both text buffers are wiped
   at each call, so a repeated call has to be given the whole raw text again. */
int gsm_DecodeUssd(const char* raw, gsm_ussd_t* ussd) {
    memset(ussd->text, 0, sizeof(ussd->text));
    memset(ussd->work, 0, sizeof(ussd->work));
    char line[GSM_LINE_SIZE + 1];
    size_t n = 0;
    for (const char* p = raw; *p != '\0' && n < GSM_LINE_SIZE; ++p) {
        char c = *p;
        if (c == '\r') {
            continue;
        }
        /* The scan ends a string at white space, so blanks and line feeds of the message are
           hidden behind '|' and an apostrophe, while quotes become the blanks that delimit the
           text. The line +CUSD: 0,"Hi all",15 turns into +CUSD:|0, Hi|all ,15 and scans as status
           0, text Hi|all and dcs 15. */
        line[n++] = c == ' ' ? '|' : c == '"' ? ' ' : c == '\n' ? '\'' : c;
    }
    line[n] = '\0';
    int32_t status = 0, dcs = 0;
    char text[GSM_LINE_SIZE + 1] = "";
    int got = gsm_sscanf(line, "+CUSD:|%d, %512s ,%d", &status, text, &dcs);
    GSM_DBG(GSM_LOG_LEV2, "%s result:%d stat:%d dcs:%d string:%s", "gsm_CUSDService", got, (int)status,
            (int)dcs, text);
    if (got < 1) {
        return -1;
    }
    ussd->status = status;
    /* Status and text without the number behind the closing quote: the text goes on in data still
       to come. */
    if (got == 2) {
        return 0;
    }
    /* Line ends inside the text; the quote closed nothing yet. */
    if (got == 1 && strchr(raw, '"') != NULL) {
        return 0;
    }
    /* Puts back the blanks and line feeds that were replaced for the scan. */
    for (char* c = text; *c != '\0'; ++c) {
        if (*c == '|') {
            *c = ' ';
        } else if (*c == '\'') {
            *c = '\n';
        }
    }
    size_t len = strlen(text);
    /* Eight or more characters that are all hex digits are taken as UCS2 in hex, whatever dcs
       says; "00480069" becomes "Hi". Shorter text goes the Latin-9 way even if it is all hex, so
       "1234" stays "1234". */
    if (len >= 8 && allHex(text)) {
        gsm_uc_conv_ucs2ToUnicode(ussd->work, GSM_USSD_SIZE - 1, text);
        char* utf8 = NULL;
        if (uc_conv_utf162utf8(ussd->work, &utf8) >= 0 && utf8 != NULL) {
            gsm_CopyBounded(ussd->text, GSM_USSD_SIZE, utf8);
        }
        /* The converter hands over an allocated string, and free accepts the NULL left by a failed
           conversion. */
        free(utf8);
        return 1;
    }
    /* Only traces the first character that kept the text from counting as hex; the result doesn't
       depend on it. */
    if (len >= 8) {
        for (const char* c = text; *c != '\0'; ++c) {
            if (!isxdigit((unsigned char)*c)) {
                GSM_DBG(GSM_LOG_LEV3, "%s buff: %c", "gsm_CheckUCS2Format", *c);
                break;
            }
        }
    }
    char out[300];
    if (latin9ToUtf8(text, out, sizeof(out)) != 0) {
        return -1;
    }
    gsm_CopyBounded(ussd->text, GSM_USSD_SIZE, out);
    return 1;
}

/* ---- call list ---- */

static void gsm_CallPoll(void);
static void gsm_CallListTimeout(void);

static void clearList(gsm_calllist_t* list) {
    memset(list, 0, sizeof(*list));
    /* The state is set explicitly because in the +CLCC numbering 0 is an active call, so zeroed
       entries alone would read as active calls. */
    for (int i = 0; i <= GSM_CALLS_MAX; ++i) {
        list->entries[i].state = CALL_FREE;
    }
}

static void playDtmfTail(void);

/* Publishes cl.current if it differs from the last published list in any byte, the locked flag
   included. Polls that bring nothing new therefore cause no callback. */
static void deliverIfChanged(void) {
    if (memcmp(&cl.current, &cl.reported, sizeof(cl.current)) == 0) {
        return;
    }
    /* The copy comes before the callback, so a listener that calls the getters already sees the
       new list. */
    cl.reported = cl.current;
    gsm_CallCallBack(CB_CALLSTATE, &cl.reported);
    if ((cl.subfeatures & 1) && cl.reported.count == 1 && cl.reported.entries[1].state == CALL_ACTIVE) {
        playDtmfTail();
    }
    if (cl.reported.count > 0 && cl.reported.entries[1].state == CALL_ACTIVE &&
        strcmp(cl.reported.entries[1].number, AUDIO_TEST_NUMBER) == 0) {
        cl.audioMark = 1;
        gsm_SetActiveAudio((void*)1);
    } else if (cl.reported.count == 0 && cl.audioMark) {
        cl.audioMark = 0;
        gsm_SetActiveAudio(NULL);
    }
}

static void stopPoll(void) {
    eng_StopTimer(gsm_CallPoll);
}

/* Stops the timer before starting it, so a second start begins a new period of one second instead
   of adding a timer. */
static void startPoll(void) {
    eng_StopTimer(gsm_CallPoll);
    eng_StartPeriodicTimer(1000, gsm_CallPoll);
}

/* Reads the answer to AT+CLCC in steps: sending it clears the working list, each line fills one
   entry, and OK sets the count, fixes the multiparty flags and publishes. While the list is locked
   after a call end the answer is ignored, so the last list stays in place. */
static int32_t gsm_CLCCService(io_data_t* io) {
    if (!cl.open || cl.current.locked) {
        return 2;
    }
    switch (io->CurrentCmd->state) {
        case CMD_SENT: {
            int locked = cl.current.locked;
            clearList(&cl.current);
            cl.current.locked = locked;
            cl.lines = 0;
            break;
        }
        case CMD_LINE: {
            if (strstr(io->buffer, "+CLCC:") == NULL) {
                break;
            }
            gsm_call_t entry;
            int index;
            if (!gsm_ParseClccLine(io->buffer, &entry, &index)) {
                break;
            }
            /* For an outgoing call the number from the dial request replaces the listed one if
               that is longer than 20 characters or the dial was an emergency. After dialling 999
               the module is sent 112, but listeners still see 999. */
            if (entry.direction == 0 &&
                (strlen(entry.number) > 20 || (cl.emergency != NULL && cl.dialled[0] != '\0'))) {
                gsm_CopyBounded(entry.number, GSM_DIAL_MAX + 1, cl.dialled);
            }
            cl.current.entries[index] = entry;
            cl.lines++;
            break;
        }
        case CMD_OK:
            cl.current.count = cl.lines;
            cl.lines = 0;
            gsm_ApplyMultipartyRule(&cl.current);
            deliverIfChanged();
            /* With no call left the polling ends, to be started again by RING or a new dial. With
               a call in the list the 20 second fallback report is no longer needed. */
            if (cl.current.count == 0) {
                stopPoll();
            } else {
                eng_StopTimer(gsm_CallListTimeout);
            }
            break;
        case CMD_ERROR:
            if (io->cme == 10) {
                cl.current.locked = 0;
                cl.current.count = 0;
                deliverIfChanged();
            }
            break;
        default:
            break;
    }
    return 2;
}

/* Call list for a SIM state that allows emergency calls only. AT+CPAS gives a single activity
   value, so the one possible call is put into slot 1: 3 becomes an alerting call and 4 an active
   one, both with the emergency number last sent. Other values, or a reply without one (-1),
   publish an empty count and end the polling. */
static int32_t gsm_CPASService(io_data_t* io) {
    if (!cl.open) {
        return 2;
    }
    switch (io->CurrentCmd->state) {
        case CMD_SENT:
            clearList(&cl.current);
            cl.cpas = -1;
            break;
        case CMD_LINE: {
            int32_t v;
            if (gsm_sscanf(io->buffer, "+CPAS: %d", &v) == 1) {
                cl.cpas = v;
            }
            break;
        }
        case CMD_OK:
            if (cl.cpas == 3 || cl.cpas == 4) {
                gsm_call_t* c = &cl.current.entries[1];
                memset(c, 0, sizeof(*c));
                gsm_CopyBounded(c->number, GSM_DIAL_MAX + 1, cl.emergency != NULL ? cl.emergency : "");
                c->type = 129;
                c->state = cl.cpas == 3 ? CALL_ALERTING : CALL_ACTIVE;
                cl.current.count = 1;
                deliverIfChanged();
                eng_StopTimer(gsm_CallListTimeout);
            } else {
                cl.current.count = 0;
                deliverIfChanged();
                stopPoll();
            }
            GSM_DBG(GSM_LOG_LEV3, "%s: EOL", "gsm_CPASService");
            break;
        default:
            break;
    }
    return 2;
}

static int emergencyOnly(int sim) {
    return sim == SIM_MISSING || sim == SIM_CME770 || sim == SIM_CME772 || sim == SIM_PIN_REQ ||
           sim == SIM_PUK_REQ;
}

/* Timer function of the call poll, also called directly when a dial is sent. It queues a query
   only if the same one isn't waiting already, so a slow module doesn't pile up polls. */
static void gsm_CallPoll(void) {
    if (!cl.open) {
        return;
    }
    if (emergencyOnly(gsm_GetPinState())) {
        gsm_SendAtCommandIfNotQueued(cl.io, kCPAS, 1000, 0, gsm_CPASService, NULL);
    } else {
        gsm_SendAtCommandIfNotQueued(cl.io, kCLCC, 3000, 0, gsm_CLCCService, NULL);
    }
}

/* Fires 20 seconds after a dial was sent unless a poll showed a call before. It reports the
   working list without comparing it, so listeners hear something even if nothing changed. */
static void gsm_CallListTimeout(void) {
    if (cl.open) {
        gsm_CallCallBack(CB_CALLSTATE, &cl.current);
    }
}

/* ---- DTMF ---- */

typedef struct {
    gsm_dtmf_cb_t cb;
    int user;
    char cmd[80];
} dtmf_rec_t;

static int32_t dtmfService(io_data_t* io) {
    if (!gsm_IsFinal(io)) {
        return 2;
    }
    dtmf_rec_t* r = (dtmf_rec_t*)io->CurrentCmd->usrp;
    if (r->cb != NULL) {
        r->cb(r->user, io->cme);
    }
    /* The final answer ends the request, and this service owns the record by then. Commands
       dropped at close are freed by releaseCommand instead. */
    free(r);
    return 2;
}

/* Queues tones as one AT+VTS command; durationMs is sent in units of 10 ms, so 100 becomes 10. On
   success the record belongs to the queued command. cb gets user back together with the error code
   of the module. */
int gsm_SendDtmf(int user, const char* digits, int durationMs, gsm_dtmf_cb_t cb) {
    OSW_LIB_LOCK();
    OSW_ASSERT(digits);
    if (!cl.open || !gsm_IsValidDtmf(digits, GSM_DIAL_MAX)) {
        return -1;
    }
    char model[32];
    if (gsm_GetModuleModel(model, sizeof(model)) != 0) {
        return -1;
    }
    size_t len = strlen(digits);
    /* This model gets a command for each digit, queued in order. The nested calls pass a single
       digit, so they don't come back into this branch, and they carry no callback. */
    if (strcmp(model, "PH8") == 0 && len > 1) {
        for (size_t i = 0; i < len; ++i) {
            char one[2] = {digits[i], '\0'};
            gsm_SendDtmf(user, one, durationMs, NULL);
        }
        return -1;
    }
    dtmf_rec_t* r = (dtmf_rec_t*)malloc(sizeof(dtmf_rec_t));
    if (r == NULL) {
        return -1;
    }
    r->cb = cb;
    r->user = user;
    snprintf(r->cmd, sizeof(r->cmd), "AT+VTS=\"%s\",%d\r\n", digits, durationMs / 10);
    /* Nothing was queued, so dtmfService won't run and the record has to be freed here. */
    if (send(r->cmd, 10000, 1, dtmfService, r) <= 0) {
        free(r);
        return -1;
    }
    return 0;
}

/* Puts a placeholder command with a time limit of one second behind the tones queued so far. For
   PH8 it goes to the Mux1 interface, and is left out if that doesn't exist. */
static void tailPause(void) {
    char model[32] = "";
    gsm_GetModuleModel(model, sizeof(model));
    if (strcmp(model, "PH8") == 0) {
        io_data_t* mux1 = eng_GetIOInterfaceForDesc(eng_GetEngineInstance(), "Mux1");
        if (mux1 != NULL) {
            gsm_SendAtCommand(mux1, kEMPTY, 1000, 0, NULL, NULL);
        }
        return;
    }
    send(kEMPTY, 1000, 1, NULL, NULL);
}

/* Plays the part of the dial string behind the first pause sign. Digits, * and # are collected,
   and each pause sign sends the collected group and queues a pause. For "p12pp34" that is pause,
   "12", pause, pause, "34". Other characters are skipped without ending the group. */
static void playDtmfTail(void) {
    char group[DTMF_GROUP_MAX + 1];
    size_t len = 0;
    int groups = 0;
    for (const char* c = cl.tail; *c != '\0'; ++c) {
        if (isdigit((unsigned char)*c) || *c == '*' || *c == '#') {
            if (len < DTMF_GROUP_MAX) {
                group[len++] = *c;
            }
        } else if (*c == 'p' || *c == 'P') {
            if (len > 0 && groups < DTMF_GROUPS) {
                group[len] = '\0';
                gsm_SendDtmf(0, group, 100, NULL);
                groups++;
            }
            len = 0;
            tailPause();
        }
    }
    if (len > 0 && groups < DTMF_GROUPS) {
        group[len] = '\0';
        gsm_SendDtmf(0, group, 100, NULL);
    }
}

/* ---- dial ---- */

static void gsm_CallTimeout(void);

/* Reports the end of a dial once. The callback is cleared first, so it may dial again from inside,
   and a second path that ends the same dial finds NULL and does nothing. */
static void dialDone(int error) {
    gsm_dial_cb_t cb = cl.dialCb;
    cl.dialCb = NULL;
    if (cb != NULL) {
        cb(error);
    }
}

static int32_t gsm_CDialService(io_data_t* io) {
    /* gsm_CallTimeout may have swapped the text of the command for the placeholder and reported
       the dial already; what comes for it then must not count as an answer to a dial. */
    if (!cl.open || strncmp(io->CurrentCmd->cmd, "ATD", 3) != 0) {
        return 2;
    }
    if (io->CurrentCmd->state == CMD_SENT) {
        GSM_DBG(GSM_LOG_LEV1, "%s: Calling PENDING", "gsm_CDialService");
        /* Polling starts when the command really goes out, not when it is queued, and the first
           query is made at once instead of a second later. */
        startPoll();
        gsm_CallPoll();
        eng_StopTimer(gsm_CallListTimeout);
        eng_StartSingleTimer(20000, gsm_CallListTimeout);
    } else if (gsm_IsFinal(io)) {
        eng_StopTimer(gsm_CallTimeout);
        /* A refused dial carries the module's error. */
        dialDone(io->cme);
    }
    return 2;
}

/* Watchdog of an ordinary dial, 27 seconds after it was queued. A dial still waiting is turned
   into a harmless placeholder and reported as error 30; one already sent is broken off. */
static void gsm_CallTimeout(void) {
    static const char tag[] = "gsm_CallTimeout";
    if (!cl.open) {
        return;
    }
    if (cl.dialId != 0 && gsm_IsCommandQueued(cl.io, cl.dialId)) {
        GSM_WRN(GSM_LOG_LEV1, "%s: cmdID %d still queued -> cancel dialing action", tag, (int)cl.dialId);
        gsm_ReplaceCommandId(cl.io, cl.dialId, kEMPTY, 100);
        dialDone(30);
    } else {
        GSM_WRN(GSM_LOG_LEV1, "%s: ATD cmd pending", tag);
        GSM_WRN(GSM_LOG_LEV1, "%s: -> Break current ATD action -> send AT cmd", tag);
        /* Written straight to the port, because a queued command would wait behind the very dial
           it is meant to break. */
        cl.io->port->write(cl.io->port->handle, kAT, (int)strlen(kAT));
        /* The dial ends with the module's answer to the break; a module that no longer answers
         * lets it time out (an error, and a time-out its supervision counts) instead of holding
         * the interface for the rest of the dial's 181 s. */
        if (!eng_LimitTimeout(cl.io, cl.dialId, kBreakMs)) {
            dialDone(-1);
        }
    }
}

/* Queues the voice dial; the semicolon makes it a voice call. The caller sets cl.dialCb before,
   and it is cleared here if queueing fails, since a leftover callback would block later dials. An
   emergency call passes watchdog 0 and is not broken off after 27 seconds. */
static int queueDial(const char* number, int watchdog) {
    snprintf(cl.dialCmd, sizeof(cl.dialCmd), "ATD%s;\r\n", number);
    int32_t id = gsm_SendAtCommand(cl.io, cl.dialCmd, 181000, 0, gsm_CDialService, NULL);
    if (id <= 0) {
        cl.dialCb = NULL;
        return GSM_DIAL_REFUSED;
    }
    cl.dialId = (uint32_t)id;
    if (watchdog) {
        eng_StopTimer(gsm_CallTimeout);
        eng_StartSingleTimer(27000, gsm_CallTimeout);
    }
    return 0;
}

/* Starts a call, or handles the string as a service code. A result of 0 means that cb brings the
   outcome; GSM_DIAL_REFUSED, 1 for busy, 5 for no network and -1 for a string taken by the hash
   code checks are returned without calling cb. The emergency path comes before the network checks,
   so such a call is tried without registration. */
int gsm_Dial(const char* number, gsm_dial_cb_t cb) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_Dial";
    OSW_ASSERT(number);
    if (!cl.open) {
        return GSM_DIAL_REFUSED;
    }
    if (number[0] != '\0' && !gsm_IsValidDialString(number, GSM_DIAL_MAX)) {
        GSM_WRN(GSM_LOG_LEV1, "%s: refused dial string", tag);
        return GSM_DIAL_REFUSED;
    }
    /* A stored callback means a dial is still running; overwriting it would lose its result. */
    if (cl.dialCb != NULL) {
        GSM_WRN(GSM_LOG_LEV1, "%s: in progress -tray again later", tag);
        return 1;
    }
    if (gsm_CheckNetworkHashCodes(number) == 1 || gsm_CheckExtHashCodes(number) == 1) {
        return -1;
    }
    char imei[32];
    /* The serial number is answered locally through the USSD callback with status 6, and cb gets
       -1 because no call follows. If the IMEI can't be read, the string goes on like any other
       number. */
    if (strcmp(number, "*#06#") == 0 && gsm_GetModuleIMEI(imei, sizeof(imei)) == 0) {
        memset(&cl.ussd, 0, sizeof(cl.ussd));
        gsm_CopyBounded(cl.ussd.text, 31, imei);
        cl.ussd.status = 6;
        gsm_CallCallBack(CB_USSD, &cl.ussd);
        if (cb != NULL) {
            cb(-1);
        }
        return 0;
    }
    const char* sent = gsm_EmergencyNumber(number);
    int sim = gsm_GetPinState();
    if (!gsm_DialAllowed(sim, sent != NULL)) {
        return GSM_DIAL_REFUSED;
    }
    if (sent != NULL) {
        cl.emergency = sent;
        gsm_CopyBounded(cl.dialled, sizeof(cl.dialled), number);
        cl.dialCb = cb;
        GSM_WRN(GSM_LOG_LEV1, "%s: EMERGENCY CALL !!!", tag);
        return queueDial(sent, 0);
    }
    int net = gsm_GetNetStat();
    /* Only 1 and 5 count as registered, here and in the other network checks of the module. */
    if (net != 1 && net != 5) {
        GSM_WRN(GSM_LOG_LEV1, "%s: Sorry - network unregistered", tag);
        return 5;
    }
    if (net_CheckIfNotSearchingOrSelecting()) {
        GSM_WRN(GSM_LOG_LEV1, "%s: Sorry - network searching or selecting in progress - try again later",
                tag);
        return 1;
    }
    char text[GSM_DIAL_MAX + 1];
    gsm_CopyBounded(text, sizeof(text), number);
    /* An empty string redials the last number. The stored one is checked again, as it didn't pass
       the test at the top. */
    if (text[0] == '\0') {
        if (gsm_GetLastDialedNumber(text, (int)sizeof(text)) != 0 || text[0] == '\0' ||
            !gsm_IsValidDialString(text, GSM_DIAL_MAX)) {
            GSM_WRN(GSM_LOG_LEV1, "%s last dialed number not found", tag);
            return GSM_DIAL_REFUSED;
        }
        GSM_INF(GSM_LOG_LEV1, "%s for last stored number: %s", tag, text);
    }
    cl.emergency = NULL;
    /* The full string is kept for display before gsm_SplitDialString cuts the pause tail off the
       text that is sent. */
    gsm_CopyBounded(cl.dialled, sizeof(cl.dialled), text);
    gsm_SplitDialString(text, cl.tail, sizeof(cl.tail));
    cl.dialCb = cb;
    return queueDial(text, 1);
}

/* ---- accept, reject and call management ---- */

static int32_t acceptRejectService(io_data_t* io) {
    if (!gsm_IsFinal(io)) {
        return 2;
    }
    gsm_accept_cb_t cb = cl.arCb;
    /* Callback and busy mark are cleared before the call, so that the callback can accept or
       reject again. */
    cl.arCb = NULL;
    cl.arBusy = 0;
    if (cb != NULL) {
        cb(io->cme, 0);
    }
    return 2;
}

/* Counts the reported calls in a state and, if index is given, stores the highest matching call
   number there; with no match it isn't written, so callers preset it to 0. */
static int countState(int state, int* index) {
    int n = 0;
    for (int i = 1; i <= GSM_CALLS_MAX; ++i) {
        if (cl.reported.entries[i].state == state) {
            n++;
            if (index != NULL) {
                *index = i;
            }
        }
    }
    return n;
}

/* Queues the release of every reported call of a state; the last carries cb. */
static int releaseState(int state, eng_cb_t cb) {
    int last = 0;
    for (int i = 1; i <= GSM_CALLS_MAX; ++i) {
        if (cl.reported.entries[i].state == state) {
            last = i;
        }
    }
    /* The last match is searched first so that only the final command carries cb and the request
       ends after all releases. For active calls 1 and 3 AT+CHLD=11 goes without a callback and
       AT+CHLD=13 with it. No match at all gives -1, as cb would never come. */
    int ok = last != 0;
    for (int i = 1; i <= last; ++i) {
        if (cl.reported.entries[i].state == state &&
            send(kRelease[i], 10000, 0, i == last ? cb : NULL, NULL) <= 0) {
            ok = 0;
        }
    }
    return ok ? 0 : -1;
}

static int32_t releaseOne(int index, eng_cb_t cb) {
    return send(kRelease[index], 10000, 0, cb, NULL);
}

static int busyAccept(const char* tag) {
    if (cl.arBusy) {
        GSM_WRN(GSM_LOG_LEV1, "%s: in progress -tray again later", tag);
        return 1;
    }
    return 0;
}

int gsm_AcceptCall(gsm_accept_cb_t cb) {
    OSW_LIB_LOCK();
    if (!cl.open) {
        return -1;
    }
    if (busyAccept("gsm_AcceptCall")) {
        return 1;
    }
    cl.arCb = cb;
    cl.arBusy = 1;
    if (send(kATA, 3000, 0, acceptRejectService, NULL) <= 0) {
        cl.arCb = NULL;
        cl.arBusy = 0;
        return -1;
    }
    return 0;
}

/* Ends or refuses calls with the command that suits the mix of reported calls. The tests run from
   top to bottom, and each one relies on the earlier ones having failed. Exactly one queued command
   carries acceptRejectService, so cb comes once. */
int gsm_RejectCall(gsm_accept_cb_t cb) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_RejectCall";
    if (!cl.open) {
        return -1;
    }
    if (busyAccept(tag)) {
        return 1;
    }
    cl.arCb = cb;
    cl.arBusy = 1;
    int active = countState(CALL_ACTIVE, NULL);
    int held = countState(CALL_HELD, NULL);
    int dIndex = 0, aIndex = 0;
    int dialling = countState(CALL_DIALING, &dIndex);
    int alerting = countState(CALL_ALERTING, &aIndex);
    int others =
        held + dialling + alerting + countState(CALL_INCOMING, NULL) + countState(CALL_WAITING, NULL);
    int32_t ok;
    /* Without a ready SIM, or when active calls are the only ones, a single command ends the lot;
       the cases below need the call states. */
    if (gsm_GetPinState() != SIM_READY || (active > 0 && others == 0)) {
        ok = send(gsm_AtCmd(22), 32000, 0, acceptRejectService, NULL);
    } else if (active > 1 && held == 0) {
        ok = releaseState(CALL_ACTIVE, acceptRejectService) == 0;
    } else if (held > 0 && dialling == 1) {
        ok = releaseOne(dIndex, acceptRejectService);
        /* With a held call present the outgoing one is released by its number, then AT+CHLD=1
           brings the held call back. This second command has no callback; the request is finished
           by the first. */
        send(kCHLD1, 32000, 0, NULL, NULL);
    } else if (held > 0 && alerting == 1) {
        ok = releaseOne(aIndex, acceptRejectService);
        send(kCHLD1, 32000, 0, NULL, NULL);
    } else if (active == 1 && held == 1) {
        GSM_WRN(GSM_LOG_LEV1, "%s: Workarr. for Defect 14540 ", tag);
        ok = send(kCHLD1, 32000, 0, acceptRejectService, NULL);
    } else {
        ok = send(gsm_AtCmd(13), 32000, 0, acceptRejectService, NULL);
    }
    /* Nothing will report back, so the busy mark has to go, or each later accept and reject would
       be turned away. */
    if (ok <= 0) {
        cl.arCb = NULL;
        cl.arBusy = 0;
        return -1;
    }
    return 0;
}

/* Ends a management request: counter, text and callback are reset before the callback runs, so it
   can start the next request itself. */
static void manageDone(int error) {
    gsm_manage_cb_t cb = cl.cmCb;
    cl.cmCb = NULL;
    cl.cmCounter = 0;
    cl.cmCmd[0] = '\0';
    if (cb != NULL) {
        cb(error);
    }
}

static int32_t gsm_CloseCallManagmentService(io_data_t* io) {
    if (!gsm_IsFinal(io)) {
        return 2;
    }
    if (io->CurrentCmd->state == CMD_OK) {
        manageDone(io->cme);
        return 2;
    }
    int was = cl.cmCounter;
    cl.cmCounter--;
    /* Joining calls can fail with error 100 at first, so AT+CHLD=3 gets one more try behind a
       placeholder command. The counter goes from 2 to 1 on the first failure; the second one finds
       1 and is reported. Other commands and errors are reported at once. */
    if (strstr(cl.cmCmd, "AT+CHLD=3") != NULL && io->cme == 100 && was == 2) {
        GSM_WRN(GSM_LOG_LEV1, "%s: postpone action!", "gsm_CloseCallManagmentService");
        send(kEMPTY, 5000, 0, NULL, NULL);
        if (send(cl.cmCmd, 31000, 0, gsm_CloseCallManagmentService, NULL) > 0) {
            return 2;
        }
    }
    manageDone(io->cme);
    return 2;
}

/* Fits the two argument accept callback to the one argument callback of gsm_CallManage, for a
   request that was passed on to gsm_RejectCall. */
static void rejectAdapter(int error, int zero) {
    (void)zero;
    gsm_manage_cb_t cb = cl.cmRejectCb;
    cl.cmRejectCb = NULL;
    if (cb != NULL) {
        cb(error);
    }
}

/* Carries out a call management action: type selects the AT+CHLD form, and index, 0 for none,
   picks a call for types 1 and 2. Returns 0 when cb will follow, 1 when the module is closed or
   busy, and -1 for values out of range or a failed queueing. */
int gsm_CallManage(int type, int index, gsm_manage_cb_t cb) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_CallManage";
    if (!cl.open) {
        return 1;
    }
    if (cl.cmCounter != 0) {
        GSM_WRN(GSM_LOG_LEV1, "%s: in progress -tray again later", tag);
        return 1;
    }
    if (type < 0 || type > 6 || index < 0 || index > GSM_CALLS_MAX) {
        return -1;
    }
    int dIndex = 0, aIndex = 0;
    switch (type) {
        case 0: {
            int held = countState(CALL_HELD, NULL);
            int alerting = countState(CALL_ALERTING, &aIndex);
            int dialling = countState(CALL_DIALING, &dIndex);
            /* An alerting call is preferred to a dialling one; 0 means there is no single outgoing
               call to release. */
            int outgoing = alerting == 1 ? aIndex : dialling == 1 ? dIndex : 0;
            if (held > 0 && outgoing != 0 && cl.reported.entries[outgoing].direction == 0) {
                GSM_WRN(GSM_LOG_LEV1, "%s: workarround -> release outgoing/alerting call ", tag);
                cl.cmCb = cb;
                cl.cmCounter = 2;
                gsm_CopyBounded(cl.cmCmd, sizeof(cl.cmCmd), kRelease[outgoing]);
                if (releaseOne(outgoing, gsm_CloseCallManagmentService) <= 0) {
                    cl.cmCb = NULL;
                    cl.cmCounter = 0;
                    return -1;
                }
                send(kCHLD1, 31000, 0, NULL, NULL);
                return 0;
            }
            snprintf(cl.cmCmd, sizeof(cl.cmCmd), "AT+CHLD=0\r\n");
            break;
        }
        case 1:
            /* With one reported call the choice of command is left to gsm_RejectCall, and its
               callback goes through rejectAdapter. If that request is not accepted, the plain
               AT+CHLD=1 form below is tried. */
            if (cl.reported.count == 1) {
                cl.cmRejectCb = cb;
                if (gsm_RejectCall(rejectAdapter) == 0) {
                    return 0;
                }
                cl.cmRejectCb = NULL;
            }
            if (index == 0) {
                snprintf(cl.cmCmd, sizeof(cl.cmCmd), "AT+CHLD=1\r\n");
            } else {
                /* The index becomes a second digit: 3 gives AT+CHLD=13. One digit is enough
                   because index was checked against GSM_CALLS_MAX. */
                char digit[2] = {(char)('0' + index), '\0'};
                snprintf(cl.cmCmd, sizeof(cl.cmCmd), "AT+CHLD=%c%s\r\n", '1', digit);
            }
            break;
        case 2:
            if (index == 0) {
                snprintf(cl.cmCmd, sizeof(cl.cmCmd), "AT+CHLD=2\r\n");
            } else {
                snprintf(cl.cmCmd, sizeof(cl.cmCmd), gsm_AtCmd(20), '2', (char)('0' + index));
            }
            break;
        case 3:
            snprintf(cl.cmCmd, sizeof(cl.cmCmd), "AT+CHLD=2\r\n");
            break;
        case 4:
            snprintf(cl.cmCmd, sizeof(cl.cmCmd), "AT+CHLD=1\r\n");
            break;
        case 5:
            snprintf(cl.cmCmd, sizeof(cl.cmCmd), "AT+CHLD=3\r\n");
            break;
        default:
            snprintf(cl.cmCmd, sizeof(cl.cmCmd), "AT+CHLD=4\r\n");
            break;
    }
    cl.cmCb = cb;
    /* Two attempts, used up in gsm_CloseCallManagmentService. */
    cl.cmCounter = 2;
    if (send(cl.cmCmd, 31000, 0, gsm_CloseCallManagmentService, NULL) <= 0) {
        GSM_WRN(GSM_LOG_LEV1, "%s: command rejected !", tag);
        cl.cmCb = NULL;
        cl.cmCounter = 0;
        cl.cmCmd[0] = '\0';
        return -1;
    }
    return 0;
}

/* ---- unsolicited results ---- */

static void gsm_ListRelease(void);
static void gsm_CindPoll(void);

/* One second after NO CARRIER, asks the module for the cause of the end. This is left out when
   calls remain in the list or the network is lost. */
static void gsm_NoCarrierFollowUp(void) {
    int net = gsm_GetNetStat();
    if (cl.open && (net == 1 || net == 5) && cl.current.count == 0) {
        send(kCEER, 7000, 1, gsm_CEERService, NULL);
    }
}

static void deliverReason(int32_t reason) {
    cl.endReason = reason;
    gsm_CallCallBack(CB_CALLEND, &cl.endReason);
}

/* Tells which command is pending on the interface; with none pending the answer is 0. */
static int currentContains(const io_data_t* io, const char* text) {
    return io->CurrentCmd != NULL && strstr(io->CurrentCmd->cmd, text) != NULL;
}

static int32_t ringHandler(io_data_t* io) {
    if (!cl.open || io != cl.io) {
        return 2;
    }
    /* Only the first RING of a call matters, as the poll started here follows the call from then
       on. */
    if (cl.current.count == 0) {
        gsm_SendAtCommandIfNotQueued(cl.io, kCLCC, 3000, 0, gsm_CLCCService, NULL);
        startPoll();
    }
    return 2;
}

/* Ends a pending answer or dial that NO CARRIER has settled, and returns 0 in that case instead of
   2. The end reason is reported either way, and the query for the cause follows a second later,
   restarted if several lines arrive. */
static int32_t noCarrierHandler(io_data_t* io) {
    static const char tag[] = "gsm_NoCarrierService";
    if (!cl.open || io != cl.io) {
        return 2;
    }
    int32_t result = 2;
    eng_StopTimer(gsm_NoCarrierFollowUp);
    eng_StartSingleTimer(1000, gsm_NoCarrierFollowUp);
    if (currentContains(io, "ATA")) {
        GSM_WRN(GSM_LOG_LEV1, "%s closing ATCmd !", tag);
        eng_CloseTransaction(io, -1);
        cl.arCb = NULL;
        cl.arBusy = 0;
        /* The placeholder is checked too, since gsm_CallTimeout can have put it in place of a
           dial. If that dial was reported already, dialDone finds no callback and does nothing. */
        result = 0;
    } else if (currentContains(io, "ATD") || currentContains(io, "EMPTY")) {
        GSM_WRN(GSM_LOG_LEV1, "%s closing ATCmd !", tag);
        eng_CloseTransaction(io, -1);
        eng_StopTimer(gsm_CallTimeout);
        dialDone(-1);
        result = 0;
    }
    deliverReason(CALLEND_NO_CARRIER);
    return result;
}

static int32_t noDialtoneHandler(io_data_t* io) {
    if (!cl.open || io != cl.io) {
        return 2;
    }
    int32_t result = 2;
    if (currentContains(io, "ATD")) {
        GSM_WRN(GSM_LOG_LEV1, "%s closing ATCmd !", "gsm_NoDialToneService");
        eng_CloseTransaction(io, -1);
        result = 0;
    }
    deliverReason(CALLEND_NO_DIALTONE);
    return result;
}

static int32_t cindService(io_data_t* io) {
    if (!cl.open || io->CurrentCmd->state != CMD_LINE) {
        return 2;
    }
    int32_t audioInd;
    /* Takes the fourth value and skips the first three: +CIND: 5,99,1,0,0 gives 0. That value
       falling to 0 ends the lock of the call list before its time limit. */
    if (gsm_sscanf(io->buffer, "+CIND: %*d,%*d,%*d,%d,", &audioInd) == 1) {
        GSM_DBG(GSM_LOG_LEV3, "%s: audio: %d", "gsm_CindService", (int)audioInd);
        if (audioInd == 0 && cl.current.locked) {
            eng_StopTimer(gsm_CindPoll);
            eng_StopTimer(gsm_ListRelease);
            cl.current.locked = 0;
            GSM_DBG(GSM_LOG_LEV2, "%s curr CallList released", "gsm_CindService");
        }
    }
    return 2;
}

static void gsm_CindPoll(void) {
    if (cl.open) {
        gsm_SendAtCommandIfNotQueued(cl.io, kCIND, 10000, 0, cindService, NULL);
    }
}

/* Upper limit of the lock: ten seconds after the call end the list is released even if the
   indicator never fell to 0. */
static void gsm_ListRelease(void) {
    eng_StopTimer(gsm_CindPoll);
    cl.current.locked = 0;
    GSM_DBG(GSM_LOG_LEV2, "%s curr CallList released", "gsm_ListRelease");
}

/* Freezes the list when the only call ends with BUSY or NO ANSWER, so polls can't change it for a
   while. gsm_CindPoll asks each second whether the audio indicator has gone, and gsm_ListRelease
   ends the lock after ten seconds; whichever comes first stops the other. With several calls
   nothing is locked. */
static void lockOnEnd(int32_t reason) {
    if (cl.current.count == 1) {
        cl.current.locked = 1;
        GSM_DBG(GSM_LOG_LEV2, "%s curr CallList locked", "gsm_CallEndService");
        eng_StopTimer(gsm_CindPoll);
        eng_StopTimer(gsm_ListRelease);
        eng_StartPeriodicTimer(1000, gsm_CindPoll);
        eng_StartSingleTimer(10000, gsm_ListRelease);
    }
    deliverReason(reason);
}

static int32_t busyHandler(io_data_t* io) {
    if (cl.open && io == cl.io) {
        lockOnEnd(CALLEND_BUSY);
    }
    return 2;
}

static int32_t noAnswerHandler(io_data_t* io) {
    if (cl.open && io == cl.io) {
        lockOnEnd(CALLEND_NO_ANSWER);
    }
    return 2;
}

static int32_t gsm_CUSDService(io_data_t* io) {
    static const char tag[] = "gsm_CUSDService";
    if (!cl.open) {
        return 2;
    }
    /* An unfinished text gives 1 and an unreadable one 2; neither reaches the listeners. */
    int r = gsm_DecodeUssd(io->buffer, &cl.ussd);
    if (r == 0) {
        return 1;
    }
    if (r < 0) {
        return 2;
    }
    /* A message that expects an answer is closed here: after half a second, during which this
       handler blocks, AT+CUSD=2 is written past the queue. Listeners see status 4 and never 1. */
    if (cl.ussd.status == 1) {
        GSM_WRN(GSM_LOG_LEV1, "%s user action required -> break automatically", tag);
        os_sleep(500);
        cl.io->port->write(cl.io->port->handle, kCUSD2, (int)strlen(kCUSD2));
        cl.ussd.status = 4;
    }
    GSM_INF(GSM_LOG_LEV1, "ussd: %s", cl.ussd.text);
    gsm_CallCallBack(CB_USSD, &cl.ussd);
    return 2;
}

/* Unsolicited lines and their handlers. Each header is six characters long, which is why RING and
   BUSY include the line end and the others are cut short. The same table serves for registering
   and unregistering, so a new entry is covered by both. */
static const struct {
    const char* header;
    prs_handler_t handler;
} kHeads[] = {
    {"RING\r\n", ringHandler}, {"NO CAR", noCarrierHandler}, {"NO DIA", noDialtoneHandler},
    {"BUSY\r\n", busyHandler}, {"NO ANS", noAnswerHandler},  {"+CUSD:", gsm_CUSDService},
};

/* ---- call waiting and forwarding ---- */

static int notRegistered(const char* tag) {
    int net = gsm_GetNetStat();
    if (net != 1 && net != 5) {
        GSM_WRN(GSM_LOG_LEV1, "%s : network  not registered", tag);
        return 1;
    }
    return 0;
}

static int32_t cwSetService(io_data_t* io) {
    if (gsm_IsFinal(io)) {
        gsm_cw_set_cb_t cb = cl.cwSetCb;
        cl.cwSetCb = NULL;
        if (cb != NULL) {
            cb(io->cme);
        }
    }
    return 2;
}

static int32_t cwGetService(io_data_t* io) {
    uint32_t st = io->CurrentCmd->state;
    /* Starts from "off", so a reply without a class 1 line is reported as 0. */
    if (st == CMD_SENT) {
        cl.cwStatus = 0;
    } else if (st == CMD_LINE) {
        int32_t status, cls;
        /* Only the line for class 1, voice, counts: "+CCWA: 1,1" sets the status to 1, while
           "+CCWA: 1,4" is ignored. */
        if (gsm_sscanf(io->buffer, "+CCWA: %d,%d", &status, &cls) == 2 && cls == 1) {
            cl.cwStatus = status;
        }
    } else if (gsm_IsFinal(io)) {
        gsm_cw_get_cb_t cb = cl.cwGetCb;
        cl.cwGetCb = NULL;
        if (cb != NULL) {
            cb(cl.cwStatus, io->cme);
        }
    }
    return 2;
}

/* Switches call waiting for voice; a value of enable other than 1 turns it off. Returns 0 if
   queued, 1 if closed, 5 if not registered and -1 if queueing failed. */
int gsm_SetCallWaiting(int enable, gsm_cw_set_cb_t cb) {
    OSW_LIB_LOCK();
    if (!cl.open) {
        return 1;
    }
    if (notRegistered("gsm_SetCallWaiting")) {
        return 5;
    }
    cl.cwSetCb = cb;
    return send(enable == 1 ? kCCWA1 : kCCWA0, 180000, 1, cwSetService, NULL) > 0 ? 0 : -1;
}

int gsm_GetCallWaiting(gsm_cw_get_cb_t cb) {
    OSW_LIB_LOCK();
    if (!cl.open) {
        return 1;
    }
    if (notRegistered("gsm_GetCallWaiting")) {
        return 5;
    }
    cl.cwGetCb = cb;
    return send(kCCWAQ, 180000, 1, cwGetService, NULL) > 0 ? 0 : -1;
}

/* Removes the characters of set from s in place, leaving the first from characters alone; from
   must not exceed the length of s. */
static void removeChars(char* s, const char* set, size_t from) {
    size_t w = from;
    for (size_t r = from; s[r] != '\0'; ++r) {
        if (strchr(set, s[r]) == NULL) {
            s[w++] = s[r];
        }
    }
    s[w] = '\0';
}

/* Collects the reply of a forwarding command and reports it at the end. Lines of other classes are
   stored only until the class 1 line arrives, which then stays. The number handed to the callback
   points into cl and holds only until the next forwarding command is sent. */
static int32_t gsm_CFService(io_data_t* io) {
    static const char tag[] = "gsm_CFService";
    uint32_t st = io->CurrentCmd->state;
    if (st == CMD_SENT) {
        cl.cfStatus = 0;
        cl.cfTaken = 0;
        cl.cfNumber[0] = '\0';
        return 2;
    }
    if (st == CMD_LINE) {
        if (cl.cfTaken) {
            return 2;
        }
        char line[GSM_LINE_SIZE + 1];
        gsm_CopyBounded(line, sizeof(line), io->buffer);
        line[strcspn(line, "\r\n")] = '\0';
        gsm_ReplaceCharacters(line, '"', ' ');
        int32_t status = 0, cls = 0;
        char number[GSM_LINE_SIZE + 1] = "";
        if (gsm_sscanf(line, "+CCFC: %d,%d,%512s,%*d", &status, &cls, number) >= 2) {
            cl.cfStatus = status;
            /* A number without quotes isn't ended by a blank, so the scan may have run on over the
               following values; cutting at the comma repairs that. */
            number[strcspn(number, ",")] = '\0';
            gsm_CopyBounded(cl.cfNumber, sizeof(cl.cfNumber), number);
            if (cls == 1) {
                cl.cfTaken = 1;
                GSM_DBG(GSM_LOG_LEV2, "%s: got numb %s", tag, cl.cfNumber);
                /* Doubled filler signs mark a forwarding that isn't in force: the status becomes 0
                   and the signs are taken out. For "++49" the removal starts at position 1, so the
                   leading plus survives and "+49" remains. */
                if (strstr(cl.cfNumber, "pp") != NULL || strstr(cl.cfNumber, "<<") != NULL) {
                    cl.cfStatus = 0;
                    removeChars(cl.cfNumber, "p<", 0);
                } else if (strstr(cl.cfNumber, "++") != NULL) {
                    cl.cfStatus = 0;
                    removeChars(cl.cfNumber, "+", 1);
                }
                if (strcmp(cl.cfNumber, "0000000000000000000000000000000000000000") == 0) {
                    GSM_WRN(GSM_LOG_LEV2, "%s: wrong number - clearing", tag);
                    cl.cfNumber[0] = '\0';
                }
            }
        }
        return 2;
    }
    if (gsm_IsFinal(io)) {
        gsm_cf_cb_t cb = cl.cfCb;
        cl.cfCb = NULL;
        cl.cfBusy = 0;
        if (cb != NULL) {
            cb(cl.cfStatus, cl.cfNumber, io->cme);
        }
    }
    return 2;
}

/* Queues a forwarding command. Modes 1 and 3 carry a number and use the long form, the others send
   just reason and mode. Only one command runs at a time, as cfCmd and the result fields are
   shared. Returns 0 if cb will follow, 1 if closed, 5 if not registered, otherwise -1. */
int gsm_CallForwardingControl(int mode, int reason, const char* number, int delay, gsm_cf_cb_t cb) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_CallForwardingControl";
    if (!cl.open) {
        return 1;
    }
    if (notRegistered(tag)) {
        return 5;
    }
    if (cl.cfBusy) {
        GSM_WRN(GSM_LOG_LEV1, "%s operation in progress", tag);
        return -1;
    }
    if (mode < 0 || mode > 4 || reason < 0 || reason > 5) {
        return -1;
    }
    if (mode == 1 || mode == 3) {
        OSW_ASSERT(number);
        if (!gsm_IsValidDialString(number, GSM_DIAL_MAX)) {
            return -1;
        }
        /* The delay is checked for reason 2 alone and must be a multiple of 5 from 5 to 30: 15
           passes, 12 is refused. */
        if (reason == 2 && (delay < 5 || delay > 30 || delay % 5 != 0)) {
            GSM_WRN(GSM_LOG_LEV1,
                    "%s wrong delay,param can take only one of following values: [5,10,15,20,15,30] !", tag);
            return -1;
        }
        if (strlen(number) > 20) {
            GSM_WRN(GSM_LOG_LEV1, "%s not supported numbers longer than 20 digits !", tag);
        }
        /* The address type follows the number: 145 with a leading plus, the international form,
           and 129 without. */
        snprintf(cl.cfCmd, sizeof(cl.cfCmd), gsm_AtCmd(23), reason, mode, number,
                 number[0] == '+' ? 145 : 129, delay);
    } else {
        snprintf(cl.cfCmd, sizeof(cl.cfCmd), "AT+CCFC=%d,%d\r\n", reason, mode);
    }
    cl.cfCb = cb;
    cl.cfBusy = 1;
    if (send(cl.cfCmd, 180000, 1, gsm_CFService, NULL) <= 0) {
        cl.cfCb = NULL;
        cl.cfBusy = 0;
        return -1;
    }
    return 0;
}

/* ---- getters ---- */

int gsm_GetNumberCalls(void) {
    OSW_LIB_LOCK();
    return cl.open ? cl.reported.count : 0;
}

int gsm_GetFirstCallState(void) {
    OSW_LIB_LOCK();
    return cl.open && cl.reported.count != 0 ? cl.reported.entries[1].state : CALL_FREE;
}

/* Returns a static buffer that the next call overwrites, so a caller that keeps the number must
   copy it. It is empty, never NULL, without a call. */
const char* gsm_GetFirstCallNumber(void) {
    OSW_LIB_LOCK();
    if (cl.open && cl.reported.count != 0) {
        gsm_CopyBounded(s_firstNumber, sizeof(s_firstNumber), cl.reported.entries[1].number);
    } else {
        s_firstNumber[0] = '\0';
    }
    return s_firstNumber;
}

/* ---- start and close ---- */

static void gsm_CallsStartup(void) {
    switch (cl.step) {
        case 0:
            if (gsm_GetPinState() == SIM_READY) {
                send(kCUSD1, 180000, 1, NULL, NULL);
                cl.step = 1;
            }
            break;
        case 1:
            if (gsm_SIMisReady()) {
                cl.step = 2;
            }
            break;
        case 2:
        case 3:
            break;
        default:
            OSW_ASSERT(cl.step <= 3);
            break;
    }
}

/* Prepares the module for one interface and returns its state, or NULL if the interface doesn't
   exist; open then stays 0 and the requests refuse. The whole record is wiped without releasing
   what it held, so an open module must be closed before. */
void* gsm_InitCalls(const char* intrface_name, int subfeatures) {
    OSW_ASSERT(intrface_name);
    GSM_INF(GSM_LOG_LEV1, "%s:Subfeat: %d", "gsm_InitCalls", subfeatures);
    memset(&cl, 0, sizeof(cl));
    clearList(&cl.current);
    clearList(&cl.reported);
    cl.subfeatures = subfeatures;
    cl.io = eng_GetModuleInterface("gsm_InitCalls", intrface_name);
    if (cl.io == NULL) {
        return NULL;
    }
    OSW_ASSERT(NULL != (cl.mutex = osMutexCreate(1)));
    /* Set before the service and the handlers are registered, because the handlers ignore their
       lines while it is 0. */
    cl.open = 1;
    eng_t* eng = eng_GetEngineInstance();
    eng_AddService(eng, gsm_CallsStartup);
    osMutexLock(cl.mutex);
    for (size_t i = 0; i < sizeof(kHeads) / sizeof(kHeads[0]); ++i) {
        gsm_RegisterHeader(eng->parser, kHeads[i].header, kHeads[i].handler);
    }
    osMutexUnLock(cl.mutex);
    return &cl;
}

/* Tells the engine which queued commands belong to this module's requests, recognised by their
   service function. The polls stay in the queue: their texts are constants, and their services
   return at once when the module is closed. */
static eng_owner_t ownCommand(const eng_cmd_t* cmd, void* arg) {
    (void)arg;
    static const eng_cb_t kOwn[] = {gsm_CDialService, acceptRejectService, gsm_CloseCallManagmentService,
                                    cwSetService,     cwGetService,        gsm_CFService,
                                    dtmfService};
    for (size_t i = 0; i < sizeof(kOwn) / sizeof(kOwn[0]); ++i) {
        if (cmd->cb == kOwn[i]) {
            /* Their texts live in the module's state or in a request. */
            return ENG_DROP;
        }
    }
    return ENG_KEEP;
}

/* A DTMF request has its callback in its own record, so it is reported and freed here. The other
   requests keep theirs in cl and are ended by releaseRequests. */
static void releaseCommand(const eng_cmd_t* cmd, void* arg) {
    (void)arg;
    if (cmd->cb == dtmfService && cmd->usrp != NULL) {
        dtmf_rec_t* r = (dtmf_rec_t*)cmd->usrp;
        if (r->cb != NULL) {
            r->cb(r->user, GSM_RESULT_CLOSED);
        }
        free(r);
    }
}

/* Requests still under way end here with an error, and their commands go with the module (a dial
 * still queued is not made). */
static void releaseRequests(void) {
    /* The commands leave the queue before the callbacks are called, so no late answer can end a
       request a second time. It needs cl.io, which gsm_CloseCalls clears only afterwards. */
    eng_ReleaseCommands(cl.io, ownCommand, releaseCommand, NULL);
    eng_StopTimer(gsm_CallTimeout);
    dialDone(GSM_RESULT_CLOSED);
    gsm_accept_cb_t accept = cl.arCb;
    cl.arCb = NULL;
    cl.arBusy = 0;
    /* For a reject started by gsm_CallManage this is rejectAdapter, which passes the error on to
       the management callback. */
    if (accept != NULL) {
        accept(GSM_RESULT_CLOSED, 0);
    }
    manageDone(GSM_RESULT_CLOSED);
    /* The three callbacks are copied and cleared together before the first is called, so none of
       them finds another still stored. */
    gsm_cw_set_cb_t cwSet = cl.cwSetCb;
    gsm_cw_get_cb_t cwGet = cl.cwGetCb;
    gsm_cf_cb_t cf = cl.cfCb;
    cl.cwSetCb = NULL;
    cl.cwGetCb = NULL;
    cl.cfCb = NULL;
    cl.cfBusy = 0;
    if (cwSet != NULL) {
        cwSet(GSM_RESULT_CLOSED);
    }
    if (cwGet != NULL) {
        cwGet(0, GSM_RESULT_CLOSED);
    }
    if (cf != NULL) {
        cf(0, "", GSM_RESULT_CLOSED);
    }
}

/* Shuts the module down; closing it twice does nothing. Requests end first, while the interface is
   still there, then the service, the handlers and the timers go, so that nothing runs into the
   cleared state afterwards. */
int gsm_CloseCalls(void) {
    if (!cl.open) {
        return 0;
    }
    releaseRequests();
    eng_t* eng = eng_GetEngineInstance();
    eng_RemoveService(eng, gsm_CallsStartup);
    for (size_t i = 0; i < sizeof(kHeads) / sizeof(kHeads[0]); ++i) {
        gsm_UnregisterHeader(eng->parser, kHeads[i].header, kHeads[i].handler);
    }
    eng_StopTimer(gsm_CallTimeout);
    eng_StopTimer(gsm_ListRelease);
    eng_StopTimer(gsm_CallPoll);
    eng_StopTimer(gsm_CallListTimeout);
    eng_StopTimer(gsm_CindPoll);
    eng_StopTimer(gsm_NoCarrierFollowUp);
    /* Listeners get a last report with no calls if the list published before was different. This
       also switches off the audio of a test call, and it happens before open is cleared, so the
       getters still answer during the callback. */
    cl.current.locked = 0;
    cl.current.count = 0;
    deliverIfChanged();
    cl.open = 0;
    osMutexDestroy(cl.mutex);
    cl.mutex = NULL;
    cl.io = NULL;
    return 0;
}
