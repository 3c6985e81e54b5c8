/* The lines of a backtrace: each frame as module and offset (for addr2line), found from
 * /proc/self/maps and the module's ELF file with system calls only (also inside the signal
 * handlers), and outside the handlers also the function, read from the file's symbol table and
 * demangled. The loader is never asked: a thread inside dlopen holds its lock while a module's
 * constructor waits for the log, and its tables go away with a concurrent dlclose. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugElf.h"
#include "debug/OSW_debugSink.h"

static const char s_separator[] = "------------------------------------------------------";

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

/* A frame in a module's file: the function that holds it when names are asked for and known, else
 * the offset into the module. */
static void fileFrame(char* text, int tid, int index, void* frame, const OSW_mapping* mapping,
                      const OSW_elfFile* file, OSW_symbolCache* names, char** buffer, size_t* length) {
    uintptr_t moduleAddress = OSW_debugElfAddress(file, mapping, (uintptr_t)frame);
    char symbol[OSW_LINE_SIZE];
    uintptr_t start = 0;
    if (names != NULL && OSW_debugSymbolName(names, file, moduleAddress, symbol, sizeof(symbol), &start)) {
        const char* name = OSW_debugDemangle(symbol, buffer, length);
        moduleFrame(text, tid, index, frame, mapping->path, name != NULL ? name : symbol,
                    (uintptr_t)frame - (moduleAddress - start));
        return;
    }
    moduleFrame(text, tid, index, frame, mapping->path, "", (uintptr_t)frame - moduleAddress);
}

void OSW_debugRecordLines(const OSW_backtraceRecord* record, OSW_symbolCache* names, OSW_lineFunction line,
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
    int count = record->frameCount < OSW_BACKTRACE_DEPTH ? record->frameCount : OSW_BACKTRACE_DEPTH;
    OSW_mapping mappings[OSW_BACKTRACE_DEPTH];
    if (count < 0 || !OSW_debugFindMappings(record->frames, count, mappings)) {
        count = count < 0 ? 0 : count;
        memset(mappings, 0, sizeof(mappings));
    }
    /* consecutive frames are mostly in one module: its file stays open for them */
    OSW_elfFile file;
    file.fd = -1;
    file.mappingStart = 0;
    char* buffer = NULL;
    size_t length = 0;
    for (int i = 0; i < count; ++i) {
        const OSW_mapping* mapping = &mappings[i];
        if (mapping->end == 0 || mapping->path[0] == '\0') {
            bareFrame(text, record->tid, i, record->frames[i]);
        } else if (mapping->path[0] != '/') {
            /* no file behind it ("[vdso]"): the offset into the mapping */
            moduleFrame(text, record->tid, i, record->frames[i], mapping->path, "", mapping->start);
        } else {
            if (file.mappingStart != mapping->start) {
                OSW_debugElfClose(&file);
                OSW_debugElfOpen(&file, mapping);
            }
            fileFrame(text, record->tid, i, record->frames[i], mapping, &file, names, &buffer, &length);
        }
        line(context, text);
    }
    OSW_debugElfClose(&file);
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

int OSW_debugBlockToStderr(const OSW_lineBlock* block, int waitMs) {
    OSW_stderrWriter writer;
    OSW_debugStderrBegin(&writer, waitMs);
    for (int i = 0; i < block->count; ++i) {
        OSW_debugStderrLine(&writer, block->lines[i]);
    }
    OSW_debugStderrEnd(&writer);
    return !writer.failed;
}
