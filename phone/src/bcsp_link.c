/*
 * Runs a BCSP link over a UART with two threads. The caller's thread opens the port, resets the
 * chip, exchanges SYNC and CONF and sends packets; the receive thread turns bytes into frames,
 * raises signal bits for link messages, acknowledges reliable packets and queues payloads for the
 * caller. Both share s_bc: the write lock covers outgoing frames, the queue lock the payload list,
 * and an eventfd beside the signal bits wakes the waiter. The calls go open, establish, send and
 * read, then close, with finish after the last close.
 */
#define _GNU_SOURCE
#include "phone/src/bcsp_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "bluesdk-linux/bcsp.h"
#include "debug/OSW_debug.h"
#include "util/tarn_time.h"

#define LINK_CYCLES 19
#define LINK_WAIT_MS 100
/* A frame takes 45 ms at the most at 115200 baud: a UART that takes none of it for this long
 * (scaled) is held. */
#define WRITE_MS 500

enum { SIG_SYNC = 1, SIG_SYNC_RESP = 2, SIG_CONF = 4, SIG_CONF_RESP = 8, SIG_PAYLOAD = 16 };
/* 1 | 2 | 4 | 8 = 0x0F, which leaves SIG_PAYLOAD (16) outside the mask. */
#define LINK_SIGNALS 0x0Fu

/* receiveFrame tells the four link messages apart by their first byte alone, so its table must
   change together with these arrays. */
static const uint8_t kSync[4] = {0xDA, 0xDC, 0xED, 0xED};
static const uint8_t kSyncResp[4] = {0xAC, 0xAF, 0xEF, 0xEE};
static const uint8_t kConf[4] = {0xAD, 0xEF, 0xAC, 0xED};
static const uint8_t kConfResp[4] = {0xDE, 0xAD, 0xD0, 0xD0};

/* Node and bytes share one allocation, so a single free releases both; whoever takes a node off
   the queue frees it. */
typedef struct Payload {
    struct Payload* next;
    size_t length;
    uint8_t data[];
} Payload;

static struct {
    int fd;
    int event;                     /* wakes the waiter; the signals themselves are in `signals` */
    atomic_uint_least64_t signals; /* SIG_* bits raised since the waiter last took them */
    pthread_t thread;
    bool threadStarted;
    atomic_bool stop;
    pthread_mutex_t writeLock;
    pthread_mutex_t queueLock;
    /* Both are NULL when the queue is empty; queuePayload tests tail to find that out. */
    Payload* head;
    Payload* tail;
    uint8_t txSeq;
    uint8_t txAck;
    uint8_t rxExpected; /* receive thread only */
} s_bc = {
    .fd = -1, .event = -1, .writeLock = PTHREAD_MUTEX_INITIALIZER, .queueLock = PTHREAD_MUTEX_INITIALIZER};

static void sleepMs(uint64_t ms) {
    tarn_time_sleep_ms(tarn_time_scaled_ms(ms));
}

/* ---- sending */

/* Writes the whole frame within WRITE_MS; false when the UART did not take it (or is closed). The
 * write lock is held meanwhile, so the receive thread's acknowledgements wait at most as long. */
