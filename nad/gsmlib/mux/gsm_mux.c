/*
 * Carries several virtual ports over one physical port using 27.010 basic-option framing. Writers
 * queue bytes in a channel's tx ring. A single reader thread sleeps 20 ms per pass, reads the
 * port, cuts out frames, answers control traffic or fills the rx rings, and then frames what the
 * tx rings hold. Outgoing frames from different threads meet in mux_WriteFrame, which keeps them
 * in order with a backlog. The multiplexer mutex guards the channel list and channel state, wmutex
 * the frame buffer and backlog, and a channel's own mutex its rings; the multiplexer mutex is
 * taken before either of the others. Opening and closing wait for answers that the reader thread
 * handles, so they must run on another thread.
 */
#include "nad/gsmlib/mux/gsm_mux.h"

#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/platform/gsm_log.h"

/* Set early in mux_Init, before the port is synchronized, so a non-null value does not yet mean
   that the control channel is open. */
mux_t* mux = NULL;

#define MUX_READ_MAX 512u
/* Upper limit of what one channel sends per pass of the reader, so a full 1024-byte tx ring needs
   at least two passes. */
#define MUX_DRAIN_MAX 512u

/* ---- channels and rings ---- */

mux_ch_t* mux_CreateChannel(uint8_t dlci) {
    mux_ch_t* ch;
    OSW_ASSERT(NULL != (ch = (mux_ch_t*)calloc(1, sizeof(mux_ch_t))));
    OSW_ASSERT(NULL != (ch->mutex = osMutexCreate(1)));
    ch->dlci = dlci;
    ch->open = 0;
    ring_Init(&ch->rx, ch->rxData, MUX_RING_SIZE);
    ring_Init(&ch->tx, ch->txData, MUX_RING_SIZE);
    osMutexLock(mux->mutex);
    if (dlci == 0) {
        /* Creating channel 0 restarts the list, so it has to come before the other channels: those
           already linked would drop out of it. */
        InitializeListHead(&mux->chList);
        _InsertHeadList(&mux->chList, &ch->links);
        /* The drain pass skips channel 0 because its messages go straight to mux_WriteFrame
           through sendControl and do not use the tx ring. */
        ch->txHold = 1;
    } else {
        OSW_ASSERT(IsListCircular(&mux->chList));
        _InsertTailList(&mux->chList, &ch->links);
        ch->txHold = 0;
    }
    osMutexUnLock(mux->mutex);
    return ch;
}

void mux_DestroyChannel(mux_ch_t* ch) {
    OSW_ASSERT(ch);
    /* Unlinked under the multiplexer mutex first: the reader uses channels only under it. */
    osMutexLock(mux->mutex);
    RemoveEntryList(&ch->links);
    osMutexUnLock(mux->mutex);
    osMutexDestroy(ch->mutex);
    free(ch);
}

/* The caller must hold the multiplexer mutex, as the list may change otherwise. The cast works
   because links is the first member of mux_ch_t. */
static mux_ch_t* findChannel(uint8_t dlci) {
    for (ListEntry* l = mux->chList.Flink; l != &mux->chList; l = l->Flink) {
        mux_ch_t* ch = (mux_ch_t*)l;
        if (ch->dlci == dlci) {
            return ch;
        }
    }
    return NULL;
}

/* The mutex covers only the lookup. The returned pointer is good until someone destroys the
   channel, so the caller has to know that nobody does so meanwhile. */
mux_ch_t* mux_getMuxCHForNum(uint8_t dlci) {
    if (mux == NULL) {
        return NULL;
    }
    osMutexLock(mux->mutex);
    mux_ch_t* ch = findChannel(dlci);
    osMutexUnLock(mux->mutex);
    return ch;
}

int mux_getStatusForCHNum(uint8_t dlci) {
    if (mux == NULL) {
        return 0;
    }
    osMutexLock(mux->mutex);
    mux_ch_t* ch = findChannel(dlci);
    int open = ch != NULL ? ch->open : 0;
    osMutexUnLock(mux->mutex);
    return open;
}

