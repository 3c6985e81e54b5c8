/*
 * Brings a Bluetooth controller up over its UART: it splits a configuration string, pulses the
 * reset line, sends the HCI reset, raises the speed, loads the patch file, raises the speed again,
 * then sets the address and the PCM parameters. Every packet goes through command, which waits for
 * one event and remembers the first failure, so later steps can run on without sending anything.
 * The configuration and the reply buffer are static and have no lock, so only one bring-up may run
 * at a time.
 */
#define _GNU_SOURCE
#include "bluesdk-linux/bcm_bringup.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "bluesdk-linux/btconf.h"
#include "debug/OSW_debug.h"
#include "util/tarn_file.h"
#include "util/tarn_path.h"
#include "util/tarn_time.h"

/* Five fields separated by commas: port, speed, flow control, reset line and settings file. */
static char s_config[256] = "/dev/tarn/bthu/port,921600,hard,/dev/tarn/bthu/reset,/dev/tarn/bthu/btconf.conf";
static const char* const kPatchFile = "config/bluetooth/broadcom/BCM89359B1_002.002.014.0102.0121_2dBm.hcd";
/* How long one command may take, its write and its reply (ms, on the time scale). */
static const uint64_t kCommandMs = 1000;
/* Holds the latest event only, since each command overwrites it. An event is at most 3 + 255 = 258
   bytes, which fits. */
static uint8_t s_buffer[4 + 1024];

/* The controller's UART while the bring-up holds it. Once a command has failed (no reply in time,
 * the UART failed or closed) the controller is given up: later commands send nothing and give that
 * result again. */
typedef struct {
    int fd;
    /* Starts at 1, and command stores every outcome here; from the first value below 1 on nothing
       more is sent. */
    int result;
} Uart;

/* Takes effect at the next bring-up, which splits the string anew each time. */
void setBluetoothConfigurationData(const char* text) {
    setConfigString(s_config, sizeof s_config, text);
}

/* Returns the buffer itself, so a later change of the configuration shows through the pointer. */
const char* getBluetoothConfigurationData(void) {
    return s_config;
}

/* Fixed waits follow the time scale like every long timer. */
static void sleepMs(long ms) {
    /* A negative time becomes 0; cast directly to unsigned it would be a huge wait. */
    tarn_time_sleep_ms(tarn_time_scaled_ms(ms > 0 ? (uint64_t)ms : 0));
}

/* Waits until the UART is ready for the events (POLLIN or POLLOUT) or the deadline (seam ms) has
 * passed: 1 ready, 0 time-out, -1 failure, -2 closed. */
