/*
 * Maps a device read-only and dumps a range of its bytes, as text on standard output or raw into a
 * file. Parsing only fills an Options value; the checks wait until the run starts and come before
 * the device is opened, so bad numbers are reported first. The run then clamps the requested range
 * to the mapping, which is what lets both output paths read without bounds checks of their own.
 */
#include "tools/uiodump/UioDump.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "util/SysPath.h"

namespace uiodump {

namespace {

// Base 0 lets the prefix choose the radix: "0x10" is 16, "060" is octal 48, "64" is decimal. Text
// without digits gives 0.
long number(const char* text) {
    return std::strtol(text, nullptr, 0);
}

bool writeAll(int fd, const unsigned char* data, size_t count) {
    while (count > 0) {
        // write may accept fewer bytes than asked, so the loop advances by what was taken until
        // nothing is left.
        ssize_t n = write(fd, data, count);
        if (n <= 0) {
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// A regular file shorter than the mapping would fault on access: refuse it like a failed mapping.
bool mappable(int fd, long size) {
    struct stat st {};
    return fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size >= size);
}

}  // namespace

Options parseOptions(int argc, char** argv) {
    Options o;
    int i = 1;
    while (i < argc) {
        std::string arg = argv[i];
        if (arg == "-x" || arg == "-u") {
            o.format = arg == "-x" ? Format::kHex : Format::kDecimal;
            ++i;
            continue;
        }
        // Everything except -x and -u is taken as a pair, known or not: "-dx 1" is skipped whole,
        // and a stray word swallows the option after it. A last option without a value is ignored.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value != nullptr) {
            if (arg == "-d") {
                o.device = value;
            } else if (arg == "-ms") {
                o.mapSize = number(value);
            } else if (arg == "-o") {
                o.offset = number(value);
            } else if (arg == "-ds") {
                o.dumpSize = number(value);
            } else if (arg == "-w") {
                o.width = number(value);
                o.widthGiven = true;
            } else if (arg == "-f") {
                o.file = value;
            }
        }
        i += 2;
    }
    return o;
}

std::string checkOptions(const Options& o) {
    if (o.mapSize <= 0) {
        return "error: invalid mapping size";
    }
    if (o.offset < 0) {
        return "error: invalid offset";
    }
    if (o.dumpSize < 0) {
        return "error: invalid dump size";
    }
    if (o.widthGiven && o.width <= 0) {
        return "error: invalid width";
    }
    return "";
}

void printBytes(const unsigned char* data, size_t count, const Options& o, FILE* out) {
    for (size_t i = 0; i < count; ++i) {
        switch (o.format) {
            case Format::kHex:
                std::fprintf(out, "%02X", data[i]);
                break;
            case Format::kDecimal:
                std::fprintf(out, "%u", data[i]);
                break;
            case Format::kDefault:
                std::fprintf(out, "0x%02X ", data[i]);
                break;
        }
        // The final value gets no break here because the newline after the loop ends its line; 32
        // values at width 16 give two lines and no blank one.
        if (o.widthGiven && (i + 1) % static_cast<size_t>(o.width) == 0 && i + 1 < count) {
            std::fputc('\n', out);
        }
    }
    std::fputc('\n', out);
}

int run(const Options& o) {
    std::string error = checkOptions(o);
    if (!error.empty()) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    int fd = o.device.empty() ? -1 : open(util::sysPath(o.device).c_str(), O_RDONLY);
    if (fd <= 0) {
        std::printf("error: invalid uio_fd\n");
        return 255;
    }
    size_t mapSize = static_cast<size_t>(o.mapSize);
    // The mapping starts at 0 and the offset is applied in memory, since mmap accepts only
    // page-aligned file offsets.
    void* map = mappable(fd, o.mapSize) ? mmap(nullptr, mapSize, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
        std::printf("Can not mmap file!\n");
        close(fd);
        return 1;
    }
    size_t offset = static_cast<size_t>(o.offset);
    // With a 64-byte mapping, offset 48 and dump size 100, rest is 16 and count drops to 16. An
    // offset at or past the end gives rest 0 instead of an unsigned wrap-around, so the dump is
    // empty but still succeeds.
    size_t rest = offset < mapSize ? mapSize - offset : 0;
    size_t count = o.dumpSize == 0 ? mapSize : static_cast<size_t>(o.dumpSize);
    if (count > rest) {
        count = rest;
    }
    const unsigned char* data = static_cast<const unsigned char*>(map) + (count > 0 ? offset : 0);
    int status = 0;
    if (!o.file.empty()) {
        int out = open(o.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || !writeAll(out, data, count)) {
            std::printf("Can not write file!\n");
            status = 1;
        }
        if (out >= 0) {
            close(out);
        }
    } else {
        printBytes(data, count, o, stdout);
    }
    munmap(map, mapSize);
    close(fd);
    return status;
}

}  // namespace uiodump
