/* Bounded reader over a byte array: every read is checked against the bytes left; after
 * the first failed read the reader stays failed and every read gives 0. */
#ifndef BYTE_READER_H
#define BYTE_READER_H

#include <stddef.h>
#include <stdint.h>

typedef struct byte_reader {
    const uint8_t* data;
    size_t size;
    size_t pos;
    int failed;
} byte_reader_t;

/* A null pointer with size 0 is an empty span; with a size it is a failed reader. */
static inline void br_Init(byte_reader_t* r, const uint8_t* data, size_t size) {
    static const uint8_t kNone = 0;
    r->data = data != NULL ? data : &kNone;
    r->size = data != NULL ? size : 0;
    r->pos = 0;
    r->failed = data == NULL && size != 0;
}

static inline size_t br_Left(const byte_reader_t* r) {
    return r->failed ? 0 : r->size - r->pos;
}

/* Bytes at the position without moving, or null when fewer than n are left. */
static inline const uint8_t* br_Peek(byte_reader_t* r, size_t n) {
    if (r->failed || br_Left(r) < n) {
        r->failed = 1;
        return NULL;
    }
    return r->data + r->pos;
}

/* Next n bytes, or null when fewer are left (the reader fails). */
static inline const uint8_t* br_Take(byte_reader_t* r, size_t n) {
    const uint8_t* p = br_Peek(r, n);
    if (p != NULL) {
        r->pos += n;
    }
    return p;
}

static inline uint8_t br_U8(byte_reader_t* r) {
    const uint8_t* p = br_Take(r, 1);
    return p != NULL ? *p : 0;
}

static inline int br_Skip(byte_reader_t* r, size_t n) {
    return br_Take(r, n) != NULL ? 0 : -1;
}

#endif
