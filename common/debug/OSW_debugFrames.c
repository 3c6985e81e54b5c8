/* The lines of a backtrace: frames named from the loader's tables and demangled (outside the signal
 * handlers), or given as module and offset, found without a lock (inside them), for addr2line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugSink.h"

static const char s_separator[] = "------------------------------------------------------";

/* The program's own path (the loader gives the program no name of its own). */
static char s_programPath[PATH_MAX];

static void readProgramPath(void) {
    ssize_t n = readlink("/proc/self/exe", s_programPath, sizeof(s_programPath) - 1);
    if (n <= 0) {
        n = (ssize_t)strnlen(program_invocation_name, sizeof(s_programPath) - 1);
        memcpy(s_programPath, program_invocation_name, (size_t)n);
    }
    s_programPath[n] = '\0';
#if defined(DLFO_STRUCT_HAS_EH_DBASE)
    /* bind the lookup now rather than first inside a signal handler */
    struct dl_find_object found;
    (void)_dl_find_object((void*)&readProgramPath, &found);
#endif
}

void OSW_debugNoteProgramPath(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, readProgramPath);
}

/* The value as "%#lx" writes it, without the C library. */
static const char* hexText(char text[20], uintptr_t value) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    char* out = text;
    if (count > 1 || digits[0] != '0') {
        *out++ = '0';
        *out++ = 'x';
    }
    while (count > 0) {
        *out++ = digits[--count];
    }
    *out = '\0';
    return text;
}

static const char* signalName(int signalNumber, char tmp[16]) {
    switch (signalNumber) {
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGUSR2:
            return "SIGUSR2";
        default:
            OSW_debugFormat(tmp, 16, "%d", signalNumber);
            return tmp;
    }
}

/* A frame in no known module. */
static void bareFrame(char* text, int tid, int index, void* frame) {
    char hex[20];
    OSW_debugFormatLine(text, "BTRC: [tid: %d] #%d [%p] [%s]", tid, index, frame,
                        hexText(hex, (uintptr_t)frame));
}

/* "module : name+offset" as backtrace_symbols() describes a frame ("module(name+offset)"). */
static void moduleFrame(char* text, int tid, int index, void* frame, const char* module, const char* name,
                        uintptr_t base) {
    char hex[20];
    OSW_debugFormatLine(text, "BTRC: [tid: %d] #%d [%p] %s : %s+%s", tid, index, frame, module, name,
                        hexText(hex, (uintptr_t)frame - base));
}

/* Named by the loader (which takes its lock), the name demangled into *buffer (grown by malloc). */
static void namedFrame(char* text, int tid, int index, void* frame, char** buffer, size_t* length) {
    Dl_info info;
    struct link_map* map = NULL;
    if (dladdr1(frame, &info, (void**)&map, RTLD_DL_LINKMAP) == 0 || info.dli_fname == NULL ||
        info.dli_fname[0] == '\0') {
        bareFrame(text, tid, index, frame);
        return;
    }
    if (info.dli_sname == NULL) {
        /* outside any named function: the offset into the module */
        moduleFrame(text, tid, index, frame, info.dli_fname, "", map != NULL ? (uintptr_t)map->l_addr : 0);
        return;
    }
    const char* name = OSW_debugDemangle(info.dli_sname, buffer, length);
    moduleFrame(text, tid, index, frame, info.dli_fname, name != NULL ? name : info.dli_sname,
                (uintptr_t)info.dli_saddr);
}

/* Module and offset, from the loader's lock-free lookup. */
static void rawFrame(char* text, int tid, int index, void* frame) {
#if defined(DLFO_STRUCT_HAS_EH_DBASE)
    struct dl_find_object found;
    if (_dl_find_object(frame, &found) == 0 && found.dlfo_link_map != NULL) {
        const struct link_map* map = found.dlfo_link_map;
        const char* module = map->l_name != NULL && map->l_name[0] != '\0' ? map->l_name : s_programPath;
        if (module[0] != '\0') {
            moduleFrame(text, tid, index, frame, module, "", (uintptr_t)map->l_addr);
            return;
        }
    }
#endif
    bareFrame(text, tid, index, frame);
}

void OSW_debugRecordLines(const OSW_backtraceRecord* record, int named, OSW_lineFunction line,
                          void* context) {
    char text[OSW_LINE_SIZE];
    char tmp[16];
    if (record->kind == OSW_RECORD_REQUEST || record->kind == OSW_RECORD_FATAL) {
        OSW_debugFormatLine(text, "FATAL: caught SIGNAL [%s] in [PID:%d TID:%d] @[%p->[%08lX]",
                            signalName(record->signalNumber, tmp), record->pid, record->tid,
                            record->faultAddress, record->interrupted);
        line(context, text);
    } else if (record->kind == OSW_RECORD_THREADS) {
        OSW_debugFormatLine(text, "pid [%d] found %d threads, starting backtrace", record->pid,
                            record->threads);
        line(context, text);
    }
    char* buffer = NULL;
    size_t length = 0;
    for (int i = 0; i < record->frameCount && i < OSW_BACKTRACE_DEPTH; ++i) {
        if (named) {
            namedFrame(text, record->tid, i, record->frames[i], &buffer, &length);
        } else {
            rawFrame(text, record->tid, i, record->frames[i]);
        }
        line(context, text);
    }
    if (buffer != NULL) {
        free(buffer);
    }
    line(context, s_separator);
}

void OSW_debugBlockAdd(void* block, const char* text) {
    OSW_lineBlock* lines = (OSW_lineBlock*)block;
    if (lines->count < OSW_RECORD_LINES) {
        size_t n = strnlen(text, OSW_LINE_MAX_TEXT);
        memcpy(lines->lines[lines->count], text, n);
        lines->lines[lines->count][n] = '\0';
        lines->count++;
    }
}

void OSW_debugBlockLog(const OSW_lineBlock* block) {
    for (int i = 0; i < block->count; ++i) {
        OSW_debugError("%s", block->lines[i]);
    }
}
