/*
 * Builds and checks BCSP packets in memory. To send, bcsp_encode lays out the header, adds the CRC
 * if asked, and escapes it all between two delimiters. To receive, the caller runs bcsp_rx_init
 * once and feeds bytes to bcsp_rx_byte. When that reports a frame, bcsp_parse checks it, and
 * bcsp_accept_reliable then tells new reliable packets from repeats. There is no global state: the
 * receiver and the expected sequence number belong to the caller.
 */
#include "bluesdk-linux/bcsp.h"

#include <string.h>

uint16_t bcsp_crc(const uint8_t* data, size_t n) {
    uint16_t reg = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            reg = (uint16_t)((reg & 1u) ? (reg >> 1) ^ 0x8408u : reg >> 1);
        }
    }
    /* Reverses the register, so its bit 0 becomes bit 15 of the result. With no data the result is
       0xFFFF. */
    uint16_t out = 0;
    for (int bit = 0; bit < 16; ++bit) {
        out = (uint16_t)((out << 1) | ((reg >> bit) & 1u));
    }
    return out;
}

/* The 12-bit length is split: 0x104 puts 4 in the high half of out[1] and 0x10 in out[2]. The last
   byte makes all four add up to 0xFF modulo 256, which is what bcsp_parse tests. */
static void headerBytes(const BcspHeader* h, uint16_t length, uint8_t out[4]) {
    out[0] =
        (uint8_t)((h->seq & 7u) | (h->ack & 7u) << 3 | (h->crc ? 0x40u : 0u) | (h->reliable ? 0x80u : 0u));
    out[1] = (uint8_t)((h->channel & 0x0Fu) | (length & 0x0Fu) << 4);
    out[2] = (uint8_t)(length >> 4);
    out[3] = (uint8_t) ~(uint8_t)(out[0] + out[1] + out[2]);
}

/* Appends one escaped byte; false when it does not fit. */
static bool put(uint8_t* out, size_t size, size_t* at, uint8_t byte) {
    /* Room for both bytes of an escape is checked before either is written, so an escape is never
       left half done. */
    size_t need = byte == BCSP_SLIP_END || byte == BCSP_SLIP_ESC ? 2 : 1;
    if (*at + need > size) {
        return false;
    }
    if (need == 2) {
        out[(*at)++] = BCSP_SLIP_ESC;
        out[(*at)++] = byte == BCSP_SLIP_END ? BCSP_SLIP_ESC_END : BCSP_SLIP_ESC_ESC;
    } else {
        out[(*at)++] = byte;
    }
    return true;
}

static bool putAll(uint8_t* out, size_t size, size_t* at, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!put(out, size, at, data[i])) {
            return false;
        }
    }
    return true;
}

size_t bcsp_encode(const BcspHeader* header, const uint8_t* payload, size_t n, uint8_t* out, size_t size) {
    /* The limit on n keeps the length within 12 bits and within the array used for the CRC below;
       the limit on size covers the first delimiter. */
    if (n > 0x0FFFu || size < 2) {
        return 0;
    }
    uint8_t head[4];
    headerBytes(header, (uint16_t)n, head);
    size_t at = 0;
    out[at++] = BCSP_SLIP_END;
    if (!putAll(out, size, &at, head, sizeof head) || !putAll(out, size, &at, payload, n)) {
        return 0;
    }
    if (header->crc) {
        /* The CRC covers header and payload before escaping, so they are joined here in plain
           form. */
        uint8_t all[4 + 0x0FFFu];
        memcpy(all, head, 4);
        if (n > 0) {
            memcpy(all + 4, payload, n);
        }
        const uint16_t reg = bcsp_crc(all, 4 + n);
        /* High byte first, the order in which bcsp_parse reads it back. */
        uint8_t crc[2] = {(uint8_t)(reg >> 8), (uint8_t)reg};
        if (!putAll(out, size, &at, crc, sizeof crc)) {
            return 0;
        }
    }
    if (at + 1 > size) {
        return 0;
    }
    out[at++] = BCSP_SLIP_END;
    return at;
}

