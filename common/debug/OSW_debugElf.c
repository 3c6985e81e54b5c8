/* ELF files of the modules in a backtrace, read with pread(2): neither the loader nor its tables,
 * which a concurrent dlclose frees and whose lock a thread inside dlopen may hold while it waits
 * for the log. */
#define _GNU_SOURCE
#include "debug/OSW_debugElf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if __ELF_NATIVE_CLASS == 64
/* The ElfW() types have the layout of the process's own word size, so the class and the st_info
   macros are chosen to match; isOwnElf turns away files of the other class. */
#define OSW_ELF_CLASS ELFCLASS64
#define OSW_ELF_ST_TYPE ELF64_ST_TYPE
#define OSW_ELF_ST_BIND ELF64_ST_BIND
#else
#define OSW_ELF_CLASS ELFCLASS32
#define OSW_ELF_ST_TYPE ELF32_ST_TYPE
#define OSW_ELF_ST_BIND ELF32_ST_BIND
#endif

/* Upper bounds for what a damaged file could claim. */
#define OSW_MAX_SECTIONS 65536
/* Symbols read with one pread: 512 entries of 24 bytes are 12 KiB in a 64-bit file. */
#define OSW_SYMBOL_CHUNK 512

struct OSW_symbol {
    uintptr_t value;
    uintptr_t size;
    /* An offset into the string table, not the text; OSW_debugSymbolName reads the text from the
       file when it is asked for. */
    uint32_t name;
    unsigned char rank; /* global before weak before local */
};

/* Reads size bytes at offset; 1 when all came. */
static int readAt(int fd, void* buffer, size_t size, unsigned long long offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, (char*)buffer + done, size - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        /* Zero bytes means the file ends before the requested range does, which counts as a
           failure like an error. */
        if (n <= 0) {
            return 0;
        }
        done += (size_t)n;
    }
    return 1;
}

static int isOwnElf(const ElfW(Ehdr) * header) {
    /* The program header size must match because readSegments steps through the table by
       sizeof(ElfW(Phdr)). */
    return memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == OSW_ELF_CLASS &&
           header->e_phentsize == sizeof(ElfW(Phdr));
}

/* The load segments (the first few: a module has two to four). */
static int readSegments(OSW_elfFile* file) {
    for (unsigned i = 0; i < file->header.e_phnum && file->segmentCount < OSW_ELF_SEGMENTS; ++i) {
        ElfW(Phdr) segment;
        if (!readAt(file->fd, &segment, sizeof(segment),
                    file->header.e_phoff + (unsigned long long)i * sizeof(segment))) {
            return 0;
        }
        /* A segment without bytes in the file, such as pure zero-filled data, can never contain a
           file offset. */
        if (segment.p_type == PT_LOAD && segment.p_filesz > 0) {
            file->segments[file->segmentCount].offset = segment.p_offset;
            file->segments[file->segmentCount].size = segment.p_filesz;
            /* What turns a file offset into a module address: p_offset 0x2000 and p_vaddr 0x3000
               give 0x1000. The arithmetic is unsigned, so a segment whose address is below its
               offset works too, by wrapping round. */
            file->segments[file->segmentCount].shift =
                (unsigned long long)segment.p_vaddr - (unsigned long long)segment.p_offset;
            file->segmentCount++;
        }
    }
    return file->segmentCount > 0;
}

/* Afterwards fd tells the outcome: 0 or more means header, segments and identity are filled in and
   the caller has to close the file; -1 means there is nothing to read. errno is left as it was. */
