/* Commands that are repeated after a plain ERROR (three times, each after a 5 s pause)
 * before their completion is called. */
#ifndef GSM_RETRY_H
#define GSM_RETRY_H

#include <stdint.h>

#include "nad/gsmlib/gsm/gsm_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GSM_RETRY_CMD_SIZE 160
#define GSM_RETRY_TEXT_SIZE 64

typedef struct gsm_retry gsm_retry_t;
/* line is null when the command has just been written. */
typedef void (*gsm_retry_line_t)(gsm_retry_t* r, const char* line);
typedef void (*gsm_retry_done_t)(gsm_retry_t* r, int error);

struct gsm_retry {
    io_data_t* io;
    char cmd[GSM_RETRY_CMD_SIZE];
    uint32_t ms;
    uint32_t queue;
    int retries;
    const char* tag;
    gsm_retry_line_t onLine;
    gsm_retry_done_t onDone;
    void* cb;
    int value;
    char text[GSM_RETRY_TEXT_SIZE];
    const void* owner;      /* the module whose close lets go of the record */
    struct gsm_retry* prev; /* records not yet completed */
    struct gsm_retry* next;
};

/* A zeroed record with three retries, or null when memory is short. */
gsm_retry_t* gsm_RetryNew(io_data_t* io, uint32_t ms, const char* tag);
/* Queues the record's command; frees it and returns -1 when it cannot be queued, else 0. */
int gsm_RetrySend(gsm_retry_t* r);
/* Frees a record that was never sent. */
void gsm_RetryFree(gsm_retry_t* r);
/* Frees the records whose commands never completed (the engine is closing: its queues and
 * their completions are gone). */
void gsm_RetryFreeAll(void);
/* The owner's module closes: each of its records on io ends with error (its onDone), its command
 * is let go of, and the record is freed. */
void gsm_RetryRelease(io_data_t* io, const void* owner, int error);

#ifdef __cplusplus
}
#endif

#endif