int mux_ChannelLost(void) {
    if (mux == NULL) {
        return 0;
    }
    int lost = 0;
    osMutexLock(mux->mutex);
    for (ListEntry* l = mux->chList.Flink; l != &mux->chList; l = l->Flink) {
        const mux_ch_t* ch = (const mux_ch_t*)l;
        /* A closed channel with our SABM or DISC still outstanding is in transition and does not
           count as lost. */
        lost |= !ch->open && ch->awaiting == 0;
    }
    osMutexUnLock(mux->mutex);
    return lost;
}

static void setOpen(mux_ch_t* ch, uint8_t open) {
    osMutexLock(mux->mutex);
    ch->open = open;
    osMutexUnLock(mux->mutex);
}

/* Sends our SABM or DISC for the channel; its UA or DM is the answer awaited. */
static void request(mux_ch_t* ch, uint8_t control) {
    osMutexLock(mux->mutex);
    /* Recorded before the frame goes out: the reader thread may see the UA at once, and would
       ignore it as not asked for if awaiting were still 0. */
    ch->awaiting = control;
    osMutexUnLock(mux->mutex);
    mux_WriteFrame(mux, ch->dlci, NULL, 0, control);
}

/* Does not look at the open flag, so data received before a channel closed can still be read.
   Returns at most len bytes, and 0 when nothing is waiting. */
int read_vport(mux_ch_t* ch, char* buf, int len) {
    if (ch == NULL || len <= 0) {
        return 0;
    }
    osMutexLock(ch->mutex);
    uint32_t n = ring_Get(&ch->rx, buf, (uint32_t)len);
    osMutexUnLock(ch->mutex);
    return (int)n;
}

int write_vport(mux_ch_t* ch, const char* data, int len) {
    OSW_ASSERT(ch);
    if (len <= 0) {
        return 0;
    }
    /* Bytes for a closed channel would never leave, and a command cut short would leave as
     * another one. */
    int n = -1;
    /* Holding the multiplexer mutex keeps the reader thread from closing the channel between the
       test of open and the queueing. The channel's mutex is taken inside it, the same order as in
       mux_DispatchFrame. */
    osMutexLock(mux->mutex);
    if (ch->open) {
        osMutexLock(ch->mutex);
        uint32_t room = ch->tx.full ? 0 : MUX_RING_SIZE - ring_Used(&ch->tx);
        /* With 1000 bytes queued 24 are free: a 24-byte command goes in, a 30-byte one returns 0
           and leaves the ring as it was. Data longer than the whole ring returns 0 however often
           it is retried. */
        n = room >= (uint32_t)len ? (int)ring_Put(&ch->tx, data, (uint32_t)len) : 0;
        osMutexUnLock(ch->mutex);
    }
    osMutexUnLock(mux->mutex);
    return n;
}

int put_vportdata(mux_ch_t* ch, const char* data, int len) {
    if (ch == NULL || len <= 0) {
        return 0;
    }
    osMutexLock(ch->mutex);
    uint32_t n = ring_Put(&ch->rx, data, (uint32_t)len);
    osMutexUnLock(ch->mutex);
    return (int)n;
}

/* Returns 1 when data is waiting and 0 when the ring is empty, the reverse of what the name
   suggests. */
int check_vportIfEmpty(mux_ch_t* ch) {
    if (ch == NULL) {
        return 0;
    }
    osMutexLock(ch->mutex);
    /* Equal read and write positions mean an empty ring only while full is not set, so both have
       to be tested. */
    int waiting = ch->rx.rd != ch->rx.wr || ch->rx.full;
    osMutexUnLock(ch->mutex);
    return waiting;
}

int check_avaliable_size(mux_ch_t* ch) {
    if (ch == NULL) {
        return 0;
    }
    osMutexLock(ch->mutex);
    int room = ch->rx.full ? 0 : (int)(MUX_RING_SIZE - ring_Used(&ch->rx));
    osMutexUnLock(ch->mutex);
    return room;
}

/* Puts text into the channel's receive ring as if the module had sent it, without the terminating
   null. The range 0 to 63 is that of a 6-bit DLCI. An unknown channel gives 0, as put_vportdata
   accepts a null channel. */
int mux_write_data(int dlci, const char* text) {
    if (mux == NULL || text == NULL || dlci < 0 || dlci > 63) {
        return 0;
    }
    osMutexLock(mux->mutex);
    int n = put_vportdata(findChannel((uint8_t)dlci), text, (int)strlen(text));
    osMutexUnLock(mux->mutex);
    return n;
}