static int wait4Uart(int fd, short events, uint64_t deadline) {
    struct pollfd p = {.fd = fd, .events = events};
    int n;
    do {
        /* The remaining time is worked out again in each round, so signals cannot stretch the
           wait. Past the deadline poll still looks once without waiting, and a UART that is ready
           then still counts as ready. */
        uint64_t now = tarn_time_now_ms();
        n = poll(&p, 1, now < deadline ? (int)(deadline - now) : 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        OSW_debugError("POLL error");
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    /* Tested before the hang-up, so data that came before a close can still be read. */
    if (p.revents & events) {
        return 1;
    }
    if (p.revents & (POLLHUP | POLLNVAL)) {
        OSW_debugError("%s() Uart closed", __func__);
        return -2;
    }
    OSW_debugError("%s() Uart error", __func__);
    return -1;
}

/* The whole packet, waiting for room while the UART takes nothing; as wait4Uart. */
static int uartWrite(int fd, const uint8_t* data, size_t n, uint64_t deadline) {
    if (fd < 0) {
        OSW_debugError("corrupted fd");
        return -1;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(fd, data + done, n - done);
        if (r > 0) {
            /* A write may take only part of the packet; the rest follows from the new offset. */
            done += (size_t)r;
        } else if (r == 0 || errno != EINTR) {
            int w = wait4Uart(fd, POLLOUT, deadline);
            /* Time-out, failure and closure are passed on unchanged, as command stores them. */
            if (w < 1) {
                return w;
            }
        }
    }
    return 1;
}

/* One HCI event into s_buffer: the 3 header bytes, then the parameters; as wait4Uart. */
static int readEvent(int fd, uint64_t deadline) {
    /* The length is known only after the header, so the target grows: with a third byte of 4, want
       goes from 3 to 7. A length of 0 leaves it at 3 and ends the loop. */
    size_t have = 0, want = 3;
    while (have < want) {
        int w = wait4Uart(fd, POLLIN, deadline);
        if (w < 1) {
            return w;
        }
        /* Asks for no more than is still wanted, so bytes of a following event stay in the driver. */
        ssize_t r = read(fd, s_buffer + have, want - have);
        if (r > 0) {
            have += (size_t)r;
        }
        if (have == 3 && want == 3) {
            want = 3 + s_buffer[2];
        }
    }
    return 1;
}

/* Sends a command and reads its reply, both within one bound: >= 1 answered, 0 not in time, -1
 * failed, -2 closed. */
static int command(Uart* uart, const uint8_t* packet, size_t n) {
    if (uart->result < 1) {
        return uart->result;
    }
    /* One deadline covers both halves: if the write takes 300 of 1000 ms, 700 are left for the
       reply. */
    uint64_t deadline = tarn_time_now_ms() + tarn_time_scaled_ms(kCommandMs);
    int result = uartWrite(uart->fd, packet, n, deadline);
    if (result == 1) {
        /* A reply is one whole event, whatever it contains; a caller that needs the content looks
           into s_buffer before the next command. */
        result = readEvent(uart->fd, deadline);
    }
    if (result == 0) {
        OSW_debugError("%s() timeout", __func__);
    }
    uart->result = result;
    return result;
}

/* Changes this end of the line only, and at once. The controller must have been told the new speed
   before. */
static int setLocalSpeed(int fd, uint32_t baud) {
    speed_t speed = UART_BaudToSpeed(baud);
    struct termios tio;
    if (speed == 0 || tcgetattr(fd, &tio) != 0) {
        OSW_debugError("unsupported baud rate %u.\n", (unsigned)baud);
        return -1;
    }
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    return tcsetattr(fd, TCSANOW, &tio);
}

/* Packet type 1 (command), the opcode 0x0C03 with its low byte first, and a parameter length of 0.
   The other packets are built the same way. */
static const uint8_t kReset[] = {0x01, 0x03, 0x0C, 0x00};

static int processBaudrate(Uart* uart, uint32_t speed) {
    OSW_debugOut(1, "%s() speed=%d", __func__, (int)speed);
    OSW_debugOut(1, "%s() baudrate=%d", __func__, (int)speed);
    if (speed > 3000000) {
        const uint8_t clock[] = {0x01, 0x45, 0xFC, 0x01, 0x01};
        command(uart, clock, sizeof clock);
    }
    /* The speed goes low byte first: 921600 is 0x000E1000, sent as 00 10 0E 00. */
    uint8_t rate[] = {0x01,
                      0x18,
                      0xFC,
                      0x06,
                      0x00,
                      0x00,
                      (uint8_t)speed,
                      (uint8_t)(speed >> 8),
                      (uint8_t)(speed >> 16),
                      (uint8_t)(speed >> 24)};
    int result = command(uart, rate, sizeof rate);
    /* The reply still arrives at the old speed, so the local side changes only afterwards. A
       time-out (0) changes it too; a negative result does not. */
    if (result >= 0) {
        setLocalSpeed(uart->fd, speed);
    }
    OSW_debugOut(1, "%s() Baudrate done", __func__);
    return result;
}

static int processPatchRam(Uart* uart) {
    OSW_debugOut(1, "%s() processPatchRam", __func__);
    char* patch = NULL;
    size_t size = 0;
    if (tarn_file_read(kPatchFile, &patch, &size) != 0) {
        OSW_debugError("file open error: %s", kPatchFile);
        /* Without a patch file the line goes back to 115200 and the controller is reset. The
           result 0 then makes ReconfigureBtChip skip its remaining steps. */
        setLocalSpeed(uart->fd, 115200);
        command(uart, kReset, sizeof kReset);
        sleepMs(10);
        return 0;
    }
    const uint8_t minidriver[] = {0x01, 0x2E, 0xFC, 0x00};
    int result = command(uart, minidriver, sizeof minidriver);
    sleepMs(1);
    /* Records: opcode (2 bytes), parameter length, parameters; sent after the packet type. */
    size_t at = 0;
    /* The first test guards the read of the length byte, the second the parameters, so a cut-off
       last record is not sent. As at never passes size, the subtractions cannot wrap. The cast
       matters where char is signed: a length of 200 would read as -56. */
    while (size - at >= 3 && size - at - 3 >= (uint8_t)patch[at + 2]) {
        size_t length = 3 + (uint8_t)patch[at + 2];
        /* Room for the largest record: packet type, 3 header bytes and 255 parameters. A length
           byte of 46 gives a record of 49 bytes and a packet of 50. */
        uint8_t packet[1 + 3 + 255];
        packet[0] = 0x01;
        memcpy(packet + 1, patch + at, length);
        /* The result need not be tested here: after a failure the remaining calls send nothing,
           and the caller's next command returns that failure. */
        command(uart, packet, 1 + length);
        at += length;
    }
    free(patch);
    /* The reset after the records is sent at 115200, so the caller has to raise the speed once
       more. */
    setLocalSpeed(uart->fd, 115200);
    command(uart, kReset, sizeof kReset);
    sleepMs(10);
    return result;
}

/* Returns nothing, since a missing file or address does not stop the bring-up. A failed command
   shows up in the next one through uart->result. */
static void setDevDepended(Uart* uart, const char* settings) {
    OSW_debugOut(1, "%s() %s", __func__, settings);
    if (!settings[0]) {
        return;
    }
    int error = 0;
    FILE* file = openConf(settings, &error);
    if (!file) {
        if (error == ENOENT) {
            OSW_debugError("Conf. file does not exist");
        }
        return;
    }
    uint8_t address[6];
    int got = getLocalAddress(file, address, sizeof address);
    closeConf(file);
    if (got != 0) {
        return;
    }
    /* The address goes out reversed: 00:11:22:33:44:55 is sent as 55 44 33 22 11 00. */
    uint8_t write[] = {0x01,       0x01,       0xFC,       0x06,       address[5],
                       address[4], address[3], address[2], address[1], address[0]};
    OSW_debugOut(1, "%s() processAddr", __func__);
    command(uart, write, sizeof write);
    const uint8_t read[] = {0x01, 0x09, 0x10, 0x00};
    /* The reply's parameters are a packet count (1 byte), the opcode (2), a status (1) and the
       address (6), hence at least 10. The address starts 4 bytes into them, behind the 3 header
       bytes. */
    if (command(uart, read, sizeof read) == 1 && s_buffer[2] >= 10) {
        const uint8_t* a = s_buffer + 3 + 4;
        OSW_debugOut(1, "%s() BT MAC: %02x:%02x:%02x:%02x:%02x:%02x", __func__, a[0], a[1], a[2], a[3], a[4],
                     a[5]);
    }
}

static int openUart(const char* port, int hard) {
    OSW_debugOut(1, "%s() speed=%d", __func__, 115200);
    int fd;
    do {
        /* Non-blocking, so neither the open nor a later read or write can hang; wait4Uart does the
           waiting with a deadline. */
        fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        OSW_debugError("open() failed: %d", errno);
        return -1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    /* With HUPCL off, closing the port does not drop DTR, which pulseReset may be using as the
       reset line. */
    tio.c_cflag &= ~(tcflag_t)(CSTOPB | PARENB | HUPCL);
    tio.c_iflag |= INPCK;
    tio.c_lflag &= ~(tcflag_t)ICANON;
    if (hard) {
        tio.c_cflag |= CRTSCTS;
    } else {
        tio.c_cflag &= ~(tcflag_t)CRTSCTS;
    }
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return -1;
    }
    /* Throws away bytes from before the set-up, which would otherwise be taken for the first
       reply. */
    tcflush(fd, TCIOFLUSH);
    return fd;
}

/* Without blocking: a FIFO without a reader (or a device that is not ready) is refused. */
static void writeLevel(const char* path, const char* level) {
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        OSW_debugError("reset line %s open error[%s]", path, strerror(errno));
        return;
    }
    (void)!pwrite(fd, level, 1, 0);
    close(fd);
}

static void pulseReset(int fd, const char* reset) {
    char path[512];
    /* A reset field that is no absolute path, or whose path cannot be built, falls through to the
       DTR line of the UART. */
    if (reset[0] == '/' && tarn_path(path, sizeof path, reset) >= 0) {
        writeLevel(path, "0");
        sleepMs(100);
        writeLevel(path, "1");
        return;
    }
    int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIC, &dtr);
    sleepMs(100);
    ioctl(fd, TIOCMBIS, &dtr);
}

