/*
 * Runs AT commands from heap records that carry the command text, its callbacks and a retry count.
 * gsm_RetryNew links a record into a mutex-protected list, the caller fills it in, and
 * gsm_RetrySend queues it with retryService as engine callback. From then on the record belongs to
 * that callback, which queues it again or reports the result and frees it. Records whose commands
 * will not complete are ended by gsm_RetryRelease for one owner, or freed by gsm_RetryFreeAll
 * without any completion call.
 */
#include "nad/gsmlib/gsm/gsm_retry.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "nad/gsmlib/platform/gsm_log.h"

static const char kEmpty[] = "AT+EMPTY\r\n";

static pthread_mutex_t s_liveMutex = PTHREAD_MUTEX_INITIALIZER;
static gsm_retry_t* s_live = NULL;

void gsm_RetryFree(gsm_retry_t* r) {
    pthread_mutex_lock(&s_liveMutex);
    if (r->prev != NULL) {
        /* A record without a predecessor moves the list head only if it really is the head. */
        r->prev->next = r->next;
    } else if (s_live == r) {
        s_live = r->next;
    }
    if (r->next != NULL) {
        r->next->prev = r->prev;
    }
    pthread_mutex_unlock(&s_liveMutex);
    OSW_FREE(r);
}

void gsm_RetryFreeAll(void) {
    pthread_mutex_lock(&s_liveMutex);
    gsm_retry_t* r = s_live;
    /* The whole list is detached under the lock, so the records can be freed outside it. */
    s_live = NULL;
    pthread_mutex_unlock(&s_liveMutex);
    while (r != NULL) {
        /* The link is read before its record is freed. */
        gsm_retry_t* next = r->next;
        OSW_FREE(r);
        r = next;
    }
}

static int32_t retryService(io_data_t* io) {
    gsm_retry_t* r = (gsm_retry_t*)io->CurrentCmd->usrp;
    switch (io->CurrentCmd->state) {
        case CMD_SENT:
            if (r->onLine != NULL) {
                r->onLine(r, NULL);
            }
            return 2;
        case CMD_LINE:
            if (r->onLine != NULL) {
                r->onLine(r, io->buffer);
            }
            return 2;
        case CMD_OK:
            break;
        case CMD_ERROR:
        case CMD_TIMEOUT:
            /* Only code 100 is retried. Starting from 3 retries, the command goes out at most four
               times before onDone sees the error. */
            if (io->cme == 100 && r->retries > 0) {
                r->retries--;
                GSM_WRN(GSM_LOG_LEV1, "%s: postpone action !", r->tag);
                /* The filler command goes into the same queue ahead of the repeat, and its 5000 ms
                   make the pause. */
                gsm_SendAtCommand(r->io, kEmpty, 5000, r->queue, NULL, NULL);
                /* The same record travels with the repeated command, so it must not be freed here.
                   If queueing fails, control falls through to the normal completion. */
                if (gsm_SendAtCommand(r->io, r->cmd, r->ms, r->queue, retryService, r) > 0) {
                    return 2;
                }
            }
            break;
        default:
            return 2;
    }
    int error = io->cme;
    if (r->onDone != NULL) {
        r->onDone(r, error);
    }
    gsm_RetryFree(r);
    return 2;
}

typedef struct {
    const void* owner;
    int error;
} retry_release_t;

static eng_owner_t ownRetry(const eng_cmd_t* cmd, void* arg) {
    const retry_release_t* release = (const retry_release_t*)arg;
    /* The callback is compared first, because usrp is a retry record only for commands sent with
       retryService. */
    if (cmd->cb != retryService || cmd->usrp == NULL) {
        return ENG_KEEP;
    }
    /* The command text lives in the record, which goes. */
    return ((const gsm_retry_t*)cmd->usrp)->owner == release->owner ? ENG_DROP : ENG_KEEP;
}

static void releaseRetry(const eng_cmd_t* cmd, void* arg) {
    const retry_release_t* release = (const retry_release_t*)arg;
    gsm_retry_t* r = (gsm_retry_t*)cmd->usrp;
    if (r->onDone != NULL) {
        /* onDone still sees a valid record, which is freed right after it returns. */
        r->onDone(r, release->error);
    }
    gsm_RetryFree(r);
}

void gsm_RetryRelease(io_data_t* io, const void* owner, int error) {
    retry_release_t release = {owner, error};
    eng_ReleaseCommands(io, ownRetry, releaseRetry, &release);
}

gsm_retry_t* gsm_RetryNew(io_data_t* io, uint32_t ms, const char* tag) {
    gsm_retry_t* r = (gsm_retry_t*)OSW_MALLOC(sizeof(gsm_retry_t));
    if (r == NULL) {
        return NULL;
    }
    memset(r, 0, sizeof(*r));
    r->io = io;
    r->ms = ms;
    r->retries = 3;
    r->tag = tag;
    pthread_mutex_lock(&s_liveMutex);
    r->next = s_live;
    if (s_live != NULL) {
        s_live->prev = r;
    }
    s_live = r;
    pthread_mutex_unlock(&s_liveMutex);
    return r;
}

int gsm_RetrySend(gsm_retry_t* r) {
    /* On failure the record is gone and onDone has not been called, so the caller must not touch
       it again. */
    if (r->io == NULL || gsm_SendAtCommand(r->io, r->cmd, r->ms, r->queue, retryService, r) <= 0) {
        gsm_RetryFree(r);
        return -1;
    }
    return 0;
}
