/* UART side of the stack kit's port: the controller's serial port and its "btuart" reader. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "bluesdk-linux/bluesdk_port.h"
#include "debug/OSW_debug.h"
#include "util/tarn_time.h"

/* A UART that takes no byte for this long is held (flow control, a stopped controller): the write
 * is given up, and the caller (the stack's lock, the loop) goes on. */
#define UART_WRITE_BOUND_MS 500

/* State of the single port. Both descriptors are -1 while closed. */
static struct {
    int fd;
    /* An eventfd that signals finished writes and also wakes the reader for shutdown. */
    int writeDoneFd;
    UartBringUpRecord record;
    UartBringUpFn bringUp;
    UartCallback callback;
    /* The stop request to the reader; readerStarted instead records that a thread exists which
       must still be joined or detached. */
    atomic_bool readerRunning;
    atomic_bool writeInProgress;
    bool readerStarted;
    pthread_t reader;
} s_uart = {.fd = -1, .writeDoneFd = -1};

static void sleepMs(long ms) {
    /* A negative time becomes 0; cast directly to unsigned it would turn into a huge wait. */
    tarn_time_sleep_ms(ms > 0 ? (uint64_t)ms : 0);
}

/* The callback runs with the hardware lock held, so it excludes other threads that stop the
   hardware. */
static void callBack(uint8_t event) {
    OS_StopHardware();
    if (s_uart.callback) {
        s_uart.callback(event);
    }
    OS_ResumeHardware();
}

/* Must be set before UART_Init, which fails without a hook. */
void UART_SetBringUp(UartBringUpFn bringUp) {
    s_uart.bringUp = bringUp;
}

bool UART_HasBringUp(void) {
    return s_uart.bringUp != NULL;
}

/* Returns the termios code, not a baud rate. Only exact table rates match: 123456 gives 0, which
   is also B0 (hang up), so a caller must check for it before applying the result. */
uint32_t UART_BaudToSpeed(uint32_t baud) {
    static const struct {
        uint32_t baud;
        speed_t speed;
    } table[] = {{9600, B9600},       {38400, B38400},     {57600, B57600},     {115200, B115200},
                 {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
                 {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
                 {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
                 {4000000, B4000000}};
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        if (table[i].baud == baud) {
            return table[i].speed;
        }
    }
    return 0;
}

/* Speed in hundreds of baud as the kit hands it to UART_SetSpeed; others give 115200. */
static uint32_t hundredsToBaud(uint16_t speed) {
    switch (speed) {
        case 9:
            return 9600;
        case 38:
            return 38400;
        case 57:
            return 57600;
        case 230:
        case 2300:
            return 230400;
        case 460:
        case 4600:
            return 460800;
        case 921:
        case 9216:
            return 921600;
        case 1500:
        case 2000:
        case 2500:
        case 3000:
        case 3500:
        case 4000:
            /* These values count thousands of baud, not hundreds: 1500 gives 1500000. Each product
               is a rate in UART_BaudToSpeed's table. */
            return (uint32_t)speed * 1000u;
        default:
            return 115200;
    }
}

static void* readerThread(void* arg) {
    (void)arg;
    OSW_debugThreadBegin();
    /* Sent from this thread, so it can reach the callback before UART_Init has returned. */
    callBack(UART_EVENT_PORT_READY);
    while (atomic_load(&s_uart.readerRunning)) {
        struct pollfd fds[2] = {{.fd = s_uart.fd, .events = POLLIN},
                                {.fd = s_uart.writeDoneFd, .events = POLLIN}};
        /* There is no timeout, so a stop request is noticed only because UART_Shutdown also writes
           to writeDoneFd. */
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            OSW_debugError("Poll Error");
            atomic_store(&s_uart.readerRunning, false);
            break;
        }
        /* The wake-up may be the one from UART_Shutdown, which must not be reported as a finished
           write. */
        if (!atomic_load(&s_uart.readerRunning)) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            /* The read resets the eventfd to zero, so several signals that piled up are handled in
               one go. */
            uint64_t count;
            (void)!read(s_uart.writeDoneFd, &count, sizeof count);
            do {
                /* Cleared before the callback, because the callback may call UART_Write, which
                   sets it again and makes the loop report that write too. */
                atomic_store(&s_uart.writeInProgress, false);
                callBack(UART_EVENT_WRITE_COMPLETE);
            } while (atomic_load(&s_uart.writeInProgress) && atomic_load(&s_uart.readerRunning));
        }
        if (fds[0].revents & POLLIN) {
            /* Nothing is read here: the callback has to call UART_Read, or the next poll returns
               at once for the same bytes. */
            callBack(UART_EVENT_DATA_READY);
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            /* The far side went away: avoid spinning on a dead port. */
            sleepMs(10);
        }
    }
    return NULL;
}

