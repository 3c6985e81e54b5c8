/*
 * Turns a received octet stream into multiplexer frames and lays out frames for sending.
 * gsm0710_buffer_write fills a ring; gsm0710_buffer_get_frame hunts for a flag, reads the header,
 * checks FCS and closing flag, and returns a heap copy that the caller gives to destroy_frame.
 * readp and flag_found carry the progress between calls, so a frame may arrive spread over many
 * writes. Nothing here locks: threads sharing a buffer need a lock of their own.
 */
#include "nad/gsmlib/mux/gsm_mux_frame.h"

#include <stdlib.h>
#include <string.h>

#include "nad/gsmlib/platform/gsm_log.h"

static uint8_t crcStep(uint8_t reg, uint8_t octet) {
    reg ^= octet;
    for (int i = 0; i < 8; ++i) {
        reg = (reg & 1u) ? (uint8_t)((reg >> 1) ^ 0xE0u) : (uint8_t)(reg >> 1);
    }
    return reg;
}

static uint8_t crcRun(const uint8_t* octets, int n) {
    uint8_t reg = 0xFF;
    for (int i = 0; i < n; ++i) {
        reg = crcStep(reg, octets[i]);
    }
    return reg;
}

uint8_t make_fcs(const uint8_t* octets, int n) {
    if (n < 1) {
        return 0;
    }
    return (uint8_t)(0xFFu - crcRun(octets, n));
}

int check_fcs(const uint8_t* octets, int n, uint8_t fcs) {
    /* The FCS is the complement of the register, so xoring it in leaves 0xFF whatever the octets
       were; eight shifts from 0xFF end at 0xCF. */
    return crcStep(crcRun(octets, n), fcs) == 0xCF;
}

gsm0710_buffer_t* gsm0710_buffer_init(void) {
    return (gsm0710_buffer_t*)calloc(1, sizeof(gsm0710_buffer_t));
}

void gsm0710_buffer_destroy(gsm0710_buffer_t* buf) {
    free(buf);
}

uint32_t gsm0710_buffer_length(const gsm0710_buffer_t* buf) {
    /* Adding the size first keeps the unsigned difference from going below zero: writep 10 and
       readp 8190 give 8202 - 8190 = 12. */
    return (buf->writep + MUX_INBUF_SIZE - buf->readp) % MUX_INBUF_SIZE;
}

uint32_t gsm0710_buffer_free(const gsm0710_buffer_t* buf) {
    return MUX_INBUF_SIZE - 1u - gsm0710_buffer_length(buf);
}

/* Stores what fits and never overwrites waiting octets; a result below len means the rest of data
   was not taken. */
uint32_t gsm0710_buffer_write(gsm0710_buffer_t* buf, const uint8_t* data, uint32_t len) {
    uint32_t room = gsm0710_buffer_free(buf);
    uint32_t n = len < room ? len : room;
    for (uint32_t i = 0; i < n; ++i) {
        buf->data[buf->writep] = data[i];
        buf->writep = (buf->writep + 1u) % MUX_INBUF_SIZE;
    }
    buf->endp = buf->writep;
    return n;
}

/* Bounded view of the waiting bytes: an offset past the end reads as absent. */
static int peek(const gsm0710_buffer_t* buf, uint32_t off, uint8_t* out) {
    if (off >= gsm0710_buffer_length(buf)) {
        return 0;
    }
    *out = buf->data[(buf->readp + off) % MUX_INBUF_SIZE];
    return 1;
}

static void consume(gsm0710_buffer_t* buf, uint32_t n) {
    buf->readp = (buf->readp + n) % MUX_INBUF_SIZE;
}

static int isSupervisory(uint8_t control) {
    uint8_t nib = control & 0x0Fu;
    return nib == 0x01u || nib == 0x05u || nib == 0x09u;
}

static void drop(gsm0710_buffer_t* buf, uint32_t skip) {
    consume(buf, skip);
    buf->dropped_count++;
    buf->flag_found = 0;
}

