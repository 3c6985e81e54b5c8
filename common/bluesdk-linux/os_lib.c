/* Memory and string helpers of the stack kit's OS port. */
#include <stdlib.h>
#include <string.h>

#include "bluesdk-linux/bluesdk_port.h"

/* Uses memmove, so the two ranges may overlap. */
void OS_MemCopy(void* dst, const void* src, uint32_t n) {
    memmove(dst, src, n);
}

bool OS_MemCmp(const void* a, uint16_t lengthA, const void* b, uint16_t lengthB) {
    return lengthA == lengthB && memcmp(a, b, lengthA) == 0;
}

void OS_MemSet(void* dst, uint8_t value, uint32_t n) {
    memset(dst, value, n);
}

/* Tells only equal (0) from different (1); unlike strcmp it gives no order. */
uint8_t OS_StrCmp(const char* a, const char* b) {
    return strcmp(a, b) == 0 ? 0 : 1;
}

/* max counts characters without the terminator, so dst needs max + 1 bytes: with max 4, "abcdef"
   writes "abcd" and a zero at dst[4]. */
char* OS_StrCopy(char* dst, const char* src, uint32_t max) {
    uint32_t i = 0;
    for (; i < max && src[i]; ++i) {
        dst[i] = src[i];
    }
    dst[i] = 0;
    return dst;
}

/* Here size is the whole buffer, terminator included, and text that does not fit is cut. */
char* OS_StrCat(char* dst, const char* src, uint32_t size) {
    if (size == 0) {
        return dst;
    }
    size_t length = strnlen(dst, size);
    if (length < size) {
        strncat(dst, src, size - length - 1);
    }
    dst[size - 1] = 0;
    return dst;
}

char* OS_StrStr(const char* haystack, const char* needle) {
    return strstr(haystack, needle);
}
void* OS_Malloc(uint32_t n) {
    return malloc(n);
}
void* OS_ReAlloc(void* p, uint32_t n) {
    /* Rounds the size up to a multiple of four: 5 becomes 8. */
    return realloc(p, (n + 3u) & ~3u);
}
void OS_Free(void* p) {
    free(p);
}
uint16_t OS_StrLen(const char* s) {
    return (uint16_t)strlen(s);
}
