/*
 * Drives a modem phonebook over AT commands: probing until it answers, then loading, writing and
 * deleting entries. Work moves through callbacks, where the answer to one command sends the next.
 * A load selects the storage, reads the field limits and the fill level, reports to the client,
 * and then waits for pb_Next to fetch blocks. The context carries the state between steps,
 * including the client's record and command texts, so pb_Release must run before it goes. pb_Start
 * comes first, and pb_Service must be called repeatedly to reach readiness.
 */
#include "nad/gsmlib/gsm/gsm_pbcore.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_fields.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"

/* The index is the storage number: pb_Load picks the name by it, isCallList tests 3 to 5 (RC, MC,
   DC), and the write path relies on 0 and 6 being SM and FD. Reordering the list breaks these
   numbers. */
static const char* const kStorage[] = {"SM", "ME", "LD", "RC", "MC", "DC", "FD"};

#define PHASE(io) ((io)->CurrentCmd->state)
/* Valid for commands issued through send(), which passes pb as the user pointer. */
#define CTX(io) ((gsm_pb_t*)(io)->CurrentCmd->usrp)

static int32_t onCpbr(io_data_t* io);

static int32_t send(gsm_pb_t* pb, const char* cmd, uint32_t ms, uint32_t queue, eng_cb_t cb) {
    return gsm_SendAtCommand(pb->iopb, cmd, ms, queue, cb, pb);
}

/* The client gets the live record, not a copy, and a pb_Next from inside the callback changes
   last, next, pending and flags. Code that runs after a report must read the record afresh. */
static void report(gsm_pb_t* pb) {
    if (pb->rec.report != NULL) {
        pb->rec.report(&pb->rec);
    }
}

/* ---- readiness ---- */

static int32_t onMaxLengths(io_data_t* io) {
    gsm_pb_t* pb = CTX(io);
    if (PHASE(io) == CMD_LINE) {
        int number = 0;
        int name = 0;
        /* For "+CPBW: (1-250),40,(129,145),18" the starred conversions skip the index and type
           ranges, leaving number 40 and name 18. */
        if (gsm_sscanf(io->buffer, "+CPBW: (%*d-%*d),%d,(%*d,%*d),%d", &number, &name) == 2) {
            /* Capped to match readEntry, which copies at most 48 characters of a number and 100 of
               a name. */
            pb->rec.maxNumber = (uint8_t)(number > 48 ? 48 : number);
            pb->rec.maxName = (uint8_t)(name > 100 ? 100 : name);
            GSM_INF(GSM_LOG_LEV3, "%s: siminfo; maxnamel:%d,maxnunmbl:%d ", pb->cfg->tag, name, number);
        }
    } else if (PHASE(io) == CMD_OK || PHASE(io) == CMD_ERROR) {
        /* An error counts as ready too, since the phonebook has already answered the probe; the
           limits then keep their former values. */
        pb->ready = 1;
    }
    return 2;
}

/* An index range starting at 1 or below shows the storage is up and triggers the query for the
   limits; filesReady keeps further matching lines from repeating it. Ending without such a line
   arms probeTimer, while a timeout probes again at once. */
static int32_t onProbe(io_data_t* io) {
    gsm_pb_t* pb = CTX(io);
    int first = 0;
    switch (PHASE(io)) {
        case CMD_LINE:
            if (gsm_sscanf(io->buffer, "+CPBW: (%d", &first) == 1 && first <= 1 && !pb->filesReady) {
                pb->filesReady = 1;
                GSM_INF(GSM_LOG_LEV3, "%s: PBSim Ready", pb->cfg->tag);
                send(pb, "AT+CPBW=?\r\n", 2000, 1, onMaxLengths);
            }
            break;
        case CMD_OK:
        case CMD_ERROR:
            if (!pb->ready && !pb->filesReady) {
                eng_StartSingleTimer(2000, pb->cfg->probeTimer);
            }
            break;
        case CMD_TIMEOUT:
            pb_Probe(pb);
            break;
        default:
            break;
    }
    return 2;
}

void pb_Probe(gsm_pb_t* pb) {
    if (!pb->ready) {
        send(pb, "AT+CPBW=?\r\n", 60000, 1, onProbe);
    }
}

void pb_Start(gsm_pb_t* pb, const pb_cfg_t* cfg, io_data_t* io) {
    /* Wipes the whole context, so it must not run while commands of this pb are still with the
       engine. */
    memset(pb, 0, sizeof(*pb));
    pb->cfg = cfg;
    pb->iopb = io;
    pb->selected = PB_STG_NONE;
    pb->loading = PB_STG_NONE;
    pb->nameMode = cfg->local ? 3 : 0;
    pb->rec.block = 1;
}

