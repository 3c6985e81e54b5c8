/*
 * Parses and converts the text the GSM library works with: a small scanf, hex and CRC helpers,
 * 16-bit strings, and conversions between those strings, hex text and UTF-8. The scanf and the hex
 * decoder share digitValue, and the hex writers share byteToHex. Most functions write into buffers
 * the caller provides and sizes; the two uc_conv_utf functions allocate their result, which the
 * caller must free. The only state kept between calls is the CRC table, built on first use.
 */
#include "nad/gsmlib/gsm/gsm_text.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

/* ---- reduced scanf ---- */

static const char* skipBlanks(const char* p) {
    while (*p != '\0' && isspace((unsigned char)*p)) {
        ++p;
    }
    return p;
}

/* Returns -1 both for characters that are no digit and for digits too large for the base, such as
   '8' in base 8, so a number simply ends there. */
static int digitValue(char c, int base) {
    int v;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    } else {
        return -1;
    }
    return v < base ? v : -1;
}

/* Reads a number; returns 0 when no digit was found. */
static int readNumber(const char** cursor, int base, unsigned width, int32_t* out) {
    const char* p = skipBlanks(*cursor);
    unsigned used = 0;
    int negative = 0;
    /* The sign counts towards the width: "%3d" on "-1234" reads -12 and leaves "34". */
    if ((*p == '+' || *p == '-') && (width == 0 || used < width)) {
        negative = *p == '-';
        ++p;
        ++used;
    }
    uint32_t value = 0;
    int digits = 0;
    for (; *p != '\0' && (width == 0 || used < width); ++p, ++used) {
        int d = digitValue(*p, base);
        if (d < 0) {
            break;
        }
        /* Unsigned arithmetic makes long input wrap instead of overflowing a signed value;
           "FFFFFFFF" in base 16 ends up as -1. A "0x" prefix is not understood: the number ends at
           the 'x' with value 0. */
        value = value * (uint32_t)base + (uint32_t)d;
        ++digits;
    }
    /* Neither the cursor nor the output has been touched yet, so a lone sign stays unread. */
    if (digits == 0) {
        return 0;
    }
    *out = negative ? (int32_t)(0u - value) : (int32_t)value;
    *cursor = p;
    return 1;
}

/* Walks the format and the text together and stops at the first mismatch, returning how many
   values were stored. The cursor is left where reading stopped. The argument list comes by
   pointer, so the caller's list advances with each value taken. */
int _formatted_read(const char** cursor, const char* format, va_list* values) {
    int stored = 0;
    const char* p = *cursor;
    for (const char* f = format; *f != '\0'; ++f) {
        if (isspace((unsigned char)*f)) {
            p = skipBlanks(p);
            continue;
        }
        if (*f != '%') {
            /* Blanks before a literal are skipped even when the format has none, so "," also
               matches " ,". */
            p = skipBlanks(p);
            if (*p == '\0' || *p != *f) {
                break;
            }
            ++p;
            continue;
        }
        ++f;
        int skip = 0;
        /* A '*' conversion is read but takes no argument and is not counted. */
        if (*f == '*') {
            skip = 1;
            ++f;
        }
        unsigned width = 0;
        while (*f >= '0' && *f <= '9') {
            width = width * 10u + (unsigned)(*f - '0');
            ++f;
        }
        int base = 0;
        switch (*f) {
            case 'd':
            case 'h':
            case 'u':
                base = 10;
                break;
            case 'o':
                base = 8;
                break;
            case 'x':
            case 'X':
                base = 16;
                break;
            default:
                break;
        }
        /* Every numeric conversion stores a full int32_t, including 'h' and 'u', so the matching
           argument must point to one. 'h' is a conversion of its own here, not a size prefix. */
        if (base != 0) {
            int32_t value;
            if (!readNumber(&p, base, width, &value)) {
                break;
            }
            if (!skip) {
                *va_arg(*values, int32_t*) = value;
                ++stored;
            }
        } else if (*f == 's') {
            p = skipBlanks(p);
            if (*p == '\0') {
                break;
            }
            /* The argument is taken only once a word is known to follow. Its buffer needs room for
               the word, or for the width if one is given, plus the terminator. */
            char* out = skip ? NULL : va_arg(*values, char*);
            unsigned n = 0;
            while (*p != '\0' && !isspace((unsigned char)*p) && (width == 0 || n < width)) {
                if (out != NULL) {
                    out[n] = *p;
                }
                ++n;
                ++p;
            }
            if (out != NULL) {
                out[n] = '\0';
                ++stored;
            }
        } else if (*f == 'c') {
            /* Unlike 's', this skips no blanks and writes no terminator. With fewer than n
               characters left nothing is stored and the read ends. */
            unsigned n = width == 0 ? 1 : width;
            if (strnlen(p, n) < n) {
                break;
            }
            if (!skip) {
                memcpy(va_arg(*values, char*), p, n);
                ++stored;
            }
            p += n;
        } else {
            /* Any other conversion ends the read, "%%" included. */
            break;
        }
    }
    *cursor = p;
    return stored;
}

