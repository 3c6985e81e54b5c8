/*
 * Sends AT commands to modem ports and matches the replies, with all state in one static engine
 * and its list of interfaces. A command enters one of an interface's two rings, eng_OutServ moves
 * it to CurrentCmd and writes it, and eng_InpServ collects bytes into lines for the parser until
 * the command completes or timeoutPass ends it. eng_ServiceRoutine runs once per tick and drives
 * this under the library lock, while the rings have their own mutexes so that commands can be
 * queued without that lock. InitAtEngine must run before interfaces are attached. An interface has
 * at most one command in flight, and the next one waits until CurrentCmd is null and the guard
 * ticks have run out.
 */
#include "nad/gsmlib/gsm/gsm_engine.h"

#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_check.h"
#include "nad/gsmlib/gsm/gsm_parser.h"
#include "nad/gsmlib/gsm/gsm_retry.h"
#include "nad/gsmlib/platform/gsm_log.h"

static eng_t s_eng;
static eng_t* const eng = &s_eng;
/* Lives outside s_eng, so the memset in InitAtEngine does not reset it and an id kept from before
   a restart does not soon match a new command. */
static uint32_t s_idCounter;

static void eng_OutServ(void);
static void eng_InpServ(void);

/* The result points into the port's own description, not into a copy, so it lives only as long as
   the port record. "/dev/mux1" gives "mux1", a name without a slash is returned whole, and a
   missing port or description gives "". */
const char* eng_ShortName(const io_data_t* io) {
    const char* name = io->port != NULL && io->port->sdesc != NULL ? io->port->sdesc : "";
    const char* slash = strrchr(name, '/');
    return slash != NULL ? slash + 1 : name;
}

eng_t* InitAtEngine(void) {
    GSM_DBG(GSM_LOG_LEV2, "%s", "InitAtEngine");
    memset(eng, 0, sizeof(*eng));
    eng->parser = gsm_ParserInit(6);
    OSW_ASSERT(eng->parser);
    gsm_RegisterStandardATCommands(eng->parser);
    InitializeListHead(&eng->iolist);
    InitializeListHead(&eng->servlist);
    /* Entries are inserted at the head of the list, so eng_InpServ, added second, runs before
       eng_OutServ in a tick: an answer is handled before the next command is considered. */
    eng_AddService(eng, eng_OutServ);
    eng_AddService(eng, eng_InpServ);
    eng->started = 1;
    return eng;
}

/* Stops both services before the parser they use is freed, then frees the timers still in the
   list. The interfaces are not touched here; eng_DestroyIOInterface frees those one by one. */
int DeinitAtEngine(void) {
    GSM_DBG(GSM_LOG_LEV2, "%s", "DeinitAtEngine");
    eng_RemoveService(eng, eng_OutServ);
    eng_RemoveService(eng, eng_InpServ);
    gsm_UnregisterStandardATCommands(eng->parser);
    gsm_ParserDeinit(eng->parser);
    eng->parser = NULL;
    osw_LibLock();
    while (!IsListEmpty(&eng->servlist)) {
        /* The cast-free release of a list link works because links is the first member of
           eng_serv_t, so both have the same address. */
        free(_RemoveHeadList(&eng->servlist));
    }
    osw_LibUnlock();
    eng->started = 0;
    gsm_RetryFreeAll();
    return 0;
}

/* Null before InitAtEngine and after DeinitAtEngine, so callers must check the result. */
eng_t* eng_GetEngineInstance(void) {
    OSW_LIB_LOCK();
    return eng->started ? eng : NULL;
}

/* Only reading stops. eng_OutServ and the time-out pass go on, so a command sent after this gets
   no answer and ends by time-out. */
int eng_StopDataProcesing(void) {
    GSM_DBG(GSM_LOG_LEV2, "%s", "eng_StopDataProcesing");
    eng_RemoveService(eng, eng_InpServ);
    return 0;
}

static int addEntry(eng_t* e, eng_serv_fn serv, uint32_t period, uint32_t single, const char* what) {
    OSW_ASSERT(e);
    OSW_ASSERT(serv);
    eng_serv_t* servob;
    /* The allocation happens inside the assertion, so OSW_ASSERT must evaluate its argument in
       every build. */
    OSW_ASSERT(NULL != (servob = (eng_serv_t*)OSW_MALLOC(sizeof(eng_serv_t))));
    servob->serv = serv;
    servob->period = period;
    servob->elapsed = 0;
    servob->single = single;
    osw_LibLock();
    OSW_ASSERT(IsListCircular(&e->servlist));
    /* A service or timer added while runServices is walking lands behind the walk, at the head,
       and is first counted in the next tick. */
    _InsertHeadList(&e->servlist, &servob->links);
    osw_LibUnlock();
    GSM_DBG(GSM_LOG_LEV4, "%s: %p OK", what, (void*)servob);
    return 0;
}