static bool sendPacket(bool reliable, uint8_t channel, const uint8_t* payload, size_t n) {
    uint8_t frame[BCSP_MAX_FRAME];
    pthread_mutex_lock(&s_bc.writeLock);
    BcspHeader h = {.crc = true, .reliable = reliable, .channel = channel};
    if (reliable) {
        h.seq = s_bc.txSeq;
        h.ack = s_bc.txAck;
    } else if (channel == BCSP_CHANNEL_ACK) {
        /* The acknowledgement carries the number expected next, so receiveFrame has to update
           rxExpected before it sends one. */
        h.ack = s_bc.rxExpected;
    }
    size_t size = bcsp_encode(&h, payload, n, frame, sizeof frame);
    if (size == 0) {
        OSW_ERROR("packet of %u bytes too long", (unsigned)n);
        pthread_mutex_unlock(&s_bc.writeLock);
        return false;
    }
    if (reliable) {
        /* Three-bit numbers: 7 is followed by 0. Numbering and writing happen under one hold of
           the lock, so frames leave in sequence order. */
        s_bc.txSeq = (uint8_t)((s_bc.txSeq + 1) & 7);
        s_bc.txAck = (uint8_t)((s_bc.txAck + 1) & 7);
    }
    if (s_bc.fd < 0) {
        OSW_ERROR("corrupted fd");
        pthread_mutex_unlock(&s_bc.writeLock);
        return false;
    }
    const uint64_t end = tarn_time_now_ms() + tarn_time_scaled_ms(WRITE_MS);
    size_t done = 0;
    /* The port is non-blocking and may take a frame in parts: of 60 bytes 40 may go at once, then
       EAGAIN leads to a poll for the time left, and the last 20 follow. The clock counts only
       after a write that took nothing, so a frame that keeps moving is not cut off. */
    while (done < size) {
        ssize_t r = write(s_bc.fd, frame + done, size - done);
        if (r > 0) {
            done += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        const uint64_t now = tarn_time_now_ms();
        if (r == 0 || errno != EAGAIN || now >= end) {
            break;
        }
        struct pollfd p = {.fd = s_bc.fd, .events = POLLOUT};
        (void)poll(&p, 1, (int)(end - now));
    }
    pthread_mutex_unlock(&s_bc.writeLock);
    if (done < size) {
        OSW_ERROR("UART took %u of %u bytes", (unsigned)done, (unsigned)size);
        return false;
    }
    return true;
}

/* ---- receiving */

/* The signals are bits: an event counter would add two SYNC RESPs up to a CONF. */
static void signalEvent(uint64_t value) {
    /* The bit is set before the eventfd is written, so a waiter that wakes up finds it. */
    atomic_fetch_or(&s_bc.signals, value);
    if (s_bc.event >= 0) {
        const uint64_t one = 1;
        (void)!write(s_bc.event, &one, sizeof one);
    }
}

static void clearSignals(void) {
    /* The eventfd is non-blocking: with no wake-up pending this read fails at once instead of
       hanging. */
    uint64_t stale;
    (void)!read(s_bc.event, &stale, sizeof stale);
    atomic_store(&s_bc.signals, 0);
}

/* Takes the signals raised, waiting up to ms (already scaled) for one; 0 when nothing was signalled. */
static uint64_t wait4cond(uint64_t ms) {
    /* A scaled wait may come out as 0; it still gets 1 ms. */
    const uint64_t end = tarn_time_now_ms() + (ms == 0 ? 1 : ms);
    uint64_t value;
    while ((value = atomic_exchange(&s_bc.signals, 0)) == 0) {
        const uint64_t now = tarn_time_now_ms();
        if (now >= end) {
            break;
        }
        struct pollfd p = {.fd = s_bc.event, .events = POLLIN};
        int n;
        do {
            n = poll(&p, 1, (int)(end - now));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            /* A last look catches a signal raised just as the poll timed out. */
            return atomic_exchange(&s_bc.signals, 0);
        }
        /* Resets the counter before the loop takes the bits again. A signal raised after this read
           writes the eventfd anew, so its wake-up is not lost; the other order could swallow it. */
        uint64_t wakeUps;
        (void)!read(s_bc.event, &wakeUps, sizeof wakeUps);
    }
    return value;
}

static void queuePayload(const uint8_t* data, size_t n) {
    Payload* p = malloc(sizeof *p + n);
    if (!p) {
        OSW_ERROR("Can not allocate enough memory");
        return;
    }
    p->next = NULL;
    p->length = n;
    memcpy(p->data, data, n);
    pthread_mutex_lock(&s_bc.queueLock);
    if (s_bc.tail) {
        s_bc.tail->next = p;
    } else {
        s_bc.head = p;
    }
    s_bc.tail = p;
    pthread_mutex_unlock(&s_bc.queueLock);
    /* Raised only once the node is linked, so the woken reader finds it in the queue. */
    signalEvent(SIG_PAYLOAD);
}

static void discardPayloads(void) {
    pthread_mutex_lock(&s_bc.queueLock);
    while (s_bc.head) {
        Payload* p = s_bc.head;
        s_bc.head = p->next;
        free(p);
    }
    s_bc.tail = NULL;
    pthread_mutex_unlock(&s_bc.queueLock);
}

static Payload* takePayload(void) {
    pthread_mutex_lock(&s_bc.queueLock);
    Payload* p = s_bc.head;
    if (p) {
        s_bc.head = p->next;
        if (!s_bc.head) {
            s_bc.tail = NULL;
        }
    }
    pthread_mutex_unlock(&s_bc.queueLock);
    return p;
}

/* The oldest queued payload, waiting until the seam's time end for one; its full length, 0 when
 * none. A signal may be left from a payload taken without waiting, so one wake-up alone proves
 * nothing: the wait goes on until a payload is there or the time is up. */
static size_t readPayload(uint8_t* buffer, size_t size, uint64_t end) {
    /* The queue is looked at before the clock, so a deadline already past still yields a payload
       that is waiting. */
    Payload* p = takePayload();
    while (!p) {
        const uint64_t now = tarn_time_now_ms();
        if (now >= end) {
            break;
        }
        (void)wait4cond(end - now);
        p = takePayload();
    }
    if (!p) {
        return 0;
    }
    size_t n = p->length;
    /* At most size bytes are copied: a 100-byte payload read into a 64-byte buffer fills the 64
       and returns 100, which shows the caller that it was cut. An empty payload returns 0, just
       like a timeout. */
    memcpy(buffer, p->data, n < size ? n : size);
    free(p);
    return n;
}

static void receiveFrame(const uint8_t* frame, size_t n) {
    BcspPacket packet;
    BcspError e = bcsp_parse(frame, n, &packet);
    if (e != BCSP_OK) {
        OSW_ERROR("bad frame (%d), %u bytes", (int)e, (unsigned)n);
        return;
    }
    const BcspHeader* h = &packet.header;
    if (h->channel == BCSP_CHANNEL_LINK) {
        static const struct {
            uint8_t first;
            uint64_t signal;
        } kSignals[] = {{0xDA, SIG_SYNC}, {0xAC, SIG_SYNC_RESP}, {0xAD, SIG_CONF}, {0xDE, SIG_CONF_RESP}};
        /* An empty link packet gives 0, which matches no entry and ends in the debug line below. */
        uint8_t first = h->length > 0 ? packet.payload[0] : 0;
        for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
            if (kSignals[i].first == first) {
                signalEvent(kSignals[i].signal);
                return;
            }
        }
        OSW_debugOut(1, "%s() Unknown sync: %02X", "ReceiveBcspData", first);
        return;
    }
    /* Bare acknowledgements from the chip end here as well, so a successful send means only that
       the UART took the bytes. */
    if (h->channel != BCSP_CHANNEL_BCCMD && h->channel != BCSP_CHANNEL_HCI) {
        return;
    }
    if (h->reliable) {
        /* A duplicate is acknowledged again, since the chip repeats a packet whose acknowledgement
           it missed, but its payload must not reach the queue twice. */
        const bool fresh = bcsp_accept_reliable(&s_bc.rxExpected, h->seq);
        sendPacket(false, BCSP_CHANNEL_ACK, NULL, 0);
        if (!fresh) {
            OSW_debugOut(1, "%s() duplicate seq %u dropped", "ReceiveBcspData", h->seq);
            return;
        }
    }
    queuePayload(packet.payload, h->length);
}

