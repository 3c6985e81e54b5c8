#include "nad/gsmlib/gsm/gsm_retry.h"

#include <stdlib.h>
#include <string.h>

#include "nad/gsmlib/platform/gsm_log.h"

static const char kEmpty[] = "AT+EMPTY\r\n";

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
            if (io->cme == 100 && r->retries > 0) {
                r->retries--;
                GSM_WRN(GSM_LOG_LEV1, "%s: postpone action !", r->tag);
                gsm_SendAtCommand(r->io, kEmpty, 5000, r->queue, NULL, NULL);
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
    OSW_FREE(r);
    return 2;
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
    return r;
}

int gsm_RetrySend(gsm_retry_t* r) {
    if (r->io == NULL || gsm_SendAtCommand(r->io, r->cmd, r->ms, r->queue, retryService, r) <= 0) {
        OSW_FREE(r);
        return -1;
    }
    return 0;
}
