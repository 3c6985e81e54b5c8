/* Module control lines: reset and power-on outputs, SIM-detect input, SIM-present
 * output and the USB product id. Each file is opened and closed on every use. */
#include <fcntl.h>
#include <unistd.h>

#include "nad/gsmlib/common/serial_interface.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "util/tarn_path.h"

#define RESET_FILE "/dev/tarn/modem/reset"
#define PWRON_FILE "/dev/tarn/modem/pwron"
#define SIMDETECT_FILE "/dev/tarn/modem/sim-detect"
#define SIMPRESENT_FILE "/dev/tarn/modem/sim-present"
#define PRODUCTID_FILE "/sys/bus/usb/devices/1-1/idProduct"

static volatile char s_simulSimState = '0';

static int openLine(const char* file, int flags) {
    char path[512];
    if (tarn_path(path, sizeof(path), file) < 0) {
        return -1;
    }
    return open(path, flags);
}

/* Writes first, sleeps, writes second; returns the descriptor (negative when not opened). */
static int pulse(const char* file, char first, uint32_t ms, char second) {
    int fd = openLine(file, O_WRONLY);
    if (fd < 0) {
        return fd;
    }
    if (pwrite(fd, &first, 1, 0) != 1) {
        GSM_WRN(GSM_LOG_LEV1, "%s: write failed", file);
    }
    os_sleep(ms);
    if (pwrite(fd, &second, 1, 0) != 1) {
        GSM_WRN(GSM_LOG_LEV1, "%s: write failed", file);
    }
    close(fd);
    return fd;
}

int ResetModem(void) {
    return pulse(RESET_FILE, '1', 3000, '0');
}
int PowerModemOn(void) {
    return pulse(PWRON_FILE, '0', 100, '1');
}
int PowerModemOff(void) {
    return pulse(RESET_FILE, '1', 16000, '0');
}

int gsm_SetSimulState(int on) {
    s_simulSimState = on ? '1' : '0';
    return on;
}

int GetLocalHWSimState(char* out) {
    int fd = openLine(SIMDETECT_FILE, O_RDONLY);
    if (fd < 0) {
        *out = s_simulSimState;
        return 100;
    }
    if (pread(fd, out, 1, 0) != 1) {
        *out = s_simulSimState;
    }
    close(fd);
    return fd;
}

int ForwardLocalHWSimState(char c) {
    int fd = openLine(SIMPRESENT_FILE, O_WRONLY);
    if (fd < 0) {
        return fd;
    }
    if (pwrite(fd, &c, 1, 0) != 1) {
        GSM_WRN(GSM_LOG_LEV1, "%s: write failed", SIMPRESENT_FILE);
    }
    close(fd);
    return fd;
}

int GetProductId(char* out) {
    int fd = openLine(PRODUCTID_FILE, O_RDONLY);
    if (fd < 0) {
        return fd;
    }
    if (read(fd, out, 4) != 4) {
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