static void* ReceiveTaskMain(void* arg) {
    (void)arg;
    OSW_debugThreadBegin();
    OSW_debugOut(1, "%s() started", __func__);
    BcspReceiver rx;
    /* The decoder state lives outside the loop because a frame may be spread over several reads,
       and one read may hold several frames. */
    bcsp_rx_init(&rx);
    while (!atomic_load(&s_bc.stop)) {
        struct pollfd p = {.fd = s_bc.fd, .events = POLLIN};
        /* The timeout makes the thread look at the stop flag about every 100 ms on a quiet line,
           which bounds the join in stopReceiver. */
        int n = poll(&p, 1, 100);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            OSW_ERROR("POLL error");
            break;
        }
        if (n == 0) {
            continue;
        }
        if (p.revents & (POLLHUP | POLLNVAL)) {
            OSW_debugOut(1, "%s() Uart closed", "waitForData");
            OSW_debugOut(1, "%s() Uart closed - leave routine", "waitForData");
            break;
        }
        if (p.revents & POLLERR) {
            OSW_debugOut(1, "%s() Uart error", "waitForData");
        }
        uint8_t bytes[256];
        ssize_t got = read(s_bc.fd, bytes, sizeof bytes);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            BcspRxResult r = bcsp_rx_byte(&rx, bytes[i]);
            if (r == BCSP_RX_FRAME) {
                receiveFrame(rx.buffer, rx.length);
            } else if (r == BCSP_RX_DROPPED) {
                OSW_ERROR("frame too long or badly escaped, dropped");
            }
        }
    }
    OSW_debugOut(1, "%s() <<<<<<<<<<exit>>>>>>>>", __func__);
    return NULL;
}