/* Unlinks and frees one entry, keeping a service walk in progress valid. */
static void dropEntry(eng_t* e, eng_serv_t* entry) {
    /* When the entry to go is the one the walk would visit next, the walk is moved on to its
       successor; otherwise it would continue in freed memory. */
    if (e->walkNext == &entry->links) {
        e->walkNext = entry->links.Flink;
    }
    RemoveEntryList(&entry->links);
    /* The entry being run may remove itself. The flag tells runServices not to touch it after its
       function returns. */
    if (e->walkCurrent == entry) {
        e->walkCurrentRemoved = 1;
        e->walkCurrent = NULL;
    }
    OSW_FREE(entry);
}

int eng_AddService(eng_t* e, eng_serv_fn serv) {
    return addEntry(e, serv, GSM_TICK_MS, 0, "eng_AddService");
}

/* Removes only the first match, which is the newest entry for that function, since entries are
   added at the head. If the function was added twice, the older entry stays. No match is not an
   error: the result is 0 too. */
int eng_RemoveService(eng_t* e, eng_serv_fn serv) {
    OSW_ASSERT(e);
    osw_LibLock();
    for (ListEntry* l = e->servlist.Flink; l != &e->servlist; l = l->Flink) {
        eng_serv_t* entry = (eng_serv_t*)l;
        if (entry->serv == serv) {
            GSM_DBG(GSM_LOG_LEV4, "%s: %p OK", "eng_RemoveService", (void*)entry);
            dropEntry(e, entry);
            break;
        }
    }
    osw_LibUnlock();
    return 0;
}

/* The function pointer is the timer's only handle, so starting the same function again adds a
   second timer instead of restarting the first. Returns -1 when the engine is not started. */
int eng_StartSingleTimer(uint32_t ms, eng_serv_fn serv) {
    OSW_LIB_LOCK();
    if (!eng->started) {
        return -1;
    }
    return addEntry(eng, serv, ms, 1, "eng_AddTimer");
}

int eng_StartPeriodicTimer(uint32_t ms, eng_serv_fn serv) {
    OSW_LIB_LOCK();
    if (!eng->started) {
        return -1;
    }
    return addEntry(eng, serv, ms, 0, "eng_AddTimer");
}

int eng_StopTimer(eng_serv_fn serv) {
    OSW_LIB_LOCK();
    if (!eng->started) {
        return -1;
    }
    return eng_RemoveService(eng, serv);
}

/* Runs the due entries with the library lock held, so services must be short. The lock is already
   held by eng_ServiceRoutine and is taken again here, so it has to be recursive. */
static void runServices(void) {
    osw_LibLock();
    ListEntry* l = eng->servlist.Flink;
    while (l != &eng->servlist) {
        eng_serv_t* entry = (eng_serv_t*)l;
        /* Saved before the call because the function may free its own entry or the next one;
           dropEntry keeps this pointer valid. */
        eng->walkNext = l->Flink;
        entry->elapsed += GSM_TICK_MS;
        /* Periods are effectively rounded up to whole ticks: 50 ms is reached at 60, on the third
           tick, and since elapsed restarts at 0 a periodic timer of 50 ms runs every 60 ms. */
        if (entry->elapsed >= entry->period) {
            eng->walkCurrent = entry;
            eng->walkCurrentRemoved = 0;
            entry->serv();
            if (!eng->walkCurrentRemoved) {
                if (entry->single) {
                    GSM_DBG(GSM_LOG_LEV4, "%s: Serv %p removed", "QueueExecute", (void*)entry);
                    dropEntry(eng, entry);
                } else {
                    entry->elapsed = 0;
                }
            }
            eng->walkCurrent = NULL;
        }
        l = eng->walkNext;
    }
    eng->walkNext = NULL;
    osw_LibUnlock();
}

/* Counts down the running time-outs; 0 means none is armed. A time-out fires when the count falls
   to 1, so 50 ticks (1000 ms) fire on the 49th pass. A count of 1 would fall to 0 without firing,
   which is why the senders enforce GSM_MIN_TIMEOUT_TICKS. */
