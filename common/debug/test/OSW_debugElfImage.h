// Small ELF files of this machine's class for the ELF reader's tests and fuzz target: one load segment
// over the whole file (module address = file offset), a symbol table of functions and the string table
// of their names, then the section headers.
#pragma once

#include <link.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace elfimage {

struct Function {
    std::string name;
    uint64_t address;  // at least 1 (a symbol at 0 names nothing)
    uint64_t size;
};

struct Image {
    std::vector<uint8_t> bytes;
    uint64_t namesOffset = 0;  // the string table's place in the file
    uint64_t namesSize = 0;
};

template <typename T>
void put(std::vector<uint8_t>& bytes, const T& value) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

// The last name's terminating zero is left out of the string table when terminateLast is false;
// `after` follows the string table in the file.
inline Image build(const std::vector<Function>& functions, bool terminateLast = true,
                   const std::string& after = "") {
    std::string names(1, '\0');
    std::vector<ElfW(Sym)> symbols(1);
    for (size_t i = 0; i < functions.size(); ++i) {
        ElfW(Sym) symbol{};
        symbol.st_name = static_cast<uint32_t>(names.size());
        symbol.st_info = static_cast<unsigned char>((STB_GLOBAL << 4) | STT_FUNC);
        symbol.st_shndx = 1;
        symbol.st_value = functions[i].address;
        symbol.st_size = functions[i].size;
        symbols.push_back(symbol);
        names += functions[i].name;
        if (terminateLast || i + 1 < functions.size()) {
            names += '\0';
        }
    }
    const uint64_t symbolsOffset = sizeof(ElfW(Ehdr)) + sizeof(ElfW(Phdr));
    const uint64_t symbolsSize = symbols.size() * sizeof(ElfW(Sym));
    Image image;
    image.namesOffset = symbolsOffset + symbolsSize;
    image.namesSize = names.size();
    const uint64_t headersOffset = image.namesOffset + names.size() + after.size();
    const uint64_t fileSize = headersOffset + 3 * sizeof(ElfW(Shdr));

    ElfW(Ehdr) header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(ElfW(Ehdr));
    header.e_shoff = headersOffset;
    header.e_ehsize = sizeof(ElfW(Ehdr));
    header.e_phentsize = sizeof(ElfW(Phdr));
    header.e_phnum = 1;
    header.e_shentsize = sizeof(ElfW(Shdr));
    header.e_shnum = 3;
    ElfW(Phdr) load{};
    load.p_type = PT_LOAD;
    load.p_filesz = fileSize;
    load.p_memsz = fileSize;
    ElfW(Shdr) none{};
    ElfW(Shdr) table{};
    table.sh_type = SHT_SYMTAB;
    table.sh_offset = symbolsOffset;
    table.sh_size = symbolsSize;
    table.sh_link = 2;
    table.sh_entsize = sizeof(ElfW(Sym));
    ElfW(Shdr) strings{};
    strings.sh_type = SHT_STRTAB;
    strings.sh_offset = image.namesOffset;
    strings.sh_size = names.size();

    put(image.bytes, header);
    put(image.bytes, load);
    for (const auto& symbol : symbols) {
        put(image.bytes, symbol);
    }
    image.bytes.insert(image.bytes.end(), names.begin(), names.end());
    image.bytes.insert(image.bytes.end(), after.begin(), after.end());
    put(image.bytes, none);
    put(image.bytes, table);
    put(image.bytes, strings);
    return image;
}

}  // namespace elfimage