/* ---- frames ---- */

/* Writes what the port takes of the backlog (with wmutex held). */
static void flushBacklog(mux_t* m) {
    if (m->backlogLen == 0) {
        return;
    }
    int n = m->phport->write(m->phport->handle, (const char*)m->backlog, (int)m->backlogLen);
    if (n > 0) {
        m->backlogLen -= (uint32_t)n;
        /* The unsent bytes move to the front, so the backlog always starts with the next byte due:
           of 300 bytes with 120 taken, 180 move down. The ranges can overlap, hence memmove. */
        memmove(m->backlog, m->backlog + n, m->backlogLen);
    }
    if (m->backlogLen == 0 && m->portHeld) {
        m->portHeld = 0;
        GSM_INF(GSM_LOG_LEV5, "%s: port takes frames again", "mux_WriteFrame");
    }
}

/* Callable from several threads, and with the multiplexer mutex held. Older bytes go first, then
   this frame goes to the port or into the backlog. A frame without data returns 0 even when taken,
   so the result says nothing for SABM, DISC, UA or DM. */
int mux_WriteFrame(mux_t* m, uint8_t dlci, const uint8_t* data, uint32_t len, uint8_t control) {
    static const char tag[] = "mux_WriteFrame";
    GSM_DBG(GSM_LOG_LEV5, "%s: to chl %d  len %d ", tag, dlci, (int)len);
    osMutexLock(m->wmutex);
    flushBacklog(m);
    uint32_t size = mux_BuildFrame(m->txFrame, dlci, control, data, len);
    uint32_t written = 0;
    /* Written directly only when nothing older waits; otherwise this frame would land in the
       middle of one the port has half taken. */
    if (m->backlogLen == 0) {
        int n = m->phport->write(m->phport->handle, (const char*)m->txFrame, (int)size);
        written = n > 0 ? (uint32_t)n : 0;
    }
    /* A frame the port did not take whole waits for it: the rest of one begun, or the whole
     * frame while there is room. */
    uint32_t rest = size - written;
    /* With an empty backlog the rest of one frame always fits, so a frame once begun is completed
       later. Of a 40-byte frame with 25 written, 15 are kept. A refusal can only happen with older
       bytes waiting, when nothing of this frame has been written, so the caller can offer the same
       data again. */
    int taken = rest <= MUX_BACKLOG_SIZE - m->backlogLen;
    if (taken && rest > 0) {
        memcpy(m->backlog + m->backlogLen, m->txFrame + written, rest);
        m->backlogLen += rest;
    }
    /* Worked out before portHeld is updated, so only the first refused frame of a stall is logged,
       and the log call comes after wmutex is released. */
    const int held = !taken && !m->portHeld;
    m->portHeld |= !taken;
    osMutexUnLock(m->wmutex);
    if (held) {
        GSM_WRN(GSM_LOG_LEV5, "%s: port takes no frames, they wait (chl %d)", tag, dlci);
    }
    /* Six bytes surround the data: two flags, address, control, length and checksum. */
    return taken ? (int)(size - 6u) : 0;
}

static void sendControl(mux_t* m, const uint8_t* msg, uint32_t len) {
    mux_WriteFrame(m, 0, msg, len, MUX_UIH);
}

static void handleModemStatus(mux_t* m, const uint8_t* value, uint32_t vlen) {
    static const char tag[] = "mux_HandleCmd";
    if (vlen < 2) {
        return;
    }
    uint8_t sig = value[1];
    /* The DLCI sits above the two low bits of the first octet: 0x07 is channel 1. */
    GSM_INF(GSM_LOG_LEV5, "%sModem status command on channel %d. 0x%02x\n", tag, value[0] >> 2, sig);
    if (sig & 0x02u) {
        GSM_INF(GSM_LOG_LEV5, "%s No frames allowed", tag);
    } else {
        GSM_INF(GSM_LOG_LEV5, "%s Frames allowed CTS", tag);
    }
    if (sig & 0x04u) {
        GSM_INF(GSM_LOG_LEV5, "%s RTC", tag);
    }
    if (sig & 0x40u) {
        GSM_INF(GSM_LOG_LEV5, "%s RING", tag);
    }
    if (sig & 0x80u) {
        GSM_INF(GSM_LOG_LEV5, "%s S_DCD", tag);
    }
    (void)m;
}

