/* The log layer's own printf-like formatter and the path helper. */
#include <stdint.h>
#include <string.h>

#include "debug/OSW_debug.h"

/* Expands a small set of printf conversions into a caller's buffer without allocating or taking a
   lock, and finds the last component of a path. The formatter walks the format once, and each byte
   of output passes through one bounded append that counts even the bytes it cannot store. The
   cursor thus ends at the full length while the buffer holds the part that fits. Text arguments
   are walked twice, first to measure them for padding and then to write them, with control
   characters escaped so that an argument's line feed cannot split a log line. */
typedef struct {
    char* buf;
    size_t size; /* capacity including the terminating zero */
    size_t len;  /* length the whole output would have */
} Out;

/* The last byte of the buffer stays free for the terminating zero: with size 8, indexes 0 to 6
   take text. With size 0 nothing is stored, so a NULL buffer is never touched. */
static void putChar(Out* out, char c) {
    if (out->len + 1 < out->size) {
        out->buf[out->len] = c;
    }
    out->len++;
}

static void putText(Out* out, const char* text) {
    while (*text != '\0') {
        putChar(out, *text++);
    }
}

static void putRepeat(Out* out, char c, unsigned count) {
    while (count-- > 0) {
        putChar(out, c);
    }
}

static const char s_lowerDigits[] = "0123456789abcdef";
static const char s_upperDigits[] = "0123456789ABCDEF";

