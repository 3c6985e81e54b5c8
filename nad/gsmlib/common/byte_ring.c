/*
 * Keeps bytes in a ring over storage the caller supplies. The counters rd and wr run on and are
 * reduced modulo size only for indexing, so their difference is the fill. Once full is set,
 * ring_Put takes nothing until ring_Drop gets a nonzero count.
 */
#include "nad/gsmlib/common/byte_ring.h"

#include <stddef.h>

void ring_Init(byte_ring_t* r, uint8_t* data, uint32_t size) {
    r->rd = 0;
    r->wr = 0;
    r->size = size;
    r->full = 0;
    r->data = data;
}

uint32_t ring_Used(const byte_ring_t* r) {
    return r->wr - r->rd;
}

uint32_t ring_Put(byte_ring_t* r, const void* data, uint32_t len) {
    const uint8_t* in = (const uint8_t*)data;
    if (r->full) {
        return 0;
    }
    uint32_t n = 0;
    while (n < len) {
        /* With size 4 and 3 bytes held, a put of 2 stores one and returns 1. */
        if (ring_Used(r) >= r->size) {
            r->full = 1;
            break;
        }
        r->data[r->wr % r->size] = in[n++];
        r->wr++;
    }
    if (ring_Used(r) >= r->size) {
        r->full = 1;
    }
    return n;
}

uint32_t ring_Peek(const byte_ring_t* r, void* buf, uint32_t len) {
    uint8_t* out = (uint8_t*)buf;
    uint32_t used = ring_Used(r);
    uint32_t n = len < used ? len : used;
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = r->data[(r->rd + i) % r->size];
    }
    return n;
}

void ring_Drop(byte_ring_t* r, uint32_t n) {
    uint32_t used = ring_Used(r);
    if (n == 0) {
        return;
    }
    /* Limited to the fill, so rd cannot pass wr. */
    r->rd += n < used ? n : used;
    r->full = 0;
}

uint32_t ring_Get(byte_ring_t* r, void* buf, uint32_t len) {
    uint32_t n = ring_Peek(r, buf, len);
    ring_Drop(r, n);
    return n;
}