/* Parses one message of the control channel: type octets, length octets, value. Runs with the
   multiplexer mutex held by mux_DispatchFrame, so it must not call functions that take that mutex. */
static void handleControlMessage(mux_t* m, const uint8_t* msg, uint32_t len) {
    if (len == 0 || !(msg[0] & 0x02u)) {
        return; /* empty, or a response */
    }
    uint32_t types = 1;
    /* A type may span several octets; the one with bit 0 set is the last. A message that ends
       before such an octet is dropped. */
    while (types <= len && !(msg[types - 1] & 0x01u)) {
        ++types;
    }
    if (types > len) {
        return;
    }
    uint32_t pos = types;
    uint32_t vlen = 0;
    int shift = 0;
    while (pos < len && shift < 28) {
        uint8_t b = msg[pos++];
        /* Each length octet carries seven bits, lowest group first, and a set bit 0 ends the
           field: 0x05 gives 2, while 0x02 0x03 gives 1 + 128 = 129. The shift limit stops after
           four octets, which keeps the value within 32 bits. */
        vlen |= (uint32_t)(b >> 1) << shift;
        shift += 7;
        if (b & 0x01u) {
            break;
        }
    }
    const uint8_t* value = msg + pos;
    uint32_t avail = len - pos;
    /* The length comes from the received message, so it is cut to the bytes really present before
       anything reads the value. */
    if (vlen > avail) {
        vlen = avail;
    }
    uint8_t type = msg[0] & (uint8_t)~0x02u;
    uint8_t answer[MUX_N1];
    if (type == 0xC1u || type == 0x21u || type == 0xE1u) {
        if (type == 0xE1u) {
            handleModemStatus(m, value, vlen);
        }
        uint32_t n = len < sizeof(answer) ? len : (uint32_t)sizeof(answer);
        memcpy(answer, msg, n);
        /* The response is the command itself with the command bit cleared, so 0xE3 is answered by
           0xE1 with the same value, cut to N1 bytes if longer. */
        answer[0] &= (uint8_t)~0x02u;
        sendControl(m, answer, n);
        return;
    }
    uint32_t t = types < sizeof(answer) - 2u ? types : (uint32_t)sizeof(answer) - 2u;
    /* Other commands get the "not supported" response, which carries the type that was refused.
       For a one-octet type the length octet is 1 * 2 + 1 = 0x03. */
    answer[0] = 0x11u;
    answer[1] = (uint8_t)(t * 2u + 1u);
    memcpy(answer + 2, msg, t);
    sendControl(m, answer, t + 2u);
}

/* Runs with the multiplexer mutex held from lookup to answer, so the channel cannot be destroyed
   while it is in use. The frame stays the caller's to free. */