static void timeoutPass(void) {
    for (ListEntry* l = eng->iolist.Flink; l != &eng->iolist; l = l->Flink) {
        io_data_t* io = (io_data_t*)l;
        if (io->tmoTicks == 0) {
            continue;
        }
        if (--io->tmoTicks != 1) {
            continue;
        }
        io->tmoTicks = 0;
        io->tmoCount++;
        if (io->CurrentCmd != NULL) {
            /* The state is set and CurrentCmd is still in place when gsm_CommandComplete runs; the
               pointer is cleared only afterwards, which frees the interface for the next command. */
            io->CurrentCmd->state = CMD_TIMEOUT;
            GSM_WRN(GSM_LOG_ATPRS, "<InpServ:TIMEOUT(%s)(id:%d)", io->port->sdesc, (int)io->CurrentCmd->id);
            gsm_CommandComplete(io, -1);
            io->guardTicks = GSM_GUARD_TICKS;
        }
        io->CurrentCmd = NULL;
    }
}

int eng_ServiceRoutine(void) {
    OSW_LIB_LOCK();
    runServices();
    if (eng->started) {
        /* Comes after the services, so an answer read in this very tick disarms its time-out
           before it can fire. */
        timeoutPass();
    }
    return 0;
}

/* ---- queues ---- */

static uint32_t nextId(void) {
    uint32_t id = __atomic_add_fetch(&s_idCounter, 1u, __ATOMIC_RELAXED);
    while (id == 0) {
        id = __atomic_add_fetch(&s_idCounter, 1u, __ATOMIC_RELAXED);
    }
    return id;
}

static int queueFull(const eng_queue_t* q) {
    /* wr and rd run freely and wrap at 256; the cast keeps their difference right, for example wr
       3 and rd 250 give 9 entries. The slot index stays continuous over the wrap because 256 is a
       multiple of the ring size, 32. */
    return (uint8_t)(q->wr - q->rd) >= GSM_QUEUE_SIZE;
}

/* The caller holds the queue's mutex. Only the pointer to the text is stored, so the text must
   stay valid until the command has completed, not just until it is written. */
static int32_t pushLocked(io_data_t* io, eng_queue_t* q, const char* cmd, uint32_t ms, eng_cb_t cb,
                          void* usrp) {
    if (queueFull(q)) {
        return 0;
    }
    eng_cmd_t* slot = &q->ring[q->wr % GSM_QUEUE_SIZE];
    slot->cmd = cmd;
    slot->ms = ms;
    slot->id = nextId();
    slot->reserved = 0;
    slot->cb = cb;
    slot->usrp = usrp;
    slot->state = CMD_QUEUED;
    q->wr++;
    q->count++;
    GSM_DBG(GSM_LOG_LEV3, "%d cmds in Q(CH:%x)", (int)q->count, io->channel);
    return (int32_t)slot->id;
}

/* Returns the new command's id, 0 when the queue is full, or -1 for a queue other than 0 and 1.
   Queue 0 is served first. */
int32_t gsm_SendAtCommand(io_data_t* _io, const char* pcmd, uint32_t ms, uint32_t queue, eng_cb_t cb,
                          void* usrp) {
    OSW_ASSERT(_io);
    OSW_ASSERT(pcmd);
    if (queue > 1) {
        return -1;
    }
    eng_queue_t* q = &_io->q[queue];
    osMutexLock(q->mutex);
    int32_t id = pushLocked(_io, q, pcmd, ms, cb, usrp);
    osMutexUnLock(q->mutex);
    return id;
}

int32_t gsm_SendAtCommandIfNotQueued(io_data_t* _io, const char* pcmd, uint32_t ms, uint32_t queue,
                                     eng_cb_t cb, void* usrp) {
    OSW_ASSERT(_io);
    OSW_ASSERT(pcmd);
    if (queue > 1) {
        return -1;
    }
    eng_queue_t* q = &_io->q[queue];
    osMutexLock(q->mutex);
    for (uint8_t i = q->rd; i != q->wr; ++i) {
        const eng_cmd_t* c = &q->ring[i % GSM_QUEUE_SIZE];
        /* Compares the text's address, not its characters: equal texts in two buffers both get
           queued. Only this queue is searched, and a command already in flight does not count as
           queued. */
        if (c->cmd == pcmd && c->state == CMD_QUEUED) {
            char masked[GSM_LINE_SIZE];
            gsm_MaskForLog(pcmd, masked, sizeof(masked));
            GSM_DBG(GSM_LOG_LEV3, "already queued cmd: %s ", masked);
            osMutexUnLock(q->mutex);
            return -2;
        }
    }
    /* Still under the mutex of the search, so two threads cannot both find the command missing and
       queue it twice. */
    int32_t id = pushLocked(_io, q, pcmd, ms, cb, usrp);
    osMutexUnLock(q->mutex);
    return id;
}

