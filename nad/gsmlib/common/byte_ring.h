/* Byte ring with free-running counters (position = counter modulo size) and a full
 * flag; used by the multiplexer's virtual ports and the emulated "ClIf" port. No lock
 * of its own: the owner guards it. */
#ifndef BYTE_RING_H
#define BYTE_RING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct byte_ring {
    uint32_t rd;
    uint32_t wr;
    uint32_t size;
    uint8_t full;
    uint8_t* data;
} byte_ring_t;

/* size must be a power of two (the counters wrap at 2^32). */
void ring_Init(byte_ring_t* r, uint8_t* data, uint32_t size);
uint32_t ring_Used(const byte_ring_t* r);
/* Nothing is stored while the full flag is set; a write that fills the ring sets it
 * and drops the rest. Returns the number of bytes stored. */
uint32_t ring_Put(byte_ring_t* r, const void* data, uint32_t len);
/* Copies out up to len bytes and clears the full flag; returns the count. */
uint32_t ring_Get(byte_ring_t* r, void* buf, uint32_t len);
/* Copies out up to len bytes and leaves them in the ring; returns the count. */
uint32_t ring_Peek(const byte_ring_t* r, void* buf, uint32_t len);
/* Takes out n bytes (at most what is held) without copying them; clears the full flag. */
void ring_Drop(byte_ring_t* r, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
