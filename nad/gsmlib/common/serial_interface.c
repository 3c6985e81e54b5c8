/*
 * Builds port records whose function pointers lead to one of four back ends, and implements the
 * serial one. gsm_CreateInterface fills in the pointers and copies the descriptor but opens
 * nothing, so handle is still null in a new record. OpenPort allocates the handle that the other
 * serial functions take and ClosePort frees. gsm_DestroyInterface releases the record alone, so
 * the handle has to be closed beforehand.
 */
#include "nad/gsmlib/common/serial_interface.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_path.h"

typedef struct {
    int fd;
} serial_handle_t;

static int nameHasAny(const char* name, const char* const* parts) {
    for (; *parts != NULL; ++parts) {
        if (strstr(name, *parts) != NULL) {
            return 1;
        }
    }
    return 0;
}

port* gsm_CreateInterface(const char* descr) {
    static const char* const serialNames[] = {"Com",   "COM",   "dev/tty",     "dev/pty",
                                              "Usart", "stdin", "port-at-mux", NULL};
    OSW_ASSERT(descr);
    port* p = (port*)calloc(1, sizeof(port));
    OSW_ASSERT(p);
    /* Matches are case-sensitive substrings and the serial names come first, so a descriptor with
       both "COM" and "Mux" in it becomes a serial port. */
    if (nameHasAny(descr, serialNames)) {
        p->open = OpenPort;
        p->close = ClosePort;
        p->read = ReadPort;
        p->write = WritePort;
        p->ioctl = IoCtl;
    } else if (strstr(descr, "Mux") != NULL) {
        p->open = openMux;
        p->close = closeMux;
        p->read = readMux;
        p->write = writeMux;
        p->ioctl = ioctlMux;
    } else if (strstr(descr, "ClIf") != NULL) {
        p->open = open_cl;
        p->close = close_cl;
        p->read = read_cl;
        p->write = write_cl;
        p->ioctl = ioctl_cl;
    } else if (strstr(descr, "PhoneService_SapDataServer") != NULL) {
        p->open = OpenSocket;
        p->close = CloseSocket;
        p->read = ReadSocket;
        p->write = WriteSocket;
        p->ioctl = sIoCtl;
    } else {
        GSM_ERR(GSM_LOG_LEV1, "Not supported interface :%s", descr);
        free(p);
        return NULL;
    }
    p->sdesc = strdup(descr);
    OSW_ASSERT(p->sdesc);
    return p;
}

void gsm_DestroyInterface(port* p) {
    OSW_ASSERT(p);
    free(p->sdesc);
    free(p);
}

static speed_t speedFor(int baud, int* known) {
    *known = 1;
    switch (baud) {
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 9600:
            return B9600;
        default:
            *known = 0;
            return B0;
    }
}

void* OpenPort(const char* name, int baud) {
    if (name == NULL) {
        return NULL;
    }
    int fd;
    struct termios tio;
    if (strcmp(name, "stdin") == 0) {
        /* Working on a duplicate lets ClosePort close its own descriptor and leave descriptor 0
           open. O_NONBLOCK belongs to the shared open file, though, so it applies to descriptor 0
           too. */
        fd = dup(0);
        if (fd < 0) {
            return NULL;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (tcgetattr(fd, &tio) == 0) {
            tio.c_iflag &= ~(tcflag_t)(INPCK | ISTRIP | INLCR | ICRNL | IXON | IXOFF);
            tio.c_lflag &= ~(tcflag_t)ICANON;
            tcsetattr(fd, TCSANOW, &tio);
        }
    } else {
        char path[512];
        if (tarn_path(path, sizeof(path), name) < 0) {
            return NULL;
        }
        /* O_NOCTTY keeps the device from becoming the controlling terminal; O_NONBLOCK keeps open
           and later reads from waiting. */
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            return NULL;
        }
        if (tcgetattr(fd, &tio) == 0) {
            tio.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB);
            tio.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
            tio.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
            tio.c_iflag &= ~(tcflag_t)(INPCK | ISTRIP | INLCR | ICRNL | IXON | IXOFF);
            tio.c_oflag &= ~(tcflag_t)(OPOST | ONLCR | OCRNL | ONLRET | OFILL | OFDEL);
            int known = 0;
            speed_t speed = speedFor(baud, &known);
            /* A rate outside the table, say 38400, leaves the device at its current speed; the B0
               from speedFor must not be set, as it means hang up. */
            if (known) {
                cfsetispeed(&tio, speed);
                cfsetospeed(&tio, speed);
            }
            /* Drops bytes queued under the old settings before the new ones apply. */
            tcflush(fd, TCIOFLUSH);
            tcsetattr(fd, TCSANOW, &tio);
        }
    }
    serial_handle_t* h = (serial_handle_t*)malloc(sizeof(serial_handle_t));
    if (h == NULL) {
        close(fd);
        return NULL;
    }
    h->fd = fd;
    return h;
}

int ReadPort(void* handle, char* buffer, int size) {
    ssize_t n = read(((serial_handle_t*)handle)->fd, buffer, (size_t)size);
    /* An idle non-blocking line makes read fail with EAGAIN, so a failure is reported as 0 bytes. */
    return n < 0 ? 0 : (int)n;
}

int WritePort(void* handle, const char* data, int length) {
    /* A negative result is passed on here, and the count may be smaller than length. */
    return (int)write(((serial_handle_t*)handle)->fd, data, (size_t)length);
}

int ClosePort(void* handle) {
    close(((serial_handle_t*)handle)->fd);
    free(handle);
    return 0;
}

int IoCtl(void* handle, int value) {
    (void)handle;
    (void)value;
    return 0;
}