void pb_Service(gsm_pb_t* pb) {
    switch (pb->state) {
        case 0:
            if (gsm_IsModemFinalconfigured()) {
                send(pb, "ATE0\r\n", 3000, 0, NULL);
                /* The callbacks compare io->cme with numbers such as 14 and 22, which needs the
                   numeric error form that CMEE=1 turns on. */
                send(pb, "AT+CMEE=1\r\n", 5000, 0, NULL);
                send(pb, "AT\r\n", 1000, 0, NULL);
                pb_Probe(pb);
                pb->state = 1;
            }
            break;
        case 1:
            if (pb->ready) {
                /* Moving the state on first makes the local announcement below happen once,
                   however often pb_Service is called. */
                pb->state = 2;
                if (pb->cfg->local) {
                    gsm_CallCallBack(36, &pb->ready);
                    GSM_INF(GSM_LOG_LEV3, "%s: Loc. CllList ready", pb->cfg->tag);
                }
            }
            break;
        case 2:
        case 3:
            break;
        default:
            OSW_ASSERT(pb->state <= 3);
    }
}

/* ---- loading ---- */

static int32_t onCpbsQuery(io_data_t* io) {
    gsm_pb_t* pb = CTX(io);
    pb_storage_t* r = &pb->rec;
    switch (PHASE(io)) {
        case CMD_LINE: {
            char f[3][GSM_FIELD_SIZE];
            /* A line such as +CPBS: "SM",12,250 gives used 12 and total 250, clamped to what 16
               bits hold. The counters of an earlier load are reset with it, and so is the block
               size: pb_SetBlock has to follow this step. */
            if (strncmp(io->buffer, "+CPBS:", 6) == 0 && gsm_SplitFields(io->buffer + 6, f, NULL, 3) == 3) {
                int used = gsm_FieldNumber(f[1]);
                int total = gsm_FieldNumber(f[2]);
                r->used = (uint16_t)(used > 0 ? (used > 0xFFFF ? 0xFFFF : used) : 0);
                r->total = (uint16_t)(total > 0 ? (total > 0xFFFF ? 0xFFFF : total) : 0);
                r->delivered = 0;
                r->next = 0;
                r->last = 0;
                r->pending = 0;
                r->more = 0;
                r->block = 1;
                r->flags = PB_INFO;
                GSM_INF(GSM_LOG_LEV3, "%s: siminfo; used:%d,total:%d ok", pb->cfg->tag, r->used, r->total);
            }
            break;
        }
        case CMD_OK:
            /* With the counters just reset this holds for an empty storage, so the client gets
               PB_INFO and PB_END in one report. */
            if (r->delivered >= r->used || r->next >= r->total) {
                r->flags |= PB_END;
            }
            report(pb);
            break;
        case CMD_ERROR:
        case CMD_TIMEOUT:
            r->flags |= PB_ERROR;
            report(pb);
            break;
        default:
            break;
    }
    return 2;
}

static int32_t onLoadLengths(io_data_t* io) {
    gsm_pb_t* pb = CTX(io);
    /* Called for its side effect: the limits are read again for the storage just selected. */
    onMaxLengths(io);
    if (PHASE(io) == CMD_OK) {
        send(pb, "AT+CPBS?\r\n", 2000, 1, onCpbsQuery);
    } else if (PHASE(io) == CMD_ERROR || PHASE(io) == CMD_TIMEOUT) {
        pb->rec.flags = PB_ERROR;
        report(pb);
    }
    return 2;
}

static int32_t onSelectFd(io_data_t* io) {
    if (PHASE(io) == CMD_OK) {
        /* Keeps selected in step with the modem during the retries of onCpbs, because prepareWrite
           decides by it whether a select is needed. */
        CTX(io)->selected = 6;
    }
    return 2;
}