/* Returns -1 for missing or empty text, but 0 when text was there and nothing could be stored.
   "+CSQ: 17,99" read with "+CSQ: %d,%d" gives 2. */
int gsm_sscanf(const char* text, const char* format, ...) {
    if (text == NULL || text[0] == '\0' || format == NULL) {
        return -1;
    }
    va_list values;
    va_start(values, format);
    const char* cursor = text;
    int stored = _formatted_read(&cursor, format, &values);
    va_end(values);
    return stored;
}

void gsm_ReplaceCharacters(char* text, char from, char to) {
    if (text == NULL) {
        return;
    }
    /* The pointer moves on before the next test, so replacing by '\0' still treats the whole text
       and splits it into separate strings. */
    for (; *text != '\0'; ++text) {
        if (*text == from) {
            *text = to;
        }
    }
}

static int nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'Z') {
        return (c - 'A' + 10) & 0xF;
    }
    if (c >= 'a' && c <= 'z') {
        return (c - 'a' + 10) & 0xF;
    }
    return 0;
}

/* Returns the number of bytes written, without a terminator. Reading stops when a pair starts with
   a character that is no letter or digit. An odd last digit becomes the high half of its byte:
   "1A2" gives 1A 20. */
int gsm_StrToHex(unsigned char* out, const char* text) {
    int n = 0;
    while (isalnum((unsigned char)text[0])) {
        if (text[1] == '\0') {
            out[n++] = (unsigned char)(nibble(text[0]) << 4);
            break;
        }
        out[n++] = (unsigned char)((nibble(text[0]) << 4) | nibble(text[1]));
        text += 2;
    }
    return n;
}

uint32_t gsm_Crc32(const void* data, size_t length) {
    static uint32_t table[256];
    static int ready;
    /* The release store follows the filling of the table, so a thread that sees ready set also
       sees every entry. */
    if (!__atomic_load_n(&ready, __ATOMIC_ACQUIRE)) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            table[i] = c;
        }
        __atomic_store_n(&ready, 1, __ATOMIC_RELEASE);
    }
    const unsigned char* bytes = (const unsigned char*)data;
    /* Starts at 0 where the common CRC-32 starts with all bits set, so results differ from that
       one. Because of the final inversion, empty data gives 0xFFFFFFFF. */
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

/* ---- 16-bit strings ---- */

size_t gsm_uc_strlen(const uc_char_t* s) {
    size_t n = 0;
    if (s != NULL) {
        while (s[n] != 0) {
            ++n;
        }
    }
    return n;
}

/* A NULL first string sorts lowest, even against another NULL, which gives -1 rather than 0. */
int gsm_uc_strncmp(const uc_char_t* a, const uc_char_t* b, size_t n) {
    if (a == NULL) {
        return -1;
    }
    if (b == NULL) {
        return 1;
    }
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
        if (a[i] == 0) {
            break;
        }
    }
    return 0;
}

int gsm_uc_strcmp(const uc_char_t* a, const uc_char_t* b) {
    return gsm_uc_strncmp(a, b, (size_t)-1);
}

uc_char_t* gsm_uc_strcpy(uc_char_t* dst, const uc_char_t* src) {
    size_t i = 0;
    do {
        dst[i] = src[i];
    } while (src[i++] != 0);
    return dst;
}

/* Writes no terminator when src has n or more units, and does not pad a shorter one with zeros;
   gsm_uc_strnzcpy is the variant that terminates. */
uc_char_t* gsm_uc_strncpy(uc_char_t* dst, const uc_char_t* src, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[i];
        if (src[i] == 0) {
            break;
        }
    }
    return dst;
}

