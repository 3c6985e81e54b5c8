/* The mappings that hold a backtrace's addresses, from /proc/self/maps read with read(2): the
 * kernel's view, taken without the loader's lock and without reading the loader's tables, which a
 * concurrent dlclose may free. System calls only (also inside the signal handlers). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "debug/OSW_debugSink.h"
#include "util/tarn_hex.h"

/* The fields of a line "start-end perms offset major:minor inode   path". */
enum { FIELD_START, FIELD_END, FIELD_PERMS, FIELD_OFFSET, FIELD_DEVICE, FIELD_INODE, FIELD_GAP, FIELD_PATH };

typedef struct {
    int field;
    OSW_mapping line;
    size_t pathLength;
} Parser;

static void beginLine(Parser* parser) {
    memset(parser, 0, sizeof(*parser));
}

/* A whole line: each address it holds takes it. Returns how many addresses it took. */
static int endLine(Parser* parser, void* const* addresses, int count, OSW_mapping* mappings) {
    int taken = 0;
    parser->line.path[parser->pathLength] = '\0';
    for (int i = 0; i < count; ++i) {
        uintptr_t address = (uintptr_t)addresses[i];
        if (mappings[i].end == 0 && address >= parser->line.start && address < parser->line.end) {
            mappings[i] = parser->line;
            taken++;
        }
    }
    beginLine(parser);
    return taken;
}

static void takeChar(Parser* parser, char c) {
    int digit = tarn_hex_digit(c);
    switch (parser->field) {
        case FIELD_START:
            if (c == '-') {
                parser->field = FIELD_END;
            } else if (digit >= 0) {
                parser->line.start = parser->line.start * 16 + (uintptr_t)digit;
            }
            return;
        case FIELD_END:
            if (c == ' ') {
                parser->field = FIELD_PERMS;
            } else if (digit >= 0) {
                parser->line.end = parser->line.end * 16 + (uintptr_t)digit;
            }
            return;
        case FIELD_PERMS:
        case FIELD_DEVICE:
            if (c == ' ') {
                parser->field++;
            }
            return;
        case FIELD_OFFSET:
            if (c == ' ') {
                parser->field = FIELD_DEVICE;
            } else if (digit >= 0) {
                parser->line.fileOffset = parser->line.fileOffset * 16 + (unsigned long long)digit;
            }
            return;
        case FIELD_INODE:
            if (c == ' ') {
                parser->field = FIELD_GAP;
            } else if (c >= '0' && c <= '9') {
                parser->line.inode = parser->line.inode * 10 + (unsigned long long)(c - '0');
            }
            return;
        case FIELD_GAP:
            if (c == ' ') {
                return;
            }
            parser->field = FIELD_PATH;
            /* fall through */
        default:
            /* a longer path is cut */
            if (parser->pathLength < sizeof(parser->line.path) - 1) {
                parser->line.path[parser->pathLength++] = c;
            }
            return;
    }
}

int OSW_debugFindMappings(void* const* addresses, int count, OSW_mapping* mappings) {
    memset(mappings, 0, sizeof(*mappings) * (size_t)(count > 0 ? count : 0));
    int savedErrno = errno;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = savedErrno;
        return 0;
    }
    Parser parser;
    beginLine(&parser);
    int found = 0;
    char buffer[1024];
    while (found < count) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                found += endLine(&parser, addresses, count, mappings);
            } else {
                takeChar(&parser, buffer[i]);
            }
        }
    }
    close(fd);
    errno = savedErrno;
    return 1;
}