BcspError bcsp_parse(const uint8_t* frame, size_t n, BcspPacket* packet) {
    if (n < 4) {
        return BCSP_E_SHORT;
    }
    if ((uint8_t)(frame[0] + frame[1] + frame[2] + frame[3]) != 0xFF) {
        return BCSP_E_CHECKSUM;
    }
    const bool crc = (frame[0] & 0x40u) != 0;
    const size_t length = (size_t)(frame[1] >> 4) | (size_t)frame[2] << 4;
    /* The size must match exactly. From here on the payload and the two CRC bytes are known to lie
       inside the frame. */
    if (n != 4 + length + (crc ? 2u : 0u)) {
        return BCSP_E_LENGTH;
    }
    if (crc) {
        const uint16_t want = (uint16_t)(frame[n - 2] << 8 | frame[n - 1]);
        if (bcsp_crc(frame, n - 2) != want) {
            return BCSP_E_CRC;
        }
    }
    packet->header.seq = frame[0] & 7u;
    packet->header.ack = (frame[0] >> 3) & 7u;
    packet->header.crc = crc;
    packet->header.reliable = (frame[0] & 0x80u) != 0;
    packet->header.channel = frame[1] & 0x0Fu;
    packet->header.length = (uint16_t)length;
    /* Not a copy: the payload is valid only as long as the caller's frame buffer is left alone. */
    packet->payload = frame + 4;
    return BCSP_OK;
}

void bcsp_rx_init(BcspReceiver* rx) {
    rx->length = 0;
    rx->inFrame = rx->escape = rx->dropping = false;
}

/* After BCSP_RX_FRAME the buffer keeps its content until the next end byte resets the length, so
   the frame must be used before more input is fed. */
BcspRxResult bcsp_rx_byte(BcspReceiver* rx, uint8_t byte) {
    if (byte == BCSP_SLIP_END) {
        const bool had = rx->inFrame && rx->length > 0;
        /* An end byte straight after an escape byte also spoils the frame, since the escape was
           never completed. */
        const bool dropped = rx->dropping || (rx->inFrame && rx->escape);
        /* An end byte with nothing collected opens the frame: back-to-back delimiters resync. */
        rx->inFrame = true;
        rx->escape = rx->dropping = false;
        if (dropped) {
            rx->length = 0;
            return BCSP_RX_DROPPED;
        }
        if (had) {
            rx->inFrame = false;
            return BCSP_RX_FRAME;
        }
        rx->length = 0;
        return BCSP_RX_MORE;
    }
    if (!rx->inFrame || rx->dropping) {
        return BCSP_RX_MORE;
    }
    if (rx->escape) {
        rx->escape = false;
        if (byte == BCSP_SLIP_ESC_END) {
            byte = BCSP_SLIP_END;
        } else if (byte == BCSP_SLIP_ESC_ESC) {
            byte = BCSP_SLIP_ESC;
        } else {
            rx->dropping = true;
            return BCSP_RX_MORE;
        }
    } else if (byte == BCSP_SLIP_ESC) {
        rx->escape = true;
        return BCSP_RX_MORE;
    }
    /* Exactly 1024 decoded bytes fit. One more marks the frame as bad, but the drop is reported
       only at its end byte. */
    if (rx->length == sizeof rx->buffer) {
        rx->dropping = true;
        return BCSP_RX_MORE;
    }
    rx->buffer[rx->length++] = byte;
    return BCSP_RX_MORE;
}

bool bcsp_accept_reliable(uint8_t* expected, uint8_t seq) {
    if ((seq & 7u) != (*expected & 7u)) {
        return false;
    }
    *expected = (uint8_t)((*expected + 1u) & 7u);
    return true;
}