static int32_t onCpbs(io_data_t* io) {
    gsm_pb_t* pb = CTX(io);
    switch (PHASE(io)) {
        case CMD_OK:
            GSM_INF(GSM_LOG_LEV3, pb->cfg->local ? "%s: pbl ready" : "%s: PB ready", pb->cfg->tag);
            pb->selected = pb->loading;
            send(pb, "AT+CPBW=?\r\n", 2000, 1, onLoadLengths);
            break;
        case CMD_ERROR:
        case CMD_TIMEOUT:
            /* Error 14 is taken as temporary: the modem is switched to FD and the wanted select is
               sent again with this same callback. With retries starting at 3 a load makes up to
               four attempts before PB_ERROR. A timeout is not retried. */
            if (PHASE(io) == CMD_ERROR && io->cme == 14 && pb->retries > 0) {
                pb->retries--;
                GSM_WRN(GSM_LOG_LEV3, pb->cfg->local ? "%s: pbl not ready yet !" : "%s: PB not ready yet !",
                        pb->cfg->tag);
                send(pb, "AT+EMPTY\r\n", 5000, 0, NULL);
                send(pb, "AT+CPBS=\"FD\"\r\n", 10000, 0, onSelectFd);
                send(pb, pb->cpbs, 10000, 0, onCpbs);
            } else {
                pb->rec.flags = PB_ERROR;
                report(pb);
            }
            break;
        default:
            break;
    }
    return 2;
}

static int32_t onCscs(io_data_t* io) {
    if (PHASE(io) == CMD_OK && CTX(io)->cfg->local) {
        CTX(io)->nameMode = 1;
    }
    return 2;
}

/* Returns 0 when the select was accepted for sending, 1 when not ready, 3 for a storage it does
   not serve (ME included) and -1 when sending fails. The report parameter hides the static
   function of that name inside this body. */
int pb_Load(gsm_pb_t* pb, int storage, pb_report_fn report) {
    if (storage < 0 || storage > 6 || storage == 1) {
        return 3;
    }
    if (!pb->ready) {
        return 1;
    }
    GSM_INF(GSM_LOG_LEV3, "%s: stg:%d", pb->cfg->tag, storage);
    send(pb, pb->cfg->cscs, 2000, pb->cfg->cscsQueue, onCscs);
    snprintf(pb->cpbs, sizeof(pb->cpbs), "AT+CPBS=\"%s\"\r\n", kStorage[storage]);
    pb->retries = 3;
    pb->loading = storage;
    pb->rec.report = report;
    return send(pb, pb->cpbs, pb->cfg->cpbsMs, 0, onCpbs) > 0 ? 0 : -1;
}

/* Requests the next block of locations. It refuses while a request waits to be sent, and when
   delivered differs from last without more set: then entries are still arriving, or locations were
   empty and onCpbr carries on itself. With block 10 and total 25 the ranges are 1 to 10, 11 to 20
   and 21 to 25. */
int pb_Next(gsm_pb_t* pb, pb_storage_t* r) {
    r->flags &= ~PB_ENTRY;
    if (r->delivered >= r->used || r->next >= r->total || r->pending ||
        (r->delivered != r->last && !r->more)) {
        return -1;
    }
    r->pending = 1;
    r->more = 0;
    uint16_t first = (uint16_t)(r->last + 1u);
    r->next = first;
    /* Added in 32 bits, since a 16-bit sum could wrap before it is compared with total. */
    uint32_t last = (uint32_t)r->last + r->block;
    r->last = (uint16_t)(last < r->total ? last : r->total);
    if (pb->cfg->local) {
        GSM_DBG(GSM_LOG_LEV3, "%s: cnt:%d used:%d start:%d stop:%d total:%d", pb->cfg->tag, r->delivered,
                r->used, first, r->last, r->total);
    }
    /* Two five-digit numbers make 21 characters plus the NUL, which fits the 24 bytes of cpbr. */
    snprintf(pb->cpbr, sizeof(pb->cpbr), "AT+CPBR=%d,%d\r\n", first, r->last);
    return send(pb, pb->cpbr, pb->cfg->cpbrMs, 1, onCpbr) > 0 ? 0 : -1;
}

static int isCallList(int storage) {
    return storage >= 3 && storage <= 5;
}