void OSW_debugElfOpen(OSW_elfFile* file, const OSW_mapping* mapping) {
    memset(file, 0, sizeof(*file));
    file->mappingStart = mapping->start;
    file->fd = -1;
    /* Names such as [vdso], and the empty name of an anonymous mapping, stand for no file. */
    if (mapping->path[0] != '/') {
        return;
    }
    int savedErrno = errno;
    /* without a wait: a FIFO or a device may stand at the path now */
    file->fd = open(mapping->path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat status;
    /* the file at the path may have been replaced since it was mapped */
    if (file->fd < 0 || fstat(file->fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        (unsigned long long)status.st_ino != mapping->inode ||
        !readAt(file->fd, &file->header, sizeof(file->header), 0) || !isOwnElf(&file->header) ||
        !readSegments(file)) {
        OSW_debugElfClose(file);
    } else {
        /* Device, inode, size and both times together are the identity by which sameFile
           recognises the file in the symbol cache. */
        file->device = (unsigned long long)status.st_dev;
        file->inode = (unsigned long long)status.st_ino;
        file->size = (long long)status.st_size;
        file->modified = (long long)status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
        file->changed = (long long)status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec;
    }
    errno = savedErrno;
}

void OSW_debugElfClose(OSW_elfFile* file) {
    if (file->fd >= 0) {
        int savedErrno = errno;
        close(file->fd);
        errno = savedErrno;
        file->fd = -1;
    }
}

/* Runtime address to the address the module's symbols use. With a mapping at 0x7f0000001000 of
   file offset 0x1000, address 0x7f0000001234 is file offset 0x1234; a segment shift of 0x1000
   makes it 0x2234. Without an open file or a segment that fits, the result is the plain file
   offset. */
uintptr_t OSW_debugElfAddress(const OSW_elfFile* file, const OSW_mapping* mapping, uintptr_t address) {
    unsigned long long fileOffset = mapping->fileOffset + (address - mapping->start);
    for (int i = 0; file->fd >= 0 && i < file->segmentCount; ++i) {
        /* The first test keeps the subtraction in the second from wrapping. */
        if (fileOffset >= file->segments[i].offset &&
            fileOffset - file->segments[i].offset < file->segments[i].size) {
            return (uintptr_t)(fileOffset + file->segments[i].shift);
        }
    }
    return (uintptr_t)fileOffset;
}

/* Sorts by address for the binary search. Among symbols at one address the preferred one comes
   first, since loadSymbols keeps just that: the larger size, then the lower rank. Values are
   compared rather than subtracted because their difference may not fit an int. */
static int symbolOrder(const void* a, const void* b) {
    const OSW_symbol* x = (const OSW_symbol*)a;
    const OSW_symbol* y = (const OSW_symbol*)b;
    if (x->value != y->value) {
        return x->value < y->value ? -1 : 1;
    }
    if (x->size != y->size) {
        return x->size > y->size ? -1 : 1;
    }
    return (int)x->rank - (int)y->rank;
}

static unsigned char bindingRank(unsigned char info) {
    switch (OSW_ELF_ST_BIND(info)) {
        case STB_GLOBAL:
            return 0;
        case STB_WEAK:
            return 1;
        default:
            return 2;
    }
}

/* The symbol table's functions appended to the module's list. */
static int readFunctions(OSW_symbolModule* module, int fd, const ElfW(Shdr) * table) {
    size_t total = (size_t)(table->sh_size / sizeof(ElfW(Sym)));
    ElfW(Sym)* chunk = (ElfW(Sym)*)malloc(OSW_SYMBOL_CHUNK * sizeof(ElfW(Sym)));
    /* The capacity is known only during this call, so the module has to arrive with an empty list;
       moduleOf has zeroed it. */
    size_t capacity = 0;
    if (chunk == NULL) {
        return 0;
    }
    for (size_t at = 0; at < total;) {
        size_t n = total - at < OSW_SYMBOL_CHUNK ? total - at : OSW_SYMBOL_CHUNK;
        /* On failure the symbols gathered so far stay with the module, and loadSymbols frees them. */
        if (!readAt(fd, chunk, n * sizeof(ElfW(Sym)), table->sh_offset + at * sizeof(ElfW(Sym)))) {
            free(chunk);
            return 0;
        }
        for (size_t i = 0; i < n; ++i) {
            const ElfW(Sym)* symbol = &chunk[i];
            unsigned type = OSW_ELF_ST_TYPE(symbol->st_info);
            /* Undefined symbols are imports whose code lies in another module; an entry without an
               address or a name cannot label a frame. */
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol->st_shndx == SHN_UNDEF ||
                symbol->st_value == 0 || symbol->st_name == 0) {
                continue;
            }
            if (module->count == capacity) {
                size_t grown = capacity == 0 ? 1024 : capacity * 2;
                /* The result goes to a separate pointer, so that after a failed realloc the module
                   still owns the old list and it can be freed. */
                OSW_symbol* symbols = (OSW_symbol*)realloc(module->symbols, grown * sizeof(OSW_symbol));
                if (symbols == NULL) {
                    free(chunk);
                    return 0;
                }
                module->symbols = symbols;
                capacity = grown;
            }
            OSW_symbol* kept = &module->symbols[module->count++];
            kept->value = (uintptr_t)symbol->st_value;
            kept->size = (uintptr_t)symbol->st_size;
            kept->name = (uint32_t)symbol->st_name;
            kept->rank = bindingRank(symbol->st_info);
        }
        at += n;
    }
    free(chunk);
    return 1;
}

/* The symbol table to read: .symtab, or .dynsym when the file is stripped. */
static const ElfW(Shdr) * symbolTable(const ElfW(Shdr) * headers, size_t sections) {
    const unsigned types[] = {SHT_SYMTAB, SHT_DYNSYM};
    /* The type is the outer loop, so a .symtab wins even when a .dynsym stands before it in the
       file. */
    for (size_t t = 0; t < sizeof(types) / sizeof(types[0]); ++t) {
        for (size_t i = 0; i < sections; ++i) {
            const ElfW(Shdr)* table = &headers[i];
            /* The entry size must match the step readFunctions takes, and the link must be a valid
               index because loadSymbols uses it to find the names. */
            if (table->sh_type == types[t] && table->sh_size > 0 && table->sh_entsize == sizeof(ElfW(Sym)) &&
                table->sh_link < sections && headers[table->sh_link].sh_type == SHT_STRTAB) {
                return table;
            }
        }
    }
    return NULL;
}

/* Any failure leaves the module without symbols but still in the cache, so an unchanged file that
   cannot be used is not read again for each frame. */
static void loadSymbols(OSW_symbolModule* module, const OSW_elfFile* file) {
    const ElfW(Ehdr)* header = &file->header;
    size_t sections = header->e_shnum;
    if (header->e_shentsize != sizeof(ElfW(Shdr)) || header->e_shoff == 0) {
        return;
    }
    if (sections == 0) {
        /* more sections than the header can count: the first section header holds the number */
        ElfW(Shdr) first;
        if (!readAt(file->fd, &first, sizeof(first), header->e_shoff)) {
            return;
        }
        sections = (size_t)first.sh_size;
    }
    /* The bound also limits the allocation below: 65536 headers of 64 bytes are 4 MiB in a 64-bit
       file. */
    if (sections == 0 || sections > OSW_MAX_SECTIONS) {
        return;
    }
    ElfW(Shdr)* headers = (ElfW(Shdr)*)malloc(sections * sizeof(ElfW(Shdr)));
    if (headers == NULL) {
        return;
    }
    const ElfW(Shdr)* table = NULL;
    if (readAt(file->fd, headers, sections * sizeof(ElfW(Shdr)), header->e_shoff)) {
        table = symbolTable(headers, sections);
    }
    if (table != NULL && readFunctions(module, file->fd, table) && module->count > 0) {
        module->namesOffset = headers[table->sh_link].sh_offset;
        module->namesSize = headers[table->sh_link].sh_size;
        qsort(module->symbols, module->count, sizeof(OSW_symbol), symbolOrder);
        /* one symbol for each address: the first in that order */
        size_t kept = 1;
        /* Compacts in place: addresses 0x10, 0x10, 0x20 become 0x10, 0x20 with kept at 2. The list
           is known not to be empty here, so its first entry can stay unconditionally. */
        for (size_t i = 1; i < module->count; ++i) {
            if (module->symbols[i].value != module->symbols[kept - 1].value) {
                module->symbols[kept++] = module->symbols[i];
            }
        }
        module->count = kept;
    } else {
        free(module->symbols);
        module->symbols = NULL;
        module->count = 0;
    }
    free(headers);
}

static int sameFile(const OSW_symbolModule* module, const OSW_elfFile* file) {
    /* A lastUse of 0 marks an unused entry, whose zeroed fields must not be taken for a file. */
    return module->lastUse != 0 && module->device == file->device && module->inode == file->inode &&
           module->size == file->size && module->modified == file->modified &&
           module->changed == file->changed;
}

/* The cache's entry of the file, read now when it is not there (in place of the entry used least
 * recently when the cache is full). */
static OSW_symbolModule* moduleOf(OSW_symbolCache* cache, const OSW_elfFile* file) {
    OSW_symbolModule* oldest = &cache->modules[0];
    for (int i = 0; i < OSW_SYMBOL_MODULES; ++i) {
        OSW_symbolModule* module = &cache->modules[i];
        if (sameFile(module, file)) {
            module->lastUse = ++cache->clock;
            return module;
        }
        /* Unused entries have lastUse 0 and the clock's first value is 1, so free places are
           filled before a module is evicted. */
        if (module->lastUse < oldest->lastUse) {
            oldest = module;
        }
    }
    /* Eviction frees the symbol list, so a module pointer from an earlier call must not be kept
       across this one. */
    free(oldest->symbols);
    memset(oldest, 0, sizeof(*oldest));
    oldest->device = file->device;
    oldest->inode = file->inode;
    oldest->size = file->size;
    oldest->modified = file->modified;
    oldest->changed = file->changed;
    oldest->lastUse = ++cache->clock;
    loadSymbols(oldest, file);
    return oldest;
}

/* Takes an address from OSW_debugElfAddress and a cache that was zeroed before its first use.
   Returns 1 with the name and the function's start, else 0, when the contents of name are not to
   be used. */
int OSW_debugSymbolName(OSW_symbolCache* cache, const OSW_elfFile* file, uintptr_t moduleAddress, char* name,
                        size_t size, uintptr_t* start) {
    if (file->fd < 0 || size < 2) {
        return 0;
    }
    const OSW_symbolModule* module = moduleOf(cache, file);
    /* the last function that begins at or before the address */
    size_t low = 0;
    size_t high = module->count;
    /* Symbols below low begin at or before the address, those from high on begin after it. For
       starts 0x10, 0x20, 0x30 and address 0x25, low ends at 2, and the symbol before it is 0x20. */
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (module->symbols[middle].value <= moduleAddress) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) {
        return 0;
    }
    const OSW_symbol* symbol = &module->symbols[low - 1];
    /* An address in the gap after a function gets no name, and a symbol of size 0 never matches.
       The second test ensures that room below is at least 1 and does not wrap. */
    if (moduleAddress - symbol->value >= symbol->size || symbol->name >= module->namesSize) {
        return 0;
    }
    /* no further than the string table's end: a name without its terminating zero is cut there */
    unsigned long long room = module->namesSize - symbol->name;
    size_t wanted = room < size - 1 ? (size_t)room : size - 1;
    int savedErrno = errno;
    ssize_t n;
    do {
        /* The read may run on into the following names; the zero that ends this one ends the
           string for the caller. */
        n = pread(file->fd, name, wanted, (off_t)(module->namesOffset + symbol->name));
    } while (n < 0 && errno == EINTR);
    errno = savedErrno;
    if (n <= 0) {
        return 0;
    }
    name[n] = '\0';
    *start = symbol->value;
    return name[0] != '\0';
}

void OSW_debugSymbolsFree(OSW_symbolCache* cache) {
    for (int i = 0; i < OSW_SYMBOL_MODULES; ++i) {
        free(cache->modules[i].symbols);
    }
    /* Clearing the pointers and the clock leaves an empty cache that can be used or freed again. */
    memset(cache, 0, sizeof(*cache));
}
