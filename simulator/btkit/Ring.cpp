// The stand-in kit's ring buffer over caller-owned storage.
#include <algorithm>
#include <cstring>

#include "bluesdk/spp.h"

namespace {

// The whole storage is usable: dataLen, not the distance between the pointers, tells a full ring
// from an empty one.
uint32_t capacity(const RingBuf* ring) {
    return static_cast<uint32_t>(ring->end - ring->start);
}

}  // namespace

extern "C" {

// The ring keeps pointers into the caller's storage, which must outlive it.
void RING_BufInit(RingBuf* ring, uint8_t* storage, uint32_t size) {
    ring->start = storage;
    ring->end = storage + size;
    ring->readPtr = ring->writePtr = storage;
    ring->dataLen = 0;
}

uint32_t RING_DataLen(const RingBuf* ring) {
    return ring->dataLen;
}

uint32_t RING_FreeSpace(const RingBuf* ring) {
    return capacity(ring) - ring->dataLen;
}

// Takes what fits and returns that count, which may be less than len. With 8 bytes of storage,
// writePtr at offset 6 and room for 5 bytes, it copies 2 at the end and 3 at the start.
uint32_t RING_WriteData(RingBuf* ring, const uint8_t* data, uint32_t len) {
    const uint32_t total = std::min(len, RING_FreeSpace(ring));
    uint32_t done = 0;
    while (done < total) {
        const auto chunk = std::min(total - done, static_cast<uint32_t>(ring->end - ring->writePtr));
        std::memcpy(ring->writePtr, data + done, chunk);
        ring->writePtr += chunk;
        // Wrapping at once keeps writePtr below end; otherwise the next chunk would be 0 and the
        // loop would not finish.
        if (ring->writePtr == ring->end) {
            ring->writePtr = ring->start;
        }
        done += chunk;
    }
    ring->dataLen += total;
    return total;
}

// Yields the contiguous run only and consumes nothing. Data beyond the wrap shows up once this run
// has been deleted.
void RING_GetDataPtr(const RingBuf* ring, uint8_t** data, uint32_t* len) {
    *data = ring->readPtr;
    *len = std::min(ring->dataLen, static_cast<uint32_t>(ring->end - ring->readPtr));
}

// A len above the stored amount empties the ring.
void RING_BufDelete(RingBuf* ring, uint32_t len) {
    uint32_t left = std::min(len, ring->dataLen);
    ring->dataLen -= left;
    while (left > 0) {
        const auto chunk = std::min(left, static_cast<uint32_t>(ring->end - ring->readPtr));
        ring->readPtr += chunk;
        if (ring->readPtr == ring->end) {
            ring->readPtr = ring->start;
        }
        left -= chunk;
    }
}

uint32_t RING_ReadData(RingBuf* ring, uint8_t* buffer, uint32_t len) {
    const uint32_t total = std::min(len, ring->dataLen);
    uint32_t done = 0;
    while (done < total) {
        uint8_t* data;
        uint32_t chunk;
        // A wrapped ring takes two passes: up to the end, then from the start.
        RING_GetDataPtr(ring, &data, &chunk);
        chunk = std::min(chunk, total - done);
        std::memcpy(buffer + done, data, chunk);
        RING_BufDelete(ring, chunk);
        done += chunk;
    }
    return total;
}

void RING_BufFlush(RingBuf* ring) {
    ring->readPtr = ring->writePtr = ring->start;
    ring->dataLen = 0;
}

}  // extern "C"
