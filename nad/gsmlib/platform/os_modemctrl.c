/* Module control lines: reset and power-on outputs, SIM-detect input, SIM-present
 * output and the USB product id. Each file is opened and closed on every use, without blocking: the
 * library's thread works them under the library lock, which the host's loop takes at every call. A
 * line that takes or gives nothing (a FIFO in its place, a device that is not ready) is a failed
 * read or write, logged once until the line works again. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/common/serial_interface.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "util/tarn_path.h"

typedef struct {
    const char* file;
    int failed; /* errno of the failure logged last; 0 once the line worked */
} line_t;

static line_t s_reset = {"/dev/tarn/modem/reset", 0};
static line_t s_pwron = {"/dev/tarn/modem/pwron", 0};
static line_t s_simDetect = {"/dev/tarn/modem/sim-detect", 0};
static line_t s_simPresent = {"/dev/tarn/modem/sim-present", 0};
static line_t s_productId = {"/sys/bus/usb/devices/1-1/idProduct", 0};

static volatile char s_simulSimState = '0';

/* A line the board does not have (no file) stays silent. */
static void lineFailed(line_t* line, const char* what) {
    int err = errno;
    if (err == ENOENT) {
        line->failed = 0;
    } else if (err != line->failed) {
        line->failed = err;
        OSW_ERROR("%s: %s failed: %s", line->file, what, strerror(err));
    }
}

/* The descriptor, or -1 (logged) when the line cannot be opened. */
static int openLine(line_t* line, int flags) {
    char path[512];
    if (tarn_path(path, sizeof(path), line->file) < 0) {
        errno = ENAMETOOLONG;
        lineFailed(line, "open");
        return -1;
    }
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        lineFailed(line, "open");
    }
    return fd;
}

/* Reads n bytes at offset 0; 0 (logged) when they are not there. On a FIFO: ESPIPE, never a wait. */
static int readLine(line_t* line, int fd, char* out, size_t n) {
    ssize_t got = pread(fd, out, n, 0);
    if (got != (ssize_t)n) {
        errno = got < 0 ? errno : EIO;
        lineFailed(line, "read");
        return 0;
    }
    line->failed = 0;
    return 1;
}

static void writeLine(line_t* line, int fd, char c) {
    ssize_t put = pwrite(fd, &c, 1, 0);
    if (put != 1) {
        errno = put < 0 ? errno : EIO;
        lineFailed(line, "write");
    } else {
        line->failed = 0;
    }
}

/* Writes first, sleeps, writes second; returns the descriptor (negative when not opened). The
 * sleep lets go of the library lock. */
static int pulse(line_t* line, char first, uint32_t ms, char second) {
    int fd = openLine(line, O_WRONLY);
    if (fd < 0) {
        return fd;
    }
    writeLine(line, fd, first);
    os_sleep(ms);
    writeLine(line, fd, second);
    close(fd);
    return fd;
}

int ResetModem(void) {
    return pulse(&s_reset, '1', 3000, '0');
}
int PowerModemOn(void) {
    return pulse(&s_pwron, '0', 100, '1');
}
int PowerModemOff(void) {
    return pulse(&s_reset, '1', 16000, '0');
}

int gsm_SetSimulState(int on) {
    s_simulSimState = on ? '1' : '0';
    return on;
}

int GetLocalHWSimState(char* out) {
    int fd = openLine(&s_simDetect, O_RDONLY);
    if (fd < 0) {
        *out = s_simulSimState;
        return 100;
    }
    if (!readLine(&s_simDetect, fd, out, 1)) {
        *out = s_simulSimState;
    }
    close(fd);
    return fd;
}

int ForwardLocalHWSimState(char c) {
    int fd = openLine(&s_simPresent, O_WRONLY);
    if (fd < 0) {
        return fd;
    }
    writeLine(&s_simPresent, fd, c);
    close(fd);
    return fd;
}

int GetProductId(char* out) {
    int fd = openLine(&s_productId, O_RDONLY);
    if (fd < 0) {
        return fd;
    }
    if (!readLine(&s_productId, fd, out, 4)) {
        out[0] = '\0';
    }
    close(fd);
    return fd;
}

void gsm_HdwInit(void) {}

int gsm_SwitchPower(int on) {
    if (on) {
        GSM_INF(GSM_LOG_LEV1, "%s : PowerModemOn() ", "gsm_SwitchPower");
        PowerModemOn();
    } else {
        GSM_INF(GSM_LOG_LEV1, "%s : PowerModem0ff ignored () ", "gsm_SwitchPower");
    }
    return 0;
}

int gsm_HardwareInit(void) {
    GSM_INF(GSM_LOG_LEV1, "%s", "gsm_HardwareInit");
    return gsm_SwitchPower(1);
}

int gsm_EmergencyReset(void) {
    GSM_INF(GSM_LOG_LEV1, "%s! ", "gsm_EmergencyReset");
    ResetModem();
    os_sleep(500);
    return 1;
}