/* Finds a queued entry by id in queue 0, then queue 1, and applies the change when given. */
static int findQueued(io_data_t* io, uint32_t id, const char* cmd, uint32_t ms) {
    for (int qi = 0; qi < 2; ++qi) {
        eng_queue_t* q = &io->q[qi];
        osMutexLock(q->mutex);
        for (uint8_t i = q->rd; i != q->wr; ++i) {
            eng_cmd_t* c = &q->ring[i % GSM_QUEUE_SIZE];
            if (c->id == id && c->state == CMD_QUEUED) {
                /* A replacement keeps the command's id, callback, argument and place in the queue.
                   A null cmd makes this a plain lookup. */
                if (cmd != NULL) {
                    c->cmd = cmd;
                    c->ms = ms;
                }
                char masked[GSM_LINE_SIZE];
                gsm_MaskForLog(c->cmd, masked, sizeof(masked));
                GSM_DBG(GSM_LOG_LEV3, "queued cmd id %d : %s ", (int)id, masked);
                osMutexUnLock(q->mutex);
                return 1;
            }
        }
        osMutexUnLock(q->mutex);
    }
    return 0;
}

int gsm_IsCommandQueued(io_data_t* _io, uint32_t id) {
    OSW_ASSERT(_io);
    OSW_ASSERT(id);
    return findQueued(_io, id, NULL, 0);
}

/* Returns 0 when the id is no longer waiting, for example because the command is already in
   flight; nothing is changed then. */
int gsm_ReplaceCommandId(io_data_t* _io, uint32_t id, const char* cmd, uint32_t ms) {
    OSW_ASSERT(_io);
    OSW_ASSERT(cmd);
    return findQueued(_io, id, cmd, ms);
}

static int writeAll(io_data_t* io, const char* text) {
    int len = (int)strlen(text);
    /* A short write counts as a failure, since the module would see a cut command. */
    return io->port->write(io->port->handle, text, len) == len;
}

/* The command in flight (or its data) did not leave: it ends at once with an error, and counts as
 * a time-out toward the restart, as a command the module never answers. */
static void notWritten(io_data_t* io) {
    eng_cmd_t* cmd = io->CurrentCmd;
    GSM_WRN(GSM_LOG_ATPRS, ">OutServ:NOT WRITTEN(%s)(id:%d)", eng_ShortName(io), (int)cmd->id);
    cmd->state = CMD_ERROR;
    io->cme = 100;
    io->cms = 100;
    io->tmoTicks = 0;
    io->tmoCount++;
    /* The callback runs while CurrentCmd is still set, so it can read the error state and codes.
       If it closes the transaction itself, the call below finds no command and does nothing. */
    if (cmd->cb != NULL) {
        cmd->cb(io);
    }
    eng_CloseTransaction(io, -1);
}

/* Sends the data that follows a prompt as part of the command in flight, and redirects its further
   events to cb. The result is 0 on every path; a failed write is reported through cb, which is why
   cb is set before writing. */
int eng_SendData(io_data_t* _io, const char* ppdu, uint32_t extra_ms, eng_cb_t cb) {
    OSW_ASSERT(ppdu);
    OSW_ASSERT(_io);
    if (_io->CurrentCmd == NULL) {
        return 0;
    }
    _io->CurrentCmd->cb = cb;
    if (!writeAll(_io, ppdu)) {
        notWritten(_io);
        return 0;
    }
    /* Extends the time-out already running instead of restarting it: 5000 ms add 250 ticks. */
    _io->tmoTicks += (uint16_t)(extra_ms / GSM_TICK_MS);
    GSM_DBG(GSM_LOG_ATPRS, ">OutServ:PDUData(%s)(id:%d)(t+:%d),Cmd:\"%s\"", eng_ShortName(_io),
            (int)_io->CurrentCmd->id, (int)_io->CurrentCmd->ms, ppdu);
    return 0;
}

/* Can only shorten the remaining time: 100 ms gives 5 ticks, and 10 ms is raised to the minimum of
   2. The result is 1 even when the time left was already shorter. */
int eng_LimitTimeout(io_data_t* io, uint32_t id, uint32_t ms) {
    OSW_ASSERT(io);
    if (io->CurrentCmd == NULL || io->CurrentCmd->id != id) {
        return 0;
    }
    uint32_t ticks = ms / GSM_TICK_MS;
    if (ticks < GSM_MIN_TIMEOUT_TICKS) {
        ticks = GSM_MIN_TIMEOUT_TICKS;
    }
    if (io->tmoTicks > ticks) {
        io->tmoTicks = ticks;
    }
    return 1;
}