void mux_DispatchFrame(mux_t* m, const gsm0710_frame_t* f) {
    static const char tag[] = "mux_ExtractFrames";
    /* The poll/final bit is masked out so that a command matches with or without it: 0x3F and 0x2F
       are both SABM. */
    uint8_t control = f->control & (uint8_t)~MUX_PF;
    osMutexLock(m->mutex);
    mux_ch_t* ch = findChannel(f->channel);
    if (control == MUX_UI || control == MUX_UIH) {
        if (f->channel == 0) {
            handleControlMessage(m, f->data, f->data != NULL ? f->length : 0);
        } else if (ch != NULL && f->data != NULL) {
            put_vportdata(ch, (const char*)f->data, (int)f->length);
        }
        osMutexUnLock(m->mutex);
        return;
    }
    GSM_DBG(GSM_LOG_LEV5, "%s: no UI UIH type..", tag);
    switch (control) {
        case 0x0Fu: /* DM */
            if (ch != NULL && ch->open) {
                ch->open = 0;
            }
            break;
        case 0x2Fu: /* SABM */
            if (ch == NULL) {
                /* The module asks for a channel that nobody here has created, so it is refused. */
                mux_WriteFrame(m, f->channel, NULL, 0, MUX_DM);
                break;
            }
            if (!ch->open) {
                if (f->channel == 0) {
                    GSM_INF(GSM_LOG_LEV5, "%s: Control channel opened", tag);
                } else {
                    GSM_INF(GSM_LOG_LEV5, "%s: Logical channel [%d] opened", tag, f->channel);
                }
            }
            /* A repeated SABM on an open channel is confirmed again but not logged again, as the
               module may have missed the first UA. */
            ch->open = 1;
            mux_WriteFrame(m, f->channel, NULL, 0, MUX_UA);
            break;
        case 0x43u: /* DISC */
            if (ch != NULL && ch->open) {
                ch->open = 0;
                mux_WriteFrame(m, f->channel, NULL, 0, MUX_UA);
            } else {
                mux_WriteFrame(m, f->channel, NULL, 0, MUX_DM);
            }
            break;
        case 0x63u: /* UA */
            GSM_INF(GSM_LOG_LEV5, "%s: UA received ", tag);
            if (ch == NULL) {
                break;
            }
            /* A UA does not say what it confirms, so awaiting decides between closed and opened.
               It is cleared at once, which makes a second UA for the same request count as not
               asked for. */
            if (ch->awaiting == MUX_DISC) {
                ch->awaiting = 0;
                ch->open = 0;
                GSM_INF(GSM_LOG_LEV5, "%s: Logical channel [%d] closed", tag, f->channel);
            } else if (ch->awaiting == MUX_SABM) {
                ch->awaiting = 0;
                ch->open = 1;
                GSM_INF(GSM_LOG_LEV5, "%s: Logical channel [%d] opened", tag, f->channel);
                if (f->channel == 0) {
                    GSM_INF(GSM_LOG_LEV5, "%s: Control channel opened", tag);
                    sendControl(m, m->versionMsg, sizeof(m->versionMsg));
                    GSM_INF(GSM_LOG_LEV5, "Mux v.: %.12s%c", (const char*)m->versionMsg + 3,
                            (char)m->versionMsg[15]);
                }
            } else {
                GSM_WRN(GSM_LOG_LEV5, "%s: UA on channel [%d] not asked for: ignored", tag, f->channel);
            }
            break;
        default:
            break;
    }
    osMutexUnLock(m->mutex);
}

/* ---- reader thread ---- */

/* Frames the data of each open channel; what the port does not take stays in the channel's ring
 * for the next pass (the pass never waits for the port). */
static void drainChannels(mux_t* m) {
    uint8_t data[MUX_DRAIN_MAX];
    osMutexLock(m->wmutex);
    /* Done on every pass, even with no new data; otherwise the end of a half-written frame would
       wait until somebody sends another one. */
    flushBacklog(m);
    osMutexUnLock(m->wmutex);
    osMutexLock(m->mutex);
    for (ListEntry* l = m->chList.Flink; l != &m->chList; l = l->Flink) {
        mux_ch_t* ch = (mux_ch_t*)l;
        if (!ch->open || ch->txHold) {
            continue;
        }
        osMutexLock(ch->mutex);
        /* Only peeked: bytes leave the ring after mux_WriteFrame has taken them. If the second of
           three frames is refused, only the first one's bytes are dropped and the rest is offered
           on the next pass. */
        uint32_t n = ring_Peek(&ch->tx, data, sizeof(data));
        osMutexUnLock(ch->mutex);
        uint32_t sent = 0;
        while (sent < n) {
            int taken = mux_WriteFrame(m, ch->dlci, data + sent, n - sent, MUX_UIH);
            if (taken <= 0) {
                break;
            }
            sent += (uint32_t)taken;
        }
        osMutexLock(ch->mutex);
        ring_Drop(&ch->tx, sent);
        osMutexUnLock(ch->mutex);
    }
    osMutexUnLock(m->mutex);
}