/* ---- UART and reset */

static void stopReceiver(void) {
    /* The flag stays set when the thread leaves its loop by itself, so it is still joined, and
       joined only once. */
    if (s_bc.threadStarted) {
        atomic_store(&s_bc.stop, true);
        pthread_join(s_bc.thread, NULL);
        s_bc.threadStarted = false;
    }
}

static void closeUart(void) {
    /* The receive thread uses the descriptor without a lock, so it must be gone before the close. */
    stopReceiver();
    if (s_bc.fd >= 0) {
        /* Output too: a close waits for output that flow control holds. */
        tcflush(s_bc.fd, TCIOFLUSH);
        OSW_debugOut(1, "%s() Closing Bcsp Uart Port", __func__);
        /* Under the write lock no sender can be in the middle of a frame, and the next one sees -1
           rather than a closed descriptor. */
        pthread_mutex_lock(&s_bc.writeLock);
        close(s_bc.fd);
        s_bc.fd = -1;
        pthread_mutex_unlock(&s_bc.writeLock);
    }
}

static int openUart(const char* port) {
    OSW_debugOut(1, "%s() Open UART port %s", "ReconfigureBtChip", port);
    int fd;
    do {
        /* O_NONBLOCK is what lets sendPacket keep its time limit: a full output buffer gives
           EAGAIN instead of blocking in write. */
        fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        OSW_ERROR("open() failed: %d", errno);
        return -1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -1;
    }
    /* cfmakeraw clears PARENB, so the parity flags have to be set after it. PARENB without PARODD
       means even parity; CLOCAL ignores the modem status lines. */
    cfmakeraw(&tio);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | PARENB;
    tio.c_cflag &= ~(tcflag_t)(CSTOPB | PARODD | CRTSCTS);
    tio.c_iflag |= INPCK;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0 && errno == EINVAL) {
        /* A port without parity support (a pseudo-terminal) runs without it. */
        OSW_debugOut(1, "%s() no parity on %s", __func__, port);
        tio.c_cflag &= ~(tcflag_t)PARENB;
        tio.c_iflag &= ~(tcflag_t)INPCK;
        if (tcsetattr(fd, TCSANOW, &tio) != 0) {
            close(fd);
            return -1;
        }
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

/* Without blocking: a FIFO without a reader is refused, and a write on one fails (pwrite). */
static void writeLevel(const char* path, const char* level) {
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!pwrite(fd, level, 1, 0);
        close(fd);
    }
}

static void setReset(const char* resetPath, bool asserted) {
    if (resetPath[0] == '/') {
        writeLevel(resetPath, asserted ? "1" : "0");
        return;
    }
    /* Reset is asserted by clearing DTR and released by setting it, which needs the UART to be
       open already. */
    int dtr = TIOCM_DTR;
    ioctl(s_bc.fd, asserted ? TIOCMBIC : TIOCMBIS, &dtr);
}

/* ---- link establishment and commands */