void eng_CancelData(io_data_t* io) {
    static const char kEsc = 0x1B;
    io->port->write(io->port->handle, &kEsc, 1);
    GSM_DBG(GSM_LOG_ATPRS, ">OutServ:ESC(%s)", eng_ShortName(io));
}

int eng_CloseTransaction(io_data_t* io, int result) {
    if (io->CurrentCmd == NULL) {
        return -1;
    }
    /* Completed before CurrentCmd is cleared, so that the command can still be seen during
       completion. */
    gsm_CommandComplete(io, result);
    io->CurrentCmd = NULL;
    io->guardTicks = GSM_GUARD_TICKS;
    return 0;
}

void eng_LockCommandProcessing(uint32_t ms) {
    OSW_LIB_LOCK();
    /* Counted down once per eng_OutServ run, so 100 ms skips 6 runs on all interfaces. A new call
       overwrites the rest of an earlier one, and may shorten it. Reading and time-outs continue
       meanwhile. */
    eng->lock = ms / GSM_TICK_MS + 1;
}

/* Commands that wait for a "> " prompt before their data. */
static int promptedText(const char* cmd) {
    static const char* const kPrompted[] = {"AT+CMGS=", "AT+CMGW=", "AT+CMGC="};
    if (cmd == NULL) {
        return 0;
    }
    for (size_t i = 0; i < sizeof(kPrompted) / sizeof(kPrompted[0]); ++i) {
        if (strncmp(cmd, kPrompted[i], strlen(kPrompted[i])) == 0) {
            return 1;
        }
    }
    return 0;
}

void eng_ReleaseCommands(io_data_t* io, eng_owner_fn owned, void (*released)(const eng_cmd_t* cmd, void* arg),
                         void* arg) {
    OSW_LIB_LOCK();
    if (io == NULL || owned == NULL) {
        return;
    }
    eng_cmd_t* current = io->CurrentCmd;
    if (current != NULL && current->state != CMD_DROPPED && owned(current, arg) != ENG_KEEP) {
        /* Determined before released() runs, because the command's text may be gone afterwards. */
        int prompted = promptedText(current->cmd);
        if (released != NULL) {
            released(current, arg);
        }
        /* A module still waiting for data after its prompt would read the next commands as
         * that data: ESC takes it back (a module past its prompt ignores it). */
        if (prompted) {
            eng_CancelData(io);
        }
        /* CurrentCmd itself stays set, so the interface remains busy until the module answers or
           the time-out fires, and a late answer is not taken for the next command's. The empty
           text also ends waiting for a prompt. */
        current->cb = NULL;
        current->usrp = NULL;
        current->cmd = "";
    }
    for (int qi = 0; qi < 2; ++qi) {
        eng_queue_t* q = &io->q[qi];
        osMutexLock(q->mutex);
        for (uint8_t i = q->rd; i != q->wr; ++i) {
            eng_cmd_t* c = &q->ring[i % GSM_QUEUE_SIZE];
            if (c->state != CMD_QUEUED) {
                continue;
            }
            /* For queued commands, owned() and released() run with both the library lock and this
               queue's mutex held. */
            eng_owner_t how = owned(c, arg);
            if (how == ENG_KEEP) {
                continue;
            }
            if (released != NULL) {
                released(c, arg);
            }
            c->cb = NULL;
            c->usrp = NULL;
            /* A dropped command keeps its slot, so the ring's order and indices stay intact;
               takeNext discards it when it reaches the front. A detached one stays CMD_QUEUED and
               is sent without a callback. */
            if (how == ENG_DROP) {
                c->state = CMD_DROPPED;
                c->cmd = "";
            }
        }
        osMutexUnLock(q->mutex);
    }
}

/* Discards waiting commands without calling their callbacks. The command in flight lives in
   current, outside the ring, and is not affected. */
static void clearQueues(io_data_t* io) {
    for (int qi = 0; qi < 2; ++qi) {
        eng_queue_t* q = &io->q[qi];
        osMutexLock(q->mutex);
        q->rd = q->wr;
        q->count = 0;
        osMutexUnLock(q->mutex);
    }
}

void eng_ClearOutputCmdQueues(void) {
    OSW_LIB_LOCK();
    if (!eng->started) {
        return;
    }
    for (ListEntry* l = eng->iolist.Flink; l != &eng->iolist; l = l->Flink) {
        clearQueues((io_data_t*)l);
        GSM_DBG(GSM_LOG_LEV3, "%s: succes", "ClearOutputCmdQueue");
    }
}