static void* muxThread(void* arg) {
    static const char tag[] = "mux_Thread";
    mux_t* m = (mux_t*)arg;
    uint8_t rbuf[MUX_READ_MAX];
    OSW_debugThreadBegin();
    GSM_INF(GSM_LOG_LEV5, "%s started", tag);
    while (!__atomic_load_n(&m->stop, __ATOMIC_ACQUIRE)) {
        os_sleep(20);
        uint32_t room = gsm0710_buffer_free(m->in_buf);
        if (room > 0) {
            int n = m->phport->read(m->phport->handle, (char*)rbuf,
                                    (int)(room < MUX_READ_MAX ? room : MUX_READ_MAX));
            if (n > 0) {
                gsm0710_buffer_write(m->in_buf, rbuf, (uint32_t)n);
                m->versionMsg[15] = (uint8_t)('0' + m->version % 10);
                gsm0710_frame_t* f;
                /* One read may complete several frames, or none; an unfinished one stays in the
                   buffer for later passes. Each extracted frame has to be freed here. */
                while ((f = gsm0710_buffer_get_frame(m->in_buf)) != NULL) {
                    mux_DispatchFrame(m, f);
                    destroy_frame(f);
                }
            }
        }
        drainChannels(m);
        /* Counted at the end of a pass. A waiter that starts in the middle of one needs two steps
           to know that a whole pass has run since: from 7, the step to 8 may belong to the pass
           already under way. */
        __atomic_add_fetch(&m->passes, 1u, __ATOMIC_RELEASE);
    }
    GSM_INF(GSM_LOG_LEV5, "%s: EXIT", tag);
    return NULL;
}

/* ---- open, close ---- */

static const uint8_t kCloseDown[2] = {0xC3, 0x01};

/* Returns 0 once the channel is open, 1 on failure. Each of the three attempts waits 200 + 400 ms
   for the UA and then 400 ms after a DISC, so failure takes about 3 seconds. Must not be called
   with the multiplexer mutex held, because the reader needs it to process the answer. */
int mux_OpenChannel(uint8_t dlci) {
    static const char tag[] = "mux_OpenChannel";
    mux_ch_t* ch = mux_getMuxCHForNum(dlci);
    if (ch == NULL) {
        return 1;
    }
    /* Clears an earlier open state, so that an open channel seen below is the result of this
       request. */
    setOpen(ch, 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        GSM_INF(GSM_LOG_LEV5, "%s try to open %d ", tag, dlci);
        request(ch, MUX_SABM);
        os_sleep(200);
        if (mux_getStatusForCHNum(dlci)) {
            GSM_INF(GSM_LOG_LEV5, "%s  %d succes", tag, dlci);
            return 0;
        }
        GSM_WRN(GSM_LOG_LEV5, "%s missing response for MuxCH %d -> wait 200 ms more..", tag, dlci);
        os_sleep(400);
        if (mux_getStatusForCHNum(dlci)) {
            GSM_INF(GSM_LOG_LEV5, "%s: %d succes", tag, dlci);
            return 0;
        }
        GSM_WRN(GSM_LOG_LEV5, "%s: %d error -> try to close", tag, dlci);
        request(ch, MUX_DISC);
        os_sleep(400);
        setOpen(ch, 0);
    }
    return 1;
}

/* Returns -1 for channel 0, which mux_Close shuts down instead, for a channel already closed, and
   when it is still open after the wait. */
int mux_CloseChannel(mux_ch_t* ch) {
    OSW_ASSERT(ch);
    if (ch->dlci == 0 || !mux_getStatusForCHNum(ch->dlci)) {
        return -1;
    }
    osMutexLock(mux->mutex);
    /* drainChannels holds the same mutex during its pass over the channels, so from here on no new
       data frame of this channel can follow the DISC. Bytes still in the tx ring are not sent. The
       hold is not lifted again, even if closing fails. */
    ch->txHold = 1;
    osMutexUnLock(mux->mutex);
    os_sleep(200);
    request(ch, MUX_DISC);
    os_sleep(400);
    if (!mux_getStatusForCHNum(ch->dlci)) {
        return 0;
    }
    GSM_WRN(GSM_LOG_LEV5, "%s: problem witch closing logical channell ", "mux_CloseChannel");
    return -1;
}

/* Takes everything down after a full run or a partial start. It joins the reader thread, so that
   thread must not call it. Channels still listed are freed too, which ends the life of handles
   that openMux returned. */
