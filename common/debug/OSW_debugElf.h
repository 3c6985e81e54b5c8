/* A module's ELF file, read with pread(2) for the addresses of a backtrace: the address inside the
 * module (for addr2line) and, outside the signal handlers, the function that holds it. */
#ifndef OSW_DEBUG_ELF_H
#define OSW_DEBUG_ELF_H

#include <link.h>
#include <stdint.h>

#include "debug/OSW_debugSink.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The file of a mapping, opened for its ELF headers. */
#define OSW_ELF_SEGMENTS 8
typedef struct {
    uintptr_t mappingStart; /* the mapping it was opened for */
    int fd;                 /* -1: not the mapped file, or no ELF file of this machine */
    ElfW(Ehdr) header;
    /* the load segments: file bytes, and their address minus their file offset (modulo 2^64: a
     * damaged file may give any two) */
    struct {
        unsigned long long offset;
        unsigned long long size;
        unsigned long long shift;
    } segments[OSW_ELF_SEGMENTS];
    int segmentCount;
    /* identity of the file, for the symbol cache */
    unsigned long long device;
    unsigned long long inode;
    long long size;
    long long modified;
    long long changed; /* the inode's change time: a file written over keeps its inode */
} OSW_elfFile;

/* Opens the file of a file mapping (path and inode as /proc/self/maps gives them). System calls
 * only. */
void OSW_debugElfOpen(OSW_elfFile* file, const OSW_mapping* mapping);
void OSW_debugElfClose(OSW_elfFile* file);
/* The address in the module's own numbering (the offset that addr2line takes) of an address of the
 * mapping: the segment's when the file could be read, else the file offset. System calls only. */
uintptr_t OSW_debugElfAddress(const OSW_elfFile* file, const OSW_mapping* mapping, uintptr_t address);

/* The function symbols of the modules met so far, from .symtab (or .dynsym when stripped), sorted by
 * address. Allocates: never inside a signal handler. Used by one thread at a time. */
#define OSW_SYMBOL_MODULES 16
typedef struct OSW_symbol OSW_symbol;
typedef struct {
    unsigned long long device;
    unsigned long long inode;
    long long size;
    long long modified;
    long long changed;
    OSW_symbol* symbols; /* NULL: the module has none (or was not read) */
    size_t count;
    unsigned long long namesOffset; /* the string table's place in the file */
    unsigned long long namesSize;
    unsigned long long lastUse; /* 0: free */
} OSW_symbolModule;
struct OSW_symbolCache {
    OSW_symbolModule modules[OSW_SYMBOL_MODULES];
    unsigned long long clock;
};

/* The name of the function that holds the module address (of the open file) into name, and the
 * module address where it begins; 0 when no function is known there. */
int OSW_debugSymbolName(OSW_symbolCache* cache, const OSW_elfFile* file, uintptr_t moduleAddress, char* name,
                        size_t size, uintptr_t* start);
/* Frees what the cache holds and leaves it empty. */
void OSW_debugSymbolsFree(OSW_symbolCache* cache);

#ifdef __cplusplus
}
#endif

#endif