/* ---- output and input services ---- */

static eng_cmd_t* takeNext(io_data_t* io) {
    for (uint32_t qi = 0; qi < 2; ++qi) {
        eng_queue_t* q = &io->q[qi];
        osMutexLock(q->mutex);
        while (q->rd != q->wr && q->ring[q->rd % GSM_QUEUE_SIZE].state == CMD_DROPPED) {
            q->rd++;
            q->count--;
        }
        if (q->rd != q->wr) {
            /* The command is copied out so that its ring slot can be reused while it is in flight.
               The copy is not overwritten before completion, since eng_OutServ calls this only
               when CurrentCmd is null. */
            q->current = q->ring[q->rd % GSM_QUEUE_SIZE];
            q->current.queue = qi;
            q->rd++;
            q->count--;
            osMutexUnLock(q->mutex);
            return &q->current;
        }
        osMutexUnLock(q->mutex);
    }
    return NULL;
}

/* Sends at most one command per interface and run. While the lock counts down, the guard ticks
   stand still as well. */
static void eng_OutServ(void) {
    if (eng->lock != 0) {
        eng->lock--;
        return;
    }
    for (ListEntry* l = eng->iolist.Flink; l != &eng->iolist; l = l->Flink) {
        io_data_t* io = (io_data_t*)l;
        /* A guard of GSM_GUARD_TICKS (6) reaches 0 on the sixth run, and the next command can
           leave in that same run. */
        if (io->guardTicks != 0) {
            io->guardTicks--;
        }
        if (io->CurrentCmd != NULL || io->guardTicks != 0) {
            continue;
        }
        eng_cmd_t* cmd = takeNext(io);
        if (cmd == NULL) {
            continue;
        }
        io->CurrentCmd = cmd;
        /* Armed before the write and the callback, so a callback that calls eng_SendData extends
           this time-out and is not overwritten by it. */
        io->tmoTicks = cmd->ms / GSM_TICK_MS;
        if (io->tmoTicks < GSM_MIN_TIMEOUT_TICKS) {
            io->tmoTicks = GSM_MIN_TIMEOUT_TICKS;
        }
        /* A text containing AT+EMPTY is never written but otherwise treated as sent: its callback
           runs below, and it occupies the interface until it is closed or times out. */
        if (strstr(cmd->cmd, "AT+EMPTY") == NULL && !writeAll(io, cmd->cmd)) {
            notWritten(io);
            continue;
        }
        cmd->state = CMD_SENT;
        /* The callback is called on sending too, not only for results, so it must look at the
           command's state. */
        if (cmd->cb != NULL) {
            cmd->cb(io);
        }
        /* cmd is still valid if the callback closed the transaction, as it points to the queue's
           current copy, which only takeNext changes. */
        if (__aphgsm != NULL && (__aphgsm->mask & GSM_LOG_ATPRS)) {
            char masked[GSM_LINE_SIZE];
            gsm_MaskForLog(cmd->cmd, masked, sizeof(masked));
            GSM_DBG(GSM_LOG_ATPRS, ">OutServ:NxCmd(%s)(id:%d)(t:%d)(prio:%d),Cmd:\"%s", eng_ShortName(io),
                    (int)cmd->id, (int)cmd->ms, (int)cmd->queue, masked);
        }
    }
}

static void overflow(io_data_t* io) {
    GSM_DBG(GSM_LOG_ATPRS, "in->inbcnt = 0!!!");
    io->inbcnt = 0;
}

/* Hands one complete line to the parser and applies the parse result. */
static void lineComplete(io_data_t* io) {
    /* Fits even for a full line, because the buffer has one byte more than GSM_LINE_SIZE. */
    io->buffer[io->inbcnt] = '\0';
    /* A bare CR LF, as modules send around their answers, carries nothing to parse. */
    if (io->inbcnt <= 2) {
        io->inbcnt = 0;
        return;
    }
    if (__aphgsm != NULL && (__aphgsm->mask & GSM_LOG_ATPRS)) {
        char masked[GSM_LINE_SIZE + 1];
        gsm_MaskForLog(io->buffer, masked, sizeof(masked));
        GSM_DBG(GSM_LOG_ATPRS, "<InpServ:ATCmdPrs(%s)len[%d],Res:\"%s", eng_ShortName(io), (int)io->inbcnt,
                masked);
    }
    int32_t result = gsm_CommandParse(eng->parser, io);
    if (result == PRS_COMPLETE) {
        io->inbcnt = 0;
        /* An answer disarms the time-out and resets the count, so tmoCount tells how many
           time-outs came since the module last answered. */
        io->tmoTicks = 0;
        io->tmoCount = 0;
    } else if (result == PRS_JOIN) {
        /* Removes only the LF: "abc\r\n" stays in the buffer as "abc\r", and the next line is
           appended to it and parsed together with it. */
        io->inbcnt--;
        io->buffer[io->inbcnt] = '\0';
    } else if (result == PRS_CONSUMED) {
        io->inbcnt = 0;
    } else if (result > 1000) {
        /* Results above 1000 are a new time-out in milliseconds for the command in flight: 30000
           gives 1500 ticks. */
        io->inbcnt = 0;
        io->tmoCount = 0;
        io->tmoTicks = (uint32_t)result / GSM_TICK_MS;
    }
}