static bool establishLink(void) {
    uint64_t s = 0;
    bool sent = true;
    /* In a plain run cycle 0 sends SYNC and gets SYNC RESP (s = 2), so CONF goes out; cycle 1 gets
       CONF RESP (s = 8) and the link is up. Without an answer the 19 waits add up to 1900 ms
       before scaling. A frame the UART refuses ends the loop early. */
    for (int cycle = 0; cycle < LINK_CYCLES && sent; ++cycle) {
        if (s == 0) {
            sent = sendPacket(false, BCSP_CHANNEL_LINK, kSync, sizeof kSync);
        }
        /* Only the link signals count here; a payload's signal is no answer to SYNC or CONF. */
        uint64_t got = wait4cond(tarn_time_scaled_ms(LINK_WAIT_MS)) & LINK_SIGNALS;
        /* A silent cycle keeps the last signals, so the reply to them is repeated: with s = 2 and
           no answer, CONF is sent again rather than SYNC. */
        if (got != 0) {
            s = got;
        }
        if (s & SIG_SYNC) {
            sent = sent && sendPacket(false, BCSP_CHANNEL_LINK, kSyncResp, sizeof kSyncResp);
        }
        if (s & SIG_SYNC_RESP) {
            sent = sent && sendPacket(false, BCSP_CHANNEL_LINK, kConf, sizeof kConf);
        }
        /* The chip's own CONF also completes the link, once CONF RESP has been written. */
        if (s & SIG_CONF) {
            if (!sendPacket(false, BCSP_CHANNEL_LINK, kConfResp, sizeof kConfResp)) {
                break;
            }
            sleepMs(10);
            return true;
        }
        if (s & SIG_CONF_RESP) {
            return true;
        }
    }
    OSW_ERROR("BCSP synchronisation failed");
    return false;
}

int bcsp_link_open(const char* port, const char* resetPath) {
    /* The old descriptor is overwritten unseen, so an earlier link must be closed before this
       call. */
    s_bc.fd = openUart(port);
    if (s_bc.fd < 0) {
        OSW_debugOut(1, "%s() Open uart error", "ReconfigureBtChip");
        return -1;
    }
    setReset(resetPath, true);
    sleepMs(10);
    /* With the chip held in reset and no receive thread running, the leftovers of an earlier
       attempt can go and the sequence numbers restart at 0 without a lock. */
    discardPayloads();
    s_bc.txSeq = s_bc.txAck = s_bc.rxExpected = 0;
    if (s_bc.event < 0) {
        s_bc.event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    clearSignals(); /* signals of the failed attempt */
    atomic_store(&s_bc.stop, false);
    int ret = pthread_create(&s_bc.thread, NULL, ReceiveTaskMain, NULL);
    if (ret != 0) {
        OSW_ERROR("pthread_create failed, ret:%d", ret);
        OSW_debugOut(1, "%s() Can not create receive task", "ReconfigureBtChip");
        /* The UART is still open at this point: bcsp_link_isOpen returns true, and bcsp_link_close
           releases the port. */
        return -1;
    }
    pthread_setname_np(s_bc.thread, "btbcsp");
    s_bc.threadStarted = true;
    /* Reset is released only after the receive thread has started, so the chip's first bytes find
       a reader. */
    setReset(resetPath, false);
    sleepMs(100);
    return 0;
}

bool bcsp_link_isOpen(void) {
    return s_bc.fd >= 0;
}

void bcsp_link_close(void) {
    closeUart();
}

void bcsp_link_finish(void) {
    /* The receive thread writes to this descriptor, so bcsp_link_close has to come first. The next
       open creates a new one. */
    if (s_bc.event >= 0) {
        close(s_bc.event);
        s_bc.event = -1;
    }
    discardPayloads();
}

bool bcsp_link_establish(void) {
    return establishLink();
}

bool bcsp_link_send(bool reliable, uint8_t channel, const uint8_t* payload, size_t n) {
    return sendPacket(reliable, channel, payload, n);
}

/* The result is a point in time, so several reads can share one deadline and their total wait
   stays bounded. */
uint64_t bcsp_link_deadline(uint64_t ms) {
    return tarn_time_now_ms() + tarn_time_scaled_ms(ms);
}

size_t bcsp_link_read(uint8_t* buffer, size_t size, uint64_t end) {
    return readPayload(buffer, size, end);
}
