// The ELF reader of the backtraces over outside bytes: the input is a module's file, as it stands when
// it begins with the ELF magic, else as damage to a small well-formed module (triples: offset low byte,
// offset high byte, value; an offset with its top bit set cuts the file there instead), so that random
// inputs reach past the headers. Every name the reader gives lies inside the module's string table.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "debug/OSW_debugElf.h"
#include "debug/test/OSW_debugElfImage.h"

namespace {

std::vector<uint8_t> moduleFile(const uint8_t* data, size_t size) {
    if (size >= SELFMAG && std::memcmp(data, ELFMAG, SELFMAG) == 0) {
        return std::vector<uint8_t>(data, data + size);
    }
    static const std::vector<uint8_t> module =
        elfimage::build({{"alpha", 0x100, 0x20}, {"beta", 0x120, 0x40}, {"gamma", 0x180, 0x8}}, false, "NEXT")
            .bytes;
    std::vector<uint8_t> bytes = module;
    for (size_t i = 0; i + 3 <= size; i += 3) {
        size_t offset = data[i] | (data[i + 1] & 0x7f) << 8;
        if ((data[i + 1] & 0x80) != 0) {
            bytes.resize(bytes.empty() ? 0 : offset % bytes.size());
            continue;
        }
        offset %= bytes.size() + 64;
        if (offset >= bytes.size()) {
            bytes.resize(offset + 1);
        }
        bytes[offset] = data[i + 2];
    }
    return bytes;
}

// The name's bytes stand in the file inside the string table the reader took.
bool insideNames(const std::vector<uint8_t>& bytes, const OSW_symbolModule& module, const char* name) {
    const size_t length = std::strlen(name);
    if (module.namesOffset > bytes.size()) {
        return false;
    }
    const size_t end = module.namesSize > bytes.size() - module.namesOffset
                           ? bytes.size()
                           : module.namesOffset + module.namesSize;
    for (size_t at = module.namesOffset; at + length <= end; ++at) {
        if (std::memcmp(bytes.data() + at, name, length) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes = moduleFile(data, size);
    int fd = memfd_create("module", MFD_CLOEXEC);
    struct stat status {};
    if (fd < 0 ||
        (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ||
        fstat(fd, &status) != 0) {
        std::abort();
    }
    OSW_mapping mapping{};
    mapping.start = 0x10000;
    mapping.end = 0x20000;
    mapping.inode = status.st_ino;
    std::snprintf(mapping.path, sizeof(mapping.path), "/proc/self/fd/%d", fd);

    OSW_elfFile file;
    OSW_debugElfOpen(&file, &mapping);
    OSW_symbolCache cache;
    std::memset(&cache, 0, sizeof(cache));
    for (uintptr_t address = 0; address < 0x200; address += 4) {
        (void)OSW_debugElfAddress(&file, &mapping, mapping.start + address);
        char name[64];
        uintptr_t start = 0;
        if (!OSW_debugSymbolName(&cache, &file, address, name, sizeof(name), &start)) {
            continue;
        }
        const OSW_symbolModule* module = nullptr;
        for (const auto& entry : cache.modules) {
            if (entry.lastUse == cache.clock) {
                module = &entry;
            }
        }
        if (start > address || std::strlen(name) >= sizeof(name) || module == nullptr ||
            !insideNames(bytes, *module, name)) {
            std::abort();
        }
    }
    OSW_debugSymbolsFree(&cache);
    OSW_debugElfClose(&file);
    close(fd);
    return 0;
}