static bool configurePort(int fd, const UartBringUpRecord* record) {
    speed_t speed = UART_BaudToSpeed(record->speed);
    if (speed == 0) {
        OSW_ERROR("unsupported UART speed %u", (unsigned)record->speed);
        return false;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        return false;
    }
    /* Must come before the parity choice, because cfmakeraw clears PARENB. */
    cfmakeraw(&tio);
    /* CLOCAL ignores the modem control lines, so a missing carrier does not matter. */
    tio.c_cflag |= CREAD | CLOCAL | CS8;
    tio.c_cflag &= ~(unsigned)CSTOPB;
    tio.c_lflag &= ~(unsigned)ICANON;
    tio.c_iflag |= INPCK;
    switch (record->parity) {
        case 1:
        case 6:
            tio.c_cflag |= PARENB;
            break;
        case 3:
        case 7:
            tio.c_cflag &= ~(unsigned)PARENB;
            break;
        default:
            /* Leaves before tcsetattr, so a refused kind does not change the port's settings. */
            return false;
    }
    if (record->flowControl) {
        tio.c_cflag |= CRTSCTS;
    } else {
        tio.c_cflag &= ~(unsigned)CRTSCTS;
    }
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return false;
    }
    /* Drops bytes that were queued under the old settings. */
    tcflush(fd, TCIOFLUSH);
    return true;
}

/* Returns 2 once the reader runs and 1 when bring-up, opening or configuring fails. An open port
   must be shut down first, since its descriptor is overwritten here. */
uint8_t UART_Init(UartCallback callback) {
    s_uart.callback = callback;
    s_uart.fd = -1;
    atomic_store(&s_uart.readerRunning, false);
    atomic_store(&s_uart.writeInProgress, false);
    if (!s_uart.bringUp || s_uart.bringUp(&s_uart.record) < 0) {
        return 1;
    }
    /* Guarantees a terminated path even if the hook filled the whole array. */
    s_uart.record.port[sizeof s_uart.record.port - 1] = 0;
    int fd;
    do {
        /* With O_NONBLOCK a read without data returns at once, and a full output queue gives
           EAGAIN, on which UART_Write's time bound relies. */
        fd = open(s_uart.record.port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return 1;
    }
    if (!configurePort(fd, &s_uart.record)) {
        close(fd);
        return 1;
    }
    s_uart.fd = fd;
    s_uart.writeDoneFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s_uart.writeDoneFd < 0) {
        return 0;
    }
    /* Set before the thread exists; otherwise the reader could find it false and end at once. */
    atomic_store(&s_uart.readerRunning, true);
    if (pthread_create(&s_uart.reader, NULL, readerThread, NULL) != 0) {
        close(s_uart.fd);
        s_uart.fd = -1;
        atomic_store(&s_uart.readerRunning, false);
        return 1;
    }
    pthread_setname_np(s_uart.reader, "btuart");
    s_uart.readerStarted = true;
    return 2;
}

static void signalWriteDone(void) {
    uint64_t one = 1;
    for (;;) {
        /* Adds 1 to the eventfd counter. As the descriptor is non-blocking, EAGAIN means the
           counter is at its maximum, and the write is retried until the reader has drained it. */
        ssize_t ret = write(s_uart.writeDoneFd, &one, sizeof one);
        if (ret == (ssize_t)sizeof one) {
            return;
        }
        OSW_debugError("ret[%d], errno[%d][%s]", (int)ret, errno, strerror(errno));
        if (errno != EAGAIN && errno != EINTR) {
            OSW_debugPanic("Couldn't signal BlueSDK");
        }
        sleepMs(10);
    }
}

