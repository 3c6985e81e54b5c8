/* Helpers shared by the modules' response functions (internal to the library). */
#ifndef GSM_CMD_INT_H
#define GSM_CMD_INT_H

#include "nad/gsmlib/gsm/gsm_engine.h"

/* True when the command in flight has ended: OK, an error or a time-out. */
static inline int gsm_IsFinal(const io_data_t* io) {
    uint32_t s = io->CurrentCmd->state;
    return s == CMD_OK || s == CMD_ERROR || s == CMD_TIMEOUT;
}

#endif