/* Fills the entry area from one "+CPBR:" line; 0 when the line is unusable. */
static int readEntry(gsm_pb_t* pb, const char* line) {
    pb_storage_t* r = &pb->rec;
    int quotes = 0;
    for (const char* p = line; *p != '\0'; ++p) {
        quotes += *p == '"';
    }
    char f[5][GSM_FIELD_SIZE];
    int n = strncmp(line, "+CPBR:", 6) == 0 ? gsm_SplitFields(line + 6, f, NULL, 5) : 0;
    /* A complete line such as +CPBR: 4,"+123",145,"Home" has four quotes and four fields. Three
       quotes suffice, so a lost closing quote is tolerated, but a single quoted field is not. */
    if (quotes < 3 || n < 4) {
        return 0;
    }
    /* Cleared after the checks, so a rejected line leaves the previous entry in place. */
    memset(r->rawName, 0, sizeof(r->rawName));
    memset(r->ucName, 0, sizeof(r->ucName));
    memset(r->name, 0, sizeof(r->name));
    memset(r->number, 0, sizeof(r->number));
    memset(r->date, 0, sizeof(r->date));
    r->loc = gsm_FieldNumber(f[0]);
    snprintf(r->number, sizeof(r->number), "%.48s", f[1]);
    r->type = gsm_FieldNumber(f[2]);
    /* Call lists take the date from the fifth field and leave the names empty, as cleared above. */
    if (isCallList(pb->selected)) {
        snprintf(r->date, sizeof(r->date), "%.33s", n > 4 ? f[4] : "");
        return 1;
    }
    snprintf(r->rawName, sizeof(r->rawName), "%s", f[3]);
    if (pb->cfg->local) {
        snprintf(r->name, sizeof(r->name), "%.100s", f[3]);
    } else {
        gsm_uc_conv_ucs2ToUnicode(r->ucName, 100, f[3]);
        gsm_Unicode2Asci(r->name, r->ucName);
    }
    return 1;
}

static int32_t onCpbr(io_data_t* io) {
    gsm_pb_t* pb = CTX(io);
    pb_storage_t* r = &pb->rec;
    switch (PHASE(io)) {
        case CMD_SENT:
            r->flags = 0;
            /* The request has left the queue, so the client may ask for the following block as
               soon as the last entry of this one is reported. */
            r->pending = 0;
            return 2;
        case CMD_LINE:
            if (!readEntry(pb, io->buffer)) {
                GSM_WRN(GSM_LOG_LEV3, "%s: invalid entry format ", pb->cfg->tag);
                return 10000;
            }
            GSM_DBG(GSM_LOG_LEV3, "%s: name:%s numb:%s type:%d loc:%d", pb->cfg->tag, r->name, r->number,
                    (int)r->type, (int)r->loc);
            r->delivered++;
            r->flags |= PB_ENTRY;
            report(pb);
            return (int32_t)pb->cfg->extendMs;
        case CMD_OK:
        case CMD_ERROR:
            /* Errors 22 and 1250 end a block like OK, so a range without entries does not stop the
               load. */
            if (PHASE(io) == CMD_OK || io->cme == 22 || io->cme == 1250) {
                if (r->delivered < r->used && r->next < r->total && r->last < r->total) {
                    /* Fewer entries than locations read means a gap, and the load goes on without
                       the client. With block 1, total 5 and entries at 1 and 4, location 2 leaves
                       delivered 1 below last 2, so 3 and 4 follow by themselves; then delivered
                       equals used and the load ends. A set pending means the client has already
                       asked. */
                    if (r->delivered < r->last && !r->pending) {
                        r->more = 1;
                        pb_Next(pb, r);
                    } else if (pb->cfg->local) {
                        r->flags = PB_CONTINUE;
                        report(pb);
                    }
                } else {
                    r->flags = pb->cfg->local ? PB_END : (r->flags | PB_END);
                    report(pb);
                }
                return 2;
            }
            r->flags |= PB_ERROR;
            report(pb);
            return 2;
        case CMD_TIMEOUT:
            r->flags |= PB_ERROR;
            report(pb);
            return 2;
        default:
            return 2;
    }
}

int pb_SetBlock(gsm_pb_t* pb, pb_storage_t* r, int block) {
    OSW_ASSERT(r);
    /* total is 0 until a load has read the fill level, so before that no size is accepted. */
    if (!pb->ready || block <= 0 || block > r->total) {
        return -1;
    }
    r->block = (uint16_t)block;
    return 0;
}

/* ---- writing ---- */

static int32_t onWrite(io_data_t* io) {
    gsm_pb_t* pb = CTX(io);
    uint32_t phase = PHASE(io);
    if ((phase == CMD_OK || phase == CMD_ERROR || phase == CMD_TIMEOUT) && pb->done != NULL) {
        /* Success passes -1 in place of a modem error code; the phase tells an error from a
           timeout. */
        pb->done(phase == CMD_OK ? -1 : io->cme, io->CurrentCmd->usrp, (int)phase);
    }
    return 2;
}

static int32_t onSelectForWrite(io_data_t* io) {
    gsm_pb_t* pb = CTX(io);
    if (PHASE(io) == CMD_OK) {
        /* Recorded after the OK, so a refused select is issued again by the next write. */
        pb->selected = pb->writeKind;
    } else if (PHASE(io) == CMD_ERROR && io->cme == 14 && pb->writeKind == 6 && pb->writeRetries > 0) {
        pb->writeRetries--;
        GSM_WRN(GSM_LOG_LEV3, "%s: PB not ready yet !", pb->cfg->tag);
        send(pb, "AT+EMPTY\r\n", 5000, 1, NULL);
        send(pb, "AT+CPBS=\"FD\"\r\n", 10000, 1, onSelectForWrite);
    }
    return 2;
}

