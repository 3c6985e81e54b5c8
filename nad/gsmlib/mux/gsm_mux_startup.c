/* Start-up of the physical port before the multiplexer runs: module power and reset,
 * AT probe and the start-up script. A close of the library ends it at its next sleep. */
#include <stdlib.h>
#include <string.h>

#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/mux/gsm_mux.h"
#include "nad/gsmlib/platform/gsm_log.h"

/* Reads ask for at most 499 bytes in total, so the zeroed last byte ends the string for strstr. */
#define REPLY_SIZE 500

/* Copies one script line without its newline and returns where the next begins, or NULL when the
   script is used up. "AT\nATE0" gives "AT", then "ATE0", then NULL. A line too long for cmd is
   cut, but its rest is still skipped. */
const char* mux_GetNextCmd(char* cmd, int size, const char* script) {
    if (script == NULL || *script == '\0' || size < 2) {
        return NULL;
    }
    int n = 0;
    const char* p = script;
    while (*p != '\0' && *p != '\n') {
        if (n < size - 1) {
            cmd[n++] = *p;
        }
        ++p;
    }
    cmd[n] = '\0';
    return *p == '\n' ? p + 1 : p;
}

/* strstr stops at the first NUL, so an OK behind a NUL sent by the module would be missed. That
   NUL is overwritten with a space and the search repeated, which is why reply must be writable. */
static int hasOk(char* reply, int n) {
    if (strstr(reply, "OK") != NULL) {
        return 1;
    }
    char* nul = memchr(reply, '\0', (size_t)n);
    if (nul != NULL && nul < reply + n - 1) {
        GSM_WRN(GSM_LOG_LEV1, "%s: _______________WORKARROUND -> NULL within AT cmd.response !!!",
                "mux_ATCmd");
        *nul = ' ';
        return strstr(reply, "OK") != NULL;
    }
    return 0;
}

/* Returns 0 only for an OK or a finished pause; ERROR, silence, a short write and a stop all give
   -1. A line with "pause:200" sleeps 200 ms and is not sent. */
int mux_ATCmd(port* p, const char* line, uint32_t waitMs) {
    static const char tag[] = "mux_ATCmd";
    const char* pause = strstr(line, "pause:");
    if (pause != NULL) {
        int ms = atoi(pause + 6);
        GSM_INF(GSM_LOG_LEV1, "%s: sleep %s(%d)", tag, pause + 6, ms);
        return gsm_StartUpSleep((uint32_t)(ms > 0 ? ms : 0)) ? -1 : 0;
    }
    size_t len = strlen(line);
    if (p->write(p->handle, line, (int)len) != (int)len) {
        return -1;
    }
    char reply[REPLY_SIZE];
    memset(reply, 0, sizeof(reply));
    int total = 0;
    /* A slow module gets the wait a few times over before the reply counts as missing. */
    for (int round = 0; round < 3; ++round) {
        if (gsm_StartUpSleep(waitMs)) {
            return -1;
        }
        /* Each read appends, so an OK split over two rounds is still found. */
        int n = p->read(p->handle, reply + total, REPLY_SIZE - 1 - total);
        if (n > 0) {
            total += n;
        }
        if (total > 0 && (strstr(reply, "OK") != NULL || strstr(reply, "ERROR") != NULL)) {
            break;
        }
        if (total >= REPLY_SIZE - 1) {
            break;
        }
    }
    if (total == 0) {
        return -1;
    }
    return hasOk(reply, total) ? 0 : -1;
}

/* Resets the module, then makes up to ten rounds of open and AT probes. On 0 the port stays open
   in p->handle for the caller; a failed open ends the attempt at once. */
int mux_PortSync(port* p) {
    static const char tag[] = "mux_PortSync";
    gsm_EmergencyReset();
    gsm_SwitchPower(1);
    if (gsm_StartUpSleep(5000)) {
        return -1;
    }
    for (int k = 1; k <= 10; ++k) {
        if (p->handle != NULL) {
            p->close(p->handle);
            p->handle = NULL;
        }
        p->handle = p->open(p->sdesc, 115200);
        if (gsm_StartUpSleep(1000)) {
            return -1;
        }
        if (p->handle == NULL) {
            GSM_ERR(GSM_LOG_LEV1, "%s: Can not open serial port ", tag);
            return -1;
        }
        char discard[100];
        /* Takes out up to 100 bytes of earlier output before the first probe. */
        int n = p->read(p->handle, discard, (int)sizeof(discard));
        GSM_DBG(GSM_LOG_LEV1, "port->read[%u]", (unsigned)(n > 0 ? n : 0));
        for (int probe = 0; probe < 20; ++probe) {
            if (mux_ATCmd(p, "AT\r\n", 1000) == 0) {
                return 0;
            }
            /* mux_ATCmd gives -1 for a stop and for a missing OK alike, so the stop is asked for
               separately. */
            if (gsm_StartUpStopped()) {
                return -1;
            }
            GSM_WRN(GSM_LOG_LEV1, "%s: - error ", "mux_CheckAtCmd");
        }
        p->close(p->handle);
        p->handle = NULL;
        gsm_EmergencyReset();
        gsm_SwitchPower(1);
        if (k == 10) {
            break;
        }
        if (k == 6) {
            gsm_SwitchPower(0);
            GSM_WRN(GSM_LOG_LEV1, "%s: Reset by Power OFF-> ON sequence ! ", tag);
            gsm_StartUpSleep(10000);
            gsm_SwitchPower(1);
            if (gsm_StartUpSleep(10000)) {
                return -1;
            }
            continue;
        }
        /* The wait grows with the round: 5 s after the first, 13 s after the ninth, where the 50 s
           below make it 63 s. */
        if (gsm_StartUpSleep(5000u + 1000u * (uint32_t)(k - 1))) {
            return -1;
        }
        if (k == 9) {
            GSM_WRN(GSM_LOG_LEV1, "%s: Long Sleep > 1 min  for memory dump while booting procedure ! ", tag);
            if (gsm_StartUpSleep(50000)) {
                return -1;
            }
        }
    }
    return -1;
}