gsm0710_frame_t* gsm0710_buffer_get_frame(gsm0710_buffer_t* buf) {
    static const char tag[] = "gsm0710_buffer_get_frame";
    for (;;) {
        uint8_t b = 0;
        if (!buf->flag_found) {
            while (peek(buf, 0, &b)) {
                consume(buf, 1);
                if (b == MUX_FLAG) {
                    buf->flag_found = 1;
                    break;
                }
            }
            if (!buf->flag_found) {
                GSM_DBG(GSM_LOG_LEV5, "%s: Invalid data_A len %d!", tag, (int)gsm0710_buffer_length(buf));
                return NULL;
            }
        }
        /* Repeated flags between frames must not be read as an address. */
        while (peek(buf, 0, &b) && b == MUX_FLAG) {
            consume(buf, 1);
        }
        /* Five waiting octets guarantee offsets 0 to 3, so the header peeks below can ignore their
           result. */
        if (gsm0710_buffer_length(buf) < 5) {
            return NULL;
        }
        /* Covered octets: address, control and up to two length octets. */
        uint8_t head[4] = {0};
        uint32_t headLen = 2;
        uint32_t len = 0;
        peek(buf, 0, &head[0]);
        peek(buf, 1, &head[1]);
        if (!isSupervisory(head[1])) {
            peek(buf, 2, &head[2]);
            headLen = 3;
            /* Bit 0 set means a one-octet length: 0x05 gives 2. Otherwise the next octet adds the
               bits from 7 up: 0x10, 0x01 give 8 + 128 = 136, which is above N1. */
            len = head[2] >> 1;
            if (!(head[2] & 1u)) {
                peek(buf, 3, &head[3]);
                headLen = 4;
                len |= (uint32_t)head[3] << 7;
            }
        }
        if (len > MUX_N1) {
            /* Can never be a frame of this link: resynchronise after the opening flag. */
            GSM_WRN(GSM_LOG_LEV5, "%s: Frm dropped len %d", tag, (int)len);
            drop(buf, 0);
            continue;
        }
        /* The two are FCS and closing flag. Until they are in, the header stays in the ring and
           the next call parses it again. */
        uint32_t need = headLen + len + 2u;
        if (gsm0710_buffer_length(buf) < need) {
            GSM_DBG(GSM_LOG_LEV5, "%s: too short buffer ->frm dispatch b=%d ,l=%d ", tag,
                    (int)gsm0710_buffer_length(buf), (int)len);
            return NULL;
        }
        gsm0710_frame_t* frame = (gsm0710_frame_t*)calloc(1, sizeof(*frame));
        if (frame == NULL) {
            return NULL;
        }
        frame->channel = (uint8_t)(head[0] >> 2);
        frame->control = head[1];
        frame->length = len;
        if (len > 0) {
            frame->data = (uint8_t*)malloc(len);
            if (frame->data == NULL) {
                GSM_ERR(GSM_LOG_LEV1, "out of DMM ");
                /* The frame still goes out, with its header but no data. */
                frame->length = 0;
            }
        }
        /* A straight copy, since the frame may wrap round the ring's end; the N1 check above
           bounds it. */
        uint8_t covered[4 + MUX_N1];
        memcpy(covered, head, headLen);
        for (uint32_t i = 0; i < len; ++i) {
            peek(buf, headLen + i, &covered[headLen + i]);
        }
        if (frame->data != NULL) {
            memcpy(frame->data, covered + headLen, len);
        }
        uint8_t control = head[1] & (uint8_t)~MUX_PF;
        /* A UI frame has its data under the FCS as well; for other frames the check covers the
           header only. */
        int coverInfo = control == MUX_UI;
        uint8_t fcs = 0;
        uint8_t close = 0;
        peek(buf, headLen + len, &fcs);
        peek(buf, headLen + len + 1u, &close);
        if (!check_fcs(covered, (int)(coverInfo ? headLen + len : headLen), fcs)) {
            GSM_WRN(GSM_LOG_LEV5, "%s: Frm dropped len %d", tag, (int)len);
            destroy_frame(frame);
            /* The FCS octet and what follows stay in the ring, so the closing flag can still open
               the next frame. */
            drop(buf, headLen + len);
            continue;
        }
        if (close != MUX_FLAG) {
            destroy_frame(frame);
            drop(buf, headLen + len + 1u);
            continue;
        }
        buf->received_count++;
        /* The closing flag is consumed but flag_found stays set, so that flag may also open the
           next frame. */
        consume(buf, need);
        return frame;
    }
}

void destroy_frame(gsm0710_frame_t* frame) {
    if (frame != NULL) {
        free(frame->data);
        free(frame);
    }
}

uint32_t mux_BuildFrame(uint8_t* out, uint8_t dlci, uint8_t control, const uint8_t* data, uint32_t len) {
    uint32_t n = len < MUX_N1 ? len : MUX_N1;
    out[0] = MUX_FLAG;
    out[1] = (uint8_t)((dlci << 2) | 0x03u);
    out[2] = control;
    /* With N1 at 98 the length fits the seven bits of one octet: two data octets give 0x05. */
    out[3] = (uint8_t)((n << 1) | 1u);
    if (n > 0) {
        memcpy(out + 4, data, n);
    }
    out[4 + n] = make_fcs(out + 1, 3);
    out[5 + n] = MUX_FLAG;
    return n + 6u;
}