static int prepareWrite(gsm_pb_t* pb, int kind) {
    if (kind >= 1 && kind <= 5) {
        return 3;
    }
    if (kind != 0 && kind != 6) {
        return -1;
    }
    if (!pb->ready) {
        return 1;
    }
    if (kind == 0) {
        int fdn = 0;
        if (gsm_GetFDNLock(&fdn) == 0 && fdn == 1) {
            return -1;
        }
    }
    pb->writeKind = kind;
    pb->writeRetries = 3;
    /* The caller issues its write straight after this returns, without waiting for the answer to
       the select. */
    if (pb->selected != kind) {
        send(pb, kind == 0 ? "AT+CPBS=\"SM\"\r\n" : "AT+CPBS=\"FD\"\r\n", 10000, 1, onSelectForWrite);
    }
    return 0;
}

static int hasUnsafe(const char* text) {
    /* The texts go into quoted AT parameters, where a quote would end the parameter and CR or LF
       the command. */
    return strpbrk(text, "\"\r\n;") != NULL;
}

int pb_Save(gsm_pb_t* pb, int kind, int index, const char* name, const char* number, pb_done_fn done) {
    OSW_ASSERT(name);
    OSW_ASSERT(number);
    size_t len = strlen(number);
    /* maxNumber is 0 until the limits have been read, so an early call for SM or FD ends here with
       -1 and not with the 1 of prepareWrite. */
    if (len == 0 || len > pb->rec.maxNumber || hasUnsafe(number) || hasUnsafe(name) || index < 0) {
        return kind >= 1 && kind <= 5 ? 3 : -1;
    }
    int r = prepareWrite(pb, kind);
    if (r != 0) {
        return r;
    }
    GSM_INF(GSM_LOG_LEV3, "%s: Entry:%s, numb%s", pb->cfg->tag, name, number);
    /* The leading plus stays in the number and also selects the type: "+123" goes out with 145,
       "123" with 129. */
    int type = number[0] == '+' ? 145 : 129;
    /* Index 0 leaves the location blank, which lets the modem choose a free one. */
    if (index > 0) {
        snprintf(pb->wcmd, sizeof(pb->wcmd), "AT+CPBW=%d,\"%s\",%d,\"%s\"\r\n", index, number, type, name);
    } else {
        snprintf(pb->wcmd, sizeof(pb->wcmd), "AT+CPBW=,\"%s\",%d,\"%s\"\r\n", number, type, name);
    }
    pb->done = done;
    return send(pb, pb->wcmd, 30000, 1, onWrite) > 0 ? 0 : -1;
}

int pb_Delete(gsm_pb_t* pb, int kind, int index, pb_done_fn done) {
    OSW_ASSERT(index != 0);
    int r = prepareWrite(pb, kind);
    if (r != 0) {
        return r;
    }
    /* A location without number and name erases that entry. */
    snprintf(pb->wcmd, sizeof(pb->wcmd), "AT+CPBW=%d\r\n", index);
    pb->done = done;
    return send(pb, pb->wcmd, 30000, 1, onWrite) > 0 ? 0 : -1;
}

/* ---- closing ---- */

static eng_owner_t ownCommand(const eng_cmd_t* cmd, void* arg) {
    const gsm_pb_t* pb = (const gsm_pb_t*)arg;
    if (cmd->usrp != arg) {
        return ENG_KEEP;
    }
    /* Commands whose text lies inside the context are dropped, because that memory is about to go;
       those with text elsewhere, such as literals, are detached instead. */
    int inContext = cmd->cmd >= (const char*)pb && cmd->cmd < (const char*)(pb + 1);
    return inContext ? ENG_DROP : ENG_DETACH;
}

static void releaseCommand(const eng_cmd_t* cmd, void* arg) {
    gsm_pb_t* pb = (gsm_pb_t*)arg;
    if (cmd->cb == onWrite && pb->done != NULL) {
        pb_done_fn done = pb->done;
        /* Cleared before the call, so the client hears of the write once. It gets NULL as user
           pointer because the context is going away. */
        pb->done = NULL;
        done(100, NULL, (int)CMD_ERROR);
    }
}

void pb_Release(gsm_pb_t* pb) {
    eng_ReleaseCommands(pb->iopb, ownCommand, releaseCommand, pb);
}