/* Digits of value in the given base, padded on the left to width with pad. */
static void putNumber(Out* out, uint64_t value, unsigned base, const char* digits, unsigned width, char pad) {
    /* Digits come out lowest first and are written back in reverse. The longest case is a 64-bit
       value in base 10, with 20 digits. */
    char tmp[24];
    unsigned n = 0;
    /* The body runs before the test so that the value 0 still gives one digit. */
    do {
        tmp[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    if (width > n) {
        putRepeat(out, pad, width - n);
    }
    while (n > 0) {
        putChar(out, tmp[--n]);
    }
}

/* Escaped form of one byte of a text argument (characters below 32). */
static const char* escapeOf(unsigned char c, char tmp[5]) {
    switch (c) {
        case '\r':
            return "\\r";
        case '\n':
            return "\\n";
        case '\t':
            return "\\t";
        default:
            /* Four characters and the zero fill tmp exactly: byte 0x1B becomes \x1b. The result
               lives in the caller's array and is overwritten by the next such escape. */
            tmp[0] = '\\';
            tmp[1] = 'x';
            tmp[2] = s_lowerDigits[c >> 4];
            tmp[3] = s_lowerDigits[c & 0xF];
            tmp[4] = '\0';
            return tmp;
    }
}

/* Writes (out != NULL) or measures a byte text with escapes; returns its output length. */
static size_t emitText(Out* out, const char* text) {
    size_t length = 0;
    char tmp[5];
    for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; ++p) {
        /* Only bytes below 32 are escaped; those from 128 up pass unchanged, so UTF-8 text stays
           intact. */
        if (*p < 32) {
            const char* esc = escapeOf(*p, tmp);
            length += strlen(esc);
            if (out != NULL) {
                putText(out, esc);
            }
        } else {
            length++;
            if (out != NULL) {
                putChar(out, (char)*p);
            }
        }
    }
    return length;
}

/* Same for a text of 16-bit units: each unit on its own as UTF-8, no surrogate pairing. */
static size_t emitWide(Out* out, const uint16_t* text) {
    size_t length = 0;
    char tmp[5];
    for (; *text != 0; ++text) {
        uint16_t u = *text;
        char bytes[3];
        const char* esc = NULL;
        size_t n;
        if (u == '\n' || u == '\r' || u == '\t') {
            esc = escapeOf((unsigned char)u, tmp);
            /* The three escapes chosen here are each a backslash and one letter, hence the fixed
               length. */
            n = 2;
        } else if (u < 0x80) {
            bytes[0] = (char)u;
            n = 1;
        } else if (u < 0x800) {
            bytes[0] = (char)(0xC0 | (u >> 6));
            bytes[1] = (char)(0x80 | (u & 0x3F));
            n = 2;
        } else {
            /* Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC. */
            bytes[0] = (char)(0xE0 | (u >> 12));
            bytes[1] = (char)(0x80 | ((u >> 6) & 0x3F));
            bytes[2] = (char)(0x80 | (u & 0x3F));
            n = 3;
        }
        length += n;
        if (out != NULL) {
            for (size_t i = 0; i < n; ++i) {
                putChar(out, esc != NULL ? esc[i] : bytes[i]);
            }
        }
    }
    return length;
}

/* A NULL buffer only measures, and a NULL format counts as empty. The arguments are read from a
   copy, so the caller's list is not advanced. */
int OSW_debugFormatV(char* buffer, size_t size, const char* format, va_list args) {
    Out out = {buffer, buffer != NULL ? size : 0, 0};
    va_list ap;
    va_copy(ap, args);
    const char* f = format != NULL ? format : "";
    while (*f != '\0') {
        if (*f != '%') {
            putChar(&out, *f++);
            continue;
        }
        f++;
        if (*f == '%') {
            putChar(&out, '%');
            f++;
            continue;
        }
        char pad = ' ';
        if (*f == ' ' || *f == '0') {
            pad = *f++;
        }
        unsigned width = 0;
        /* At most two digits are read, which keeps the width at 99 or less. */
        if (*f >= '1' && *f <= '9') {
            width = (unsigned)(*f++ - '0');
            if (*f >= '0' && *f <= '9') {
                width = width * 10 + (unsigned)(*f++ - '0');
            }
        }
        /* l, ll and z take a 64-bit argument (the callers are checked against printf formats) */
        int wide = 0;
        if (*f == 'l') {
            wide = 1;
            f++;
            if (*f == 'l') {
                f++;
            }
        } else if (*f == 'z') {
            wide = 1;
            f++;
        }
        char conv = *f;
        /* A format that ends inside a conversion stops here, before f could step past its
           terminating zero. */
        if (conv == '\0') {
            break;
        }
        f++;
        switch (conv) {
            case 'd': {
                int64_t v = wide ? (int64_t)va_arg(ap, long) : (int64_t)va_arg(ap, int);
                /* Negating in unsigned arithmetic also works for the lowest 64-bit value, whose
                   magnitude no int64_t can hold. */
                uint64_t magnitude = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
                if (v < 0) {
                    putChar(&out, '-');
                }
                putNumber(&out, magnitude, 10, s_lowerDigits, width, pad);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                uint64_t v = wide ? (uint64_t)va_arg(ap, unsigned long) : (uint64_t)va_arg(ap, unsigned);
                putNumber(&out, v, conv == 'u' ? 10 : 16, conv == 'X' ? s_upperDigits : s_lowerDigits, width,
                          pad);
                break;
            }
            case 'p': {
                /* Pointers have a fixed form, 16 upper-case digits without 0x on a 64-bit machine,
                   whatever width the format gives. */
                uintptr_t v = (uintptr_t)va_arg(ap, void*);
                putNumber(&out, (uint64_t)v, 16, s_upperDigits, (unsigned)(sizeof(void*) * 2), '0');
                break;
            }
            case 'c':
                /* Written raw: unlike in a text argument, a control character is not escaped. */
                putChar(&out, (char)va_arg(ap, int));
                break;
            case 's': {
                const void* arg = va_arg(ap, const void*);
                if (arg == NULL) {
                    const char* nullText = "(NULL)";
                    if (width > strlen(nullText)) {
                        putRepeat(&out, ' ', width - (unsigned)strlen(nullText));
                    }
                    putText(&out, nullText);
                    break;
                }
                /* With l or z the argument is a zero-terminated text of 16-bit units, not wchar_t.
                   The length counts output bytes after escaping: an "a" and a line feed make 3, so
                   a width of 5 adds two spaces. */
                size_t length =
                    wide ? emitWide(NULL, (const uint16_t*)arg) : emitText(NULL, (const char*)arg);
                if (width > length) {
                    putRepeat(&out, ' ', width - (unsigned)length);
                }
                if (wide) {
                    emitWide(&out, (const uint16_t*)arg);
                } else {
                    emitText(&out, (const char*)arg);
                }
                break;
            }
            /* Floating-point values print nothing, but the double must still be taken so that
               later conversions read their own arguments. */
            case 'a':
            case 'A':
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
                (void)va_arg(ap, double);
                break;
            default:
                /* unknown conversion: consumes one argument, prints nothing */
                if (wide) {
                    (void)va_arg(ap, long);
                } else {
                    (void)va_arg(ap, int);
                }
                break;
        }
    }
    va_end(ap);
    /* Output that was cut ends at the last byte: 12 characters into size 8 put the zero at index
       7. The return value is still 12, so a result not below size tells the caller that text is
       missing. */
    if (out.size > 0) {
        out.buf[out.len < out.size ? out.len : out.size - 1] = '\0';
    }
    return (int)out.len;
}

int OSW_debugFormat(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = OSW_debugFormatV(buffer, size, format, args);
    va_end(args);
    return n;
}

/* The result points into path and lives only as long as it does. A path that ends in a slash gives
   an empty text. */
const char* OSW_debugPathStrip(const char* path) {
    if (path == NULL) {
        return NULL;
    }
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}