static void release(void) {
    mux_t* m = mux;
    __atomic_store_n(&m->stop, 1, __ATOMIC_RELEASE);
    /* The thread uses the port, the channels and the frame buffer, so it has to be gone before
       they are released. The flag skips the join when start-up failed before there was a thread. */
    if (m->threadRunning) {
        pthread_join(m->thread, NULL);
        m->threadRunning = 0;
    }
    if (m->phport->handle != NULL) {
        m->phport->close(m->phport->handle);
        m->phport->handle = NULL;
    }
    gsm_DestroyInterface(m->phport);
    while (!IsListEmpty(&m->chList)) {
        /* Needs the multiplexer mutex and the global pointer, so both outlive this loop. */
        mux_DestroyChannel((mux_ch_t*)m->chList.Flink);
    }
    gsm0710_buffer_destroy(m->in_buf);
    osMutexDestroy(m->wmutex);
    osMutexDestroy(m->mutex);
    free(m);
    mux = NULL;
}

/* A failed start-up, or one the library's close stopped (not an error). */
static int startFailed(void) {
    if (!gsm_StartUpStopped()) {
        GSM_ERR(GSM_LOG_LEV1, "%s: Init Modem  ERROR!", "mux_Init");
    }
    release();
    return -1;
}

/* Synchronizes the port, runs the script, starts the reader thread and opens the control channel.
   Returns 0 on success, and -1 with everything released again on failure. */
int mux_Init(const char* phport, const char* script, int version) {
    static const char tag[] = "mux_Init";
    static const uint8_t kVersion[18] = {0x23, 0x21, 0x04, 'T', 'E', 'M', 'U', 'X',  'V',
                                         'E',  'R',  'S',  'I', 'O', 'N', '0', 0x00, 0x00};
    OSW_ASSERT(phport);
    OSW_ASSERT(script);
    GSM_INF(GSM_LOG_LEV1, "%s:PhInterf: %s ConfCmd: %s", tag, phport, script);
    /* While a multiplexer exists, a further call succeeds without looking at its arguments; a new
       port or script needs mux_Close first. */
    if (mux != NULL) {
        return 0;
    }
    OSW_ASSERT(NULL != (mux = (mux_t*)calloc(1, sizeof(mux_t))));
    OSW_ASSERT(NULL != (mux->mutex = osMutexCreate(1)));
    OSW_ASSERT(NULL != (mux->wmutex = osMutexCreate(1)));
    InitializeListHead(&mux->chList);
    OSW_ASSERT(NULL != (mux->phport = gsm_CreateInterface(phport)));
    OSW_ASSERT(NULL != (mux->in_buf = gsm0710_buffer_init()));
    memcpy(mux->versionMsg, kVersion, sizeof(kVersion));
    mux->version = version;
    /* One digit only: version 12 is sent as '2'. */
    mux->versionMsg[15] = (uint8_t)('0' + version % 10);
    if (mux_PortSync(mux->phport) != 0) {
        return startFailed();
    }
    GSM_INF(GSM_LOG_LEV1, "%s: Synchronization OK", tag);
    char cmd[50];
    int lastOk = 0;
    const char* rest = script;
    while ((rest = mux_GetNextCmd(cmd, (int)sizeof(cmd), rest)) != NULL) {
        /* Reset for each command, so only the last one decides the outcome: an earlier command may
           fail all three tries and start-up still goes on. An empty script fails, and so does a
           stop request that arrives before the last command has succeeded. */
        lastOk = 0;
        for (int i = 0; i < 3 && !lastOk && !gsm_StartUpStopped(); ++i) {
            if (mux_ATCmd(mux->phport, cmd, 200) == 0) {
                GSM_INF(GSM_LOG_LEV1, "%s: cmd:\"%s\" OK", tag, cmd);
                lastOk = 1;
            } else {
                GSM_WRN(GSM_LOG_LEV1, "%s: cmd:\"%s\" error !", tag, cmd);
                os_sleep(100);
            }
        }
    }
    if (!lastOk) {
        return startFailed();
    }
    mux->stop = 0;
    /* Before the thread starts, as this call sets up the list the thread walks. mux_OpenChannel
       comes after the thread start, since the thread receives the UA. */
    mux_CreateChannel(0);
    if (pthread_create(&mux->thread, NULL, muxThread, mux) != 0) {
        release();
        return -1;
    }
    mux->threadRunning = 1;
    os_sleep(500);
    if (mux_OpenChannel(0) != 0) {
        GSM_ERR(GSM_LOG_LEV1, "%s: Init Modem  ERROR!", tag);
        /* The module took AT+CMUX: the close-down takes it back out of frame mode. */
        sendControl(mux, kCloseDown, sizeof(kCloseDown));
        release();
        return -1;
    }
    GSM_INF(GSM_LOG_LEV1, "%s: succesfull", tag);
    return 0;
}