uc_char_t* gsm_uc_strnzcpy(uc_char_t* dst, const uc_char_t* src, size_t n) {
    if (n == 0) {
        return dst;
    }
    size_t i = 0;
    /* The last place is kept for the terminator: n = 4 copies at most three units. */
    for (; i + 1 < n && src[i] != 0; ++i) {
        dst[i] = src[i];
    }
    dst[i] = 0;
    return dst;
}

static const char kHex[] = "0123456789ABCDEF";

static void byteToHex(char* out, unsigned char b) {
    out[0] = kHex[b >> 4];
    out[1] = kHex[b & 0xF];
}

/* Writes the bytes in memory order, so on a little-endian machine 0x0041 becomes "4100", whereas
   unitsToUcs2 gives "0041". No terminator is added, and the return value counts source bytes, half
   the characters written. */
int gsm_uc_toHexText(char* out, const uc_char_t* units) {
    size_t n = gsm_uc_strlen(units);
    const unsigned char* bytes = (const unsigned char*)units;
    for (size_t i = 0; i < 2 * n; ++i) {
        byteToHex(out + 2 * i, bytes[i]);
    }
    return (int)(2 * n);
}

/* Puts the high byte first whatever the machine's byte order: 0x20AC becomes "20AC". The output
   needs 4 * n + 1 characters. */
static int unitsToUcs2(char* out, const uc_char_t* units, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        byteToHex(out + 4 * i, (unsigned char)(units[i] >> 8));
        byteToHex(out + 4 * i + 2, (unsigned char)(units[i] & 0xFF));
    }
    out[4 * n] = '\0';
    return (int)(4 * n);
}

int gsm_uc_conv_uc2ucs2(char* out, int unused, const uc_char_t* units) {
    (void)unused;
    return unitsToUcs2(out, units, gsm_uc_strlen(units));
}

int gsm_asci2ucs2(char* out, int unused, const char* text) {
    (void)unused;
    size_t n = strlen(text);
    for (size_t i = 0; i < n; ++i) {
        byteToHex(out + 4 * i, 0);
        byteToHex(out + 4 * i + 2, (unsigned char)text[i]);
    }
    out[4 * n] = '\0';
    return (int)(4 * n);
}

/* Decodes one big-endian unit of four hex digits; 0 at a non-hex character. */
static int hexUnit(const char* hex, uc_char_t* unit) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        /* The terminator is no digit either, so a group cut short by the end of the text fails
           without reading beyond it. */
        int d = digitValue(hex[i], 16);
        if (d < 0) {
            return 0;
        }
        v = (v << 4) | d;
    }
    *unit = (uc_char_t)v;
    return 1;
}

/* The terminator comes after up to count units, so dst needs count + 1. An incomplete last group
   is dropped: "00410" yields one unit. */
int gsm_uc_conv_ucs2ToUnicode(uc_char_t* dst, size_t count, const char* hex) {
    size_t n = 0;
    uc_char_t unit;
    while (n < count && hexUnit(hex + 4 * n, &unit)) {
        dst[n++] = unit;
    }
    dst[n] = 0;
    return (int)n;
}

int gsm_ucs2toasci(char* out, size_t size, const char* hex) {
    if (size == 0) {
        return 0;
    }
    memset(out, 0, size);
    size_t n = 0;
    uc_char_t unit;
    /* Here size includes the terminator, which the memset has already put in place. Only the low
       byte of each unit survives. */
    while (n + 1 < size && hexUnit(hex + 4 * n, &unit)) {
        out[n++] = (char)(unit & 0xFF);
    }
    return (int)n;
}

/* Writes no terminator, so the caller has to supply one, for instance by clearing the buffer
   first. */
void gsm_Unicode2Asci(char* out, const uc_char_t* units) {
    for (size_t i = 0; units[i] != 0; ++i) {
        out[i] = (char)(units[i] & 0xFF);
    }
}

/* ---- UTF-8 / UTF-16 ---- */

