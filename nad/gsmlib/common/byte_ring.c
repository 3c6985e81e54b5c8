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

uint32_t ring_Get(byte_ring_t* r, void* buf, uint32_t len) {
    uint8_t* out = (uint8_t*)buf;
    uint32_t n = 0;
    while (n < len && r->rd != r->wr) {
        out[n++] = r->data[r->rd % r->size];
        r->rd++;
        r->full = 0;
    }
    return n;
}