int ReconfigureBtChip(UartBringUpRecord* cfg) {
    OSW_ASSERT(cfg);
    char fields[5][256] = {{0}};
    const char* p = s_config;
    for (int i = 0; i < 5; ++i) {
        /* Copies at most 255 characters into a zeroed field, so each stays terminated. At the end
           of the string p stays on the final zero, so "a,b" gives two fields and three empty ones. */
        size_t n = strcspn(p, ",");
        memcpy(fields[i], p, n < 255 ? n : 255);
        p += n + (p[n] == ',');
    }
    char port[512];
    if (tarn_path(port, sizeof port, fields[0]) < 0) {
        port[0] = 0;
    }
    memset(cfg, 0, sizeof *cfg);
    /* A longer port name is cut to fit the record, and the cut name is the one opened below. The
       record is filled even when the open fails. */
    size_t portLength = strnlen(port, sizeof cfg->port - 1);
    memcpy(cfg->port, port, portLength);
    cfg->port[portLength] = '\0';
    /* Base 0 accepts a 0x prefix as well; an empty field gives 0. */
    cfg->speed = (uint32_t)strtoul(fields[1], NULL, 0);
    cfg->flowControl = strcmp(fields[2], "hard") == 0;
    cfg->parity = 3;
    OSW_debugOut(1, "%s() port: [%s], speed: [%u], flow: [%s], reset: [%s]", __func__, cfg->port,
                 (unsigned)cfg->speed, cfg->flowControl ? "rts/cts" : "none",
                 fields[3][0] == '/' ? fields[3] : "DTR");

    int result;
    int fd = openUart(cfg->port, (int)cfg->flowControl);
    if (fd < 0) {
        OSW_debugError("%s() uart open error", __func__);
        result = -1;
    } else {
        Uart uart = {.fd = fd, .result = 1};
        pulseReset(fd, fields[3]);
        OSW_debugOut(1, "%s() processReset", __func__);
        result = command(&uart, kReset, sizeof kReset);
        if (result >= 1) {
            OSW_debugOut(1, "%s() processBaudrate", __func__);
            result = processBaudrate(&uart, cfg->speed);
        }
        if (result >= 1) {
            result = processPatchRam(&uart);
            if (result >= 1) {
                /* The second rise is needed because processPatchRam leaves both ends at 115200. */
                result = processBaudrate(&uart, cfg->speed);
            }
        }
        if (result >= 1) {
            setDevDepended(&uart, fields[4]);
            OSW_debugOut(1, "%s() processSCOPcm", __func__);
            const uint8_t pcm[] = {0x01, 0x1C, 0xFC, 0x05, 0x00, 0x04, 0x00, 0x01, 0x01};
            /* Also returns any failure that setDevDepended left behind, as command then sends
               nothing. */
            result = command(&uart, pcm, sizeof pcm);
            if (result >= 1) {
                const uint8_t format[] = {0x01, 0x1E, 0xFC, 0x05, 0x00, 0x00, 0x03, 0x00, 0x00};
                result = command(&uart, format, sizeof format);
            }
        }
        /* What the controller did not take is dropped, so the close never waits behind flow control. */
        tcflush(fd, TCIOFLUSH);
        OSW_debugOut(1, "%s() Closing serial port...", __func__);
        close(fd);
        OSW_debugOut(1, "%s() serial port closed!", __func__);
    }
    /* Waited after a failure as well, even when the port could not be opened. */
    sleepMs(500);
    OSW_debugOut(1, "%s() exit", __func__);
    return result;
}