int mux_Close(void) {
    if (mux == NULL) {
        return 0;
    }
    if (mux_getStatusForCHNum(0)) {
        GSM_INF(GSM_LOG_LEV1, "%s closing controll channel...", "mux_Close");
        sendControl(mux, kCloseDown, sizeof(kCloseDown));
        /* The reader thread keeps running during this wait and sends on what the port did not take
           at once; release then stops it. */
        os_sleep(500);
    }
    release();
    return 0;
}

/* ---- port interface of the virtual ports ---- */

void* openMux(const char* desc, int baud) {
    (void)baud;
    OSW_ASSERT(desc);
    if (mux == NULL) {
        return NULL;
    }
    /* Takes the lowest digit found anywhere in the descriptor, not the first one: "Mux3" gives 3,
       "Mux52" would give 2. */
    for (char d = '0'; d <= '7'; ++d) {
        if (strchr(desc, d) == NULL) {
            continue;
        }
        uint8_t dlci = (uint8_t)(d - '0');
        if (dlci == 0) {
            /* The control channel is opened again but has no port handle, so the result is null
               even on success. */
            mux_OpenChannel(0);
            return NULL;
        }
        mux_ch_t* ch = mux_getMuxCHForNum(dlci);
        /* A DLCI already in the list is opened again and yields the same channel, so both handles
           then refer to one object. */
        if (ch == NULL) {
            ch = mux_CreateChannel(dlci);
        }
        if (mux_OpenChannel(dlci) != 0) {
            mux_DestroyChannel(ch);
            return NULL;
        }
        return ch;
    }
    GSM_ERR(GSM_LOG_LEV1, "unsupported descriptor %s ", desc);
    return NULL;
}

int readMux(void* handle, char* buffer, int size) {
    return read_vport((mux_ch_t*)handle, buffer, size);
}

int writeMux(void* handle, const char* data, int length) {
    return write_vport((mux_ch_t*)handle, data, length);
}

/* Returns 0 when the request was carried out and 1 otherwise. For MUX_IOCTL_DATA, arg holds the
   address of the int to fill. */
int mux_ioctl(void* handle, int request, intptr_t arg) {
    OSW_ASSERT(handle);
    mux_ch_t* ch = (mux_ch_t*)handle;
    if (request == MUX_IOCTL_DATA) {
        if (arg == 0) {
            return 1;
        }
        *(int*)arg = check_vportIfEmpty(ch);
        return 0;
    }
    if (request == MUX_IOCTL_MSC && mux != NULL) {
        /* The third byte is the DLCI above two set low bits, so channel 2 gives 0x0B. Bit 0 of the
           signals marks the last octet and is forced on: 0x0C is sent as 0x0D. */
        uint8_t msg[4] = {0xE3, 0x05, (uint8_t)(ch->dlci * 4u + 3u), (uint8_t)((uint32_t)arg | 1u)};
        sendControl(mux, msg, sizeof(msg));
        GSM_DBG(GSM_LOG_LEV5, " %s msc %x for chn %d", "ioctlMux", (unsigned)msg[3], ch->dlci);
        return 0;
    }
    return 1;
}

int ioctlMux(void* handle, int value) {
    /* With arg fixed at 0, request 3 returns 1 for lack of a target, and request 8 sends the
       signal octet 0x01. */
    return mux_ioctl(handle, value, 0);
}

int closeMux(void* handle) {
    OSW_ASSERT(handle);
    mux_CloseChannel((mux_ch_t*)handle);
    /* The channel is freed even if the module did not confirm the close, so the handle is invalid
       after this call whatever happened. */
    mux_DestroyChannel((mux_ch_t*)handle);
    return 0;
}