int uc_conv_utf162utf8(const uc_char_t* units, char** out) {
    if (units == NULL || units[0] == 0) {
        return -1;
    }
    size_t n = gsm_uc_strlen(units);
    /* Three bytes per unit are enough: a single unit needs at most three, and a surrogate pair
       turns two units into four. */
    unsigned char* buf = (unsigned char*)malloc(3 * n + 1);
    if (buf == NULL) {
        return -2;
    }
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = units[i];
        /* The pair branch below consumes its low half, so one met here has no high half before it. */
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            free(buf);
            return -3;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            /* A high half at the very end is dropped and the rest is still returned; one followed
               by a wrong unit is an error. */
            if (i + 1 == n) {
                break;
            }
            uint32_t low = units[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) {
                free(buf);
                return -3;
            }
            /* For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. */
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            buf[o++] = (unsigned char)cp;
        } else if (cp < 0x800) {
            buf[o++] = (unsigned char)(0xC0 | (cp >> 6));
            buf[o++] = (unsigned char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            buf[o++] = (unsigned char)(0xE0 | (cp >> 12));
            buf[o++] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
            buf[o++] = (unsigned char)(0x80 | (cp & 0x3F));
        } else {
            buf[o++] = (unsigned char)(0xF0 | (cp >> 18));
            buf[o++] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
            buf[o++] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
            buf[o++] = (unsigned char)(0x80 | (cp & 0x3F));
        }
    }
    buf[o++] = 0;
    char* shrunk = (char*)realloc(buf, o);
    if (shrunk == NULL) {
        /* A failed realloc leaves the old block allocated, so it must be freed here. */
        free(buf);
        return -5;
    }
    *out = shrunk;
    return 0;
}

/* Length of the sequence a lead byte starts (1 for bytes below 0xC0). */
static int sequenceLength(unsigned char b) {
    if (b < 0xC0) {
        return 1;
    }
    if (b < 0xE0) {
        return 2;
    }
    if (b < 0xF0) {
        return 3;
    }
    if (b < 0xF8) {
        return 4;
    }
    if (b < 0xFC) {
        return 5;
    }
    return 6;
}

int uc_conv_utf82utf16(const char* text, uc_char_t** out) {
    if (text == NULL || text[0] == '\0') {
        return -1;
    }
    const unsigned char* s = (const unsigned char*)text;
    size_t n = strlen(text);
    /* One unit per byte is enough, since even a four-byte sequence yields only two units. */
    uc_char_t* buf = (uc_char_t*)malloc((n + 1) * sizeof(uc_char_t));
    if (buf == NULL) {
        return -2;
    }
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        int len = sequenceLength(s[i]);
        if (len == 1) {
            buf[o++] = s[i++];
            continue;
        }
        int complete = 1;
        for (int k = 1; k < len; ++k) {
            if (i + (size_t)k >= n || (s[i + (size_t)k] & 0xC0) != 0x80) {
                complete = 0;
                break;
            }
        }
        if (!complete) {
            /* Only the lead byte is dropped and the bytes after it are looked at again: C3 41
               gives just 'A'. */
            ++i;
            continue;
        }
        static const unsigned char leadMask[] = {0, 0, 0x1F, 0x0F, 0x07, 0x03, 0x01};
        uint32_t cp = s[i] & leadMask[len];
        /* Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. */
        for (int k = 1; k < len; ++k) {
            cp = (cp << 6) | (s[i + (size_t)k] & 0x3Fu);
        }
        i += (size_t)len;
        /* Long sequences can encode more than UTF-16 can hold. That fails the whole conversion,
           whereas an incomplete sequence is merely skipped. */
        if (cp > 0x10FFFF) {
            free(buf);
            return -4;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            buf[o++] = (uc_char_t)(0xD800 + (cp >> 10));
            buf[o++] = (uc_char_t)(0xDC00 + (cp & 0x3FF));
        } else {
            buf[o++] = (uc_char_t)cp;
        }
    }
    buf[o++] = 0;
    uc_char_t* shrunk = (uc_char_t*)realloc(buf, o * sizeof(uc_char_t));
    if (shrunk == NULL) {
        free(buf);
        return -5;
    }
    *out = shrunk;
    return 0;
}

/* Returns the characters used, blanks and sign included, so the caller can step forward: " -12,5"
   sets -12 and returns 4. Separators are left to the caller. Text without a digit gives value 0,
   and -1 is returned only when nothing but spaces remains. */
int GetNextValue(int* value, const char* text) {
    const char* p = text;
    while (*p == ' ') {
        ++p;
    }
    if (*p == '\0') {
        return -1;
    }
    int negative = 0;
    if (*p == '-') {
        negative = 1;
        ++p;
    }
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        ++p;
    }
    *value = negative ? -v : v;
    return (int)(p - text);
}

void gsm_CopyBounded(char* out, size_t size, const char* src) {
    if (size == 0) {
        return;
    }
    /* Looks at no more than size - 1 bytes of src, leaving room for the terminator; longer text is
       cut. */
    size_t n = strnlen(src, size - 1);
    memcpy(out, src, n);
    out[n] = '\0';
}