static int waitsForPrompt(const io_data_t* io) {
    return io->CurrentCmd != NULL && promptedText(io->CurrentCmd->cmd);
}

/* An unterminated line that starts with the prompt is handed over at once while a command
 * waits for it, however the module's writes were cut. */
static void promptCheck(io_data_t* io) {
    if (io->inbcnt < 2 || io->buffer[0] != '>' || io->buffer[1] != ' ' || !waitsForPrompt(io)) {
        return;
    }
    io->buffer[io->inbcnt] = '\0';
    GSM_DBG(GSM_LOG_ATPRS, "<InpServ:Prompt(%s)", eng_ShortName(io));
    gsm_CommandParse(eng->parser, io);
    io->inbcnt = 0;
}

/* Appends what the port has to the interface's line buffer, which keeps a partial line until a
   later tick. rbuf is shared by the interfaces, which works because they are read one after
   another in the same thread. */
static void readInterface(io_data_t* io) {
    int n = io->port->read(io->port->handle, eng->rbuf, (int)GSM_LINE_SIZE);
    if (n <= 0) {
        return;
    }
    eng->rbuf[n] = '\0';
    if (io->inbcnt >= GSM_LINE_SIZE) {
        overflow(io);
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (io->inbcnt >= GSM_LINE_SIZE) {
            /* An overlong line is dropped together with the rest of this read; collecting starts
               again with the next one. */
            overflow(io);
            return;
        }
        io->buffer[io->inbcnt++] = eng->rbuf[i];
        /* A line ends only at CR LF, and the CR may have come with an earlier read, so it is
           looked up in the line buffer and not in rbuf. */
        if (eng->rbuf[i] != '\n' || io->inbcnt < 2 || io->buffer[io->inbcnt - 2] != '\r') {
            continue;
        }
        if (i + 2 < n && eng->rbuf[i + 1] == '>' && eng->rbuf[i + 2] == ' ') {
            /* The prompt joins the line before it; it must fit with the terminator. */
            uint32_t rest = (uint32_t)(n - i - 1);
            if (io->inbcnt + rest > GSM_LINE_SIZE) {
                overflow(io);
                return;
            }
            memcpy(io->buffer + io->inbcnt, eng->rbuf + i + 1, rest);
            io->inbcnt += rest;
            /* The rest of the read now belongs to this line, so the loop ends after lineComplete. */
            i = n;
        }
        lineComplete(io);
    }
    promptCheck(io);
}

static void eng_InpServ(void) {
    for (ListEntry* l = eng->iolist.Flink; l != &eng->iolist; l = l->Flink) {
        readInterface((io_data_t*)l);
    }
}

/* ---- interfaces ---- */

io_data_t* eng_CreateIOInterface(const char* desc) {
    port* p;
    OSW_ASSERT(NULL != (p = gsm_CreateInterface(desc)));
    return eng_AttachIOInterface(p);
}

/* Takes ownership of p: on success it belongs to the interface until eng_DestroyIOInterface.
   Returns null when the port does not open. */
io_data_t* eng_AttachIOInterface(port* p) {
    io_data_t* io;
    OSW_ASSERT(NULL != (io = (io_data_t*)OSW_MALLOC(sizeof(io_data_t))));
    memset(io, 0, sizeof(*io));
    io->port = p;
    p->handle = p->open(p->sdesc, 115200);
    if (p->handle == NULL) {
        gsm_DestroyInterface(p);
        OSW_FREE(io);
        return NULL;
    }
    char discard[4];
    /* Discards what was received before the interface existed, so that old output is not taken for
       the answer to the first command. */
    while (p->read(p->handle, discard, (int)sizeof(discard)) > 0) {
    }
    for (int qi = 0; qi < 2; ++qi) {
        eng_queue_t* q = &io->q[qi];
        q->mutex = osMutexCreate(1);
        OSW_ASSERT(q->mutex);
    }
    io->CurrentCmd = NULL;
    ClearATResponseQueue(io->resp);
    /* Added last, because from here on the services can use the interface and need its mutexes. */
    eng_AddIOInterface(eng, io);
    GSM_DBG(GSM_LOG_LEV2, " Succes %p", (void*)io);
    return io;
}