uint8_t UART_Shutdown(void) {
    /* Cleared before the wake-up below, so the reader sees the stop as soon as its poll returns. */
    atomic_store(&s_uart.readerRunning, false);
    /* Wake the reader and wait for it before the descriptors go away. */
    if (s_uart.readerStarted) {
        uint64_t one = 1;
        (void)!write(s_uart.writeDoneFd, &one, sizeof one);
        /* The callback may call this on the reader thread itself. A thread cannot join itself, so
           it is detached and ends on its own. */
        if (!pthread_equal(pthread_self(), s_uart.reader)) {
            pthread_join(s_uart.reader, NULL);
        } else {
            pthread_detach(s_uart.reader);
        }
        s_uart.readerStarted = false;
    }
    if (s_uart.fd >= 0) {
        /* Output too: a close waits for output that flow control holds. */
        tcflush(s_uart.fd, TCIOFLUSH);
        close(s_uart.fd);
        /* Back to -1, so a repeated shutdown finds nothing left to close. */
        s_uart.fd = -1;
    }
    if (s_uart.writeDoneFd >= 0) {
        close(s_uart.writeDoneFd);
        s_uart.writeDoneFd = -1;
    }
    return 0;
}

uint16_t UART_Read(uint8_t* buffer, uint16_t n) {
    ssize_t ret;
    do {
        ret = read(s_uart.fd, buffer, n);
    } while (ret < 0 && errno == EINTR);
    /* 0 stands for no data as well as for an error; the caller cannot tell them apart. */
    return ret < 0 ? 0 : (uint16_t)ret;
}

/* Returns the number of bytes the driver took, which may be fewer than n: if 100 of 200 are taken,
   it returns 100, signals completion and leaves the rest to the caller. 0 is also the result when
   it gives up. */
uint16_t UART_Write(const uint8_t* buffer, uint16_t n) {
    atomic_store(&s_uart.writeInProgress, true);
    const uint64_t end = tarn_time_now_ms() + UART_WRITE_BOUND_MS;
    for (;;) {
        ssize_t ret = write(s_uart.fd, buffer, n);
        if (ret >= 0) {
            signalWriteDone();
            return (uint16_t)ret;
        }
        /* Saved first, because the logging calls may change errno. */
        int err = errno;
        OSW_debugError("ret[%d], errno[%d][%s]", (int)ret, err, strerror(err));
        OSW_debugError("%s() memdump @ %p [%s], size: %u", "UART_Write", (const void*)buffer, "buffer",
                       (unsigned)n);
        OSW_debugMemDump(0, buffer, n);
        if (err != EAGAIN && err != EINTR) {
            OSW_debugError("ret[%d], errno[%d][%s]", (int)ret, err, strerror(err));
            return 0;
        }
        /* Checked after an attempt, so at least one write is tried. With 20 ms pauses, the 500 ms
           bound allows about 25 retries. */
        if (tarn_time_now_ms() >= end) {
            OSW_ERROR("UART took nothing for %d ms, %u bytes not written", UART_WRITE_BOUND_MS, (unsigned)n);
            return 0;
        }
        sleepMs(20);
    }
}

void UART_SetSpeed(uint16_t speed) {
    /* Cannot be 0, because hundredsToBaud yields only rates that the table holds. */
    speed_t termiosSpeed = UART_BaudToSpeed(hundredsToBaud(speed));
    struct termios tio;
    /* A closed port or an unchanged speed returns here, without the 50 ms wait below. */
    if (s_uart.fd < 0 || tcgetattr(s_uart.fd, &tio) != 0 || cfgetospeed(&tio) == termiosSpeed) {
        return;
    }
    cfsetispeed(&tio, termiosSpeed);
    cfsetospeed(&tio, termiosSpeed);
    tcsetattr(s_uart.fd, TCSANOW, &tio);
    sleepMs(50);
}

uint16_t UART_GetDefaultSpeed(void) {
    /* In hundreds of baud; UART_SetSpeed turns it into 921600. */
    return 9216;
}