int eng_DestroyIOInterface(const char* desc) {
    osw_LibLock();
    /* Lookup, unlinking and freeing share one hold of the library lock, so no tick can be using
       the interface. Waiting commands vanish without a callback, and an unknown name still gives
       0. */
    io_data_t* io = eng_GetIOInterfaceForDesc(eng, desc);
    if (io != NULL) {
        RemoveEntryList(&io->links);
        io->port->close(io->port->handle);
        gsm_DestroyInterface(io->port);
        osMutexDestroy(io->q[0].mutex);
        osMutexDestroy(io->q[1].mutex);
        OSW_FREE(io);
    }
    osw_LibUnlock();
    return 0;
}

int eng_AddIOInterface(eng_t* e, io_data_t* io) {
    osw_LibLock();
    OSW_ASSERT(IsListCircular(&e->iolist));
    _InsertHeadList(&e->iolist, &io->links);
    osw_LibUnlock();
    GSM_DBG(GSM_LOG_LEV4, "%s: %p OK", "eng_AddIOInterface", (void*)io);
    return 0;
}

/* Only unlinks the interface; its port, mutexes and memory remain the caller's to release. */
int eng_RemoveIOInterface(eng_t* e, io_data_t* io) {
    OSW_ASSERT(e);
    osw_LibLock();
    RemoveEntryList(&io->links);
    osw_LibUnlock();
    GSM_DBG(GSM_LOG_LEV4, "%s: %p OK", "eng_RemoveIOInterface", (void*)io);
    return 0;
}

io_data_t* eng_GetIOInterfaceForDesc(eng_t* e, const char* desc) {
    OSW_LIB_LOCK();
    OSW_ASSERT(e);
    OSW_ASSERT(desc);
    for (ListEntry* l = e->iolist.Flink; l != &e->iolist; l = l->Flink) {
        io_data_t* io = (io_data_t*)l;
        if (strcmp(io->port->sdesc, desc) == 0) {
            GSM_DBG(GSM_LOG_LEV2, "%s: found io:%p for desc %s OK", "eng_GetIOInterfaceForDesc", (void*)io,
                    desc);
            return io;
        }
    }
    return NULL;
}

io_data_t* eng_GetModuleInterface(const char* module, const char* desc) {
    OSW_LIB_LOCK();
    io_data_t* io = eng->started ? eng_GetIOInterfaceForDesc(eng, desc) : NULL;
    if (io == NULL) {
        GSM_ERR(GSM_LOG_LEV1, "%s: no interface %s", module, desc);
    }
    return io;
}

uint32_t eng_GetNumberTimeoutsForIf(const char* desc) {
    OSW_LIB_LOCK();
    if (!eng->started || desc == NULL) {
        return 0;
    }
    io_data_t* io = eng_GetIOInterfaceForDesc(eng, desc);
    return io != NULL ? io->tmoCount : 0;
}

/* Sums the time-outs since each interface's last answer, not since start-up; see lineComplete for
   the reset. */
uint32_t eng_GetNumberTimeouts(void) {
    OSW_LIB_LOCK();
    if (!eng->started) {
        return 0;
    }
    uint32_t sum = 0;
    for (ListEntry* l = eng->iolist.Flink; l != &eng->iolist; l = l->Flink) {
        sum += ((io_data_t*)l)->tmoCount;
    }
    return sum;
}

void SetIOErrorCnt(io_data_t* io, int32_t n) {
    io->errCnt = n;
}

int ResponseRequest(eng_resp_t* table, int32_t key, eng_resp_t* out) {
    for (int i = 0; i < GSM_RESP_ENTRIES; ++i) {
        if (table[i].key == key) {
            *out = table[i];
            /* Key 0 marks a free entry, so a stored answer can be fetched only once. Callers must
               ask for a non-zero key, and out is left untouched when nothing matches. */
            table[i].key = 0;
            return 1;
        }
    }
    return 0;
}

void ClearATResponseQueue(eng_resp_t* table) {
    for (int i = 0; i < GSM_RESP_ENTRIES; ++i) {
        table[i].key = 0;
    }
}
