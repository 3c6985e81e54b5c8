// The ELF reader that names a backtrace's frames, against small files written for each case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "debug/OSW_debugElf.h"
#include "debug/test/OSW_debugElfImage.h"
#include "testing/TestRoot.h"

namespace elftest {

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The mapping /proc/self/maps would show for the file at path.
OSW_mapping mappingOf(const std::string& path) {
    OSW_mapping mapping{};
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        mapping.inode = status.st_ino;
    }
    mapping.start = 0x10000;
    mapping.end = 0x20000;
    std::snprintf(mapping.path, sizeof(mapping.path), "%s", path.c_str());
    return mapping;
}

// The name the reader gives the module address, "" for none; cache kept by the caller.
std::string nameAt(OSW_symbolCache& cache, const std::string& path, uintptr_t address) {
    OSW_mapping mapping = mappingOf(path);
    OSW_elfFile file;
    OSW_debugElfOpen(&file, &mapping);
    char name[OSW_LINE_SIZE];
    uintptr_t start = 0;
    std::string found = OSW_debugSymbolName(&cache, &file, address, name, sizeof(name), &start) ? name : "";
    OSW_debugElfClose(&file);
    return found;
}

class SymbolCache {
public:
    SymbolCache() { std::memset(&m_cache, 0, sizeof(m_cache)); }
    ~SymbolCache() { OSW_debugSymbolsFree(&m_cache); }
    OSW_symbolCache* operator->() { return &m_cache; }
    OSW_symbolCache& operator*() { return m_cache; }

private:
    OSW_symbolCache m_cache;
};

}  // namespace elftest

using elftest::nameAt;

// A name is read from its string table only: one whose terminating zero is missing ends with the
// table, never with what follows it in the file.
TEST(DebugElf, NameEndsWithItsStringTable) {
    struct Case {
        const char* what;
        bool terminated;
    };
    for (const Case& c : {Case{"terminated", true}, Case{"without its zero at the table's end", false}}) {
        SCOPED_TRACE(c.what);
        const std::string path = testkit::prepare("/tmp/elf/names");
        elftest::writeFile(path, elfimage::build({{"alpha", 0x100, 0x10}, {"omega", 0x120, 0x10}},
                                                 c.terminated, "NEXT SECTION'S BYTES")
                                     .bytes);
        elftest::SymbolCache cache;
        EXPECT_EQ(nameAt(*cache, path, 0x104), "alpha");
        EXPECT_EQ(nameAt(*cache, path, 0x12f), "omega");
        EXPECT_EQ(nameAt(*cache, path, 0x130), "");
    }
}

// A module written over in place keeps its inode, and may keep its size and time of modification:
// its names are read again (the time of the inode's change tells it apart).
TEST(DebugElf, ModuleWrittenOverInPlaceIsReadAgain) {
    const std::string path = testkit::prepare("/tmp/elf/replaced");
    elftest::writeFile(path, elfimage::build({{"before", 0x100, 0x10}}).bytes);
    struct stat first {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    elftest::SymbolCache cache;
    ASSERT_EQ(nameAt(*cache, path, 0x100), "before");

    // the same size, the function elsewhere
    elftest::writeFile(path, elfimage::build({{"latter", 0x140, 0x10}}).bytes);
    const timespec times[2] = {first.st_atim, first.st_mtim};
    struct stat now {};
    // the change time moves with the clock's tick: until it has, the times are set again
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(stat(path.c_str(), &now), 0);
    } while (now.st_ctim.tv_sec == first.st_ctim.tv_sec && now.st_ctim.tv_nsec == first.st_ctim.tv_nsec &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(now.st_ino, first.st_ino);
    ASSERT_EQ(now.st_size, first.st_size);
    ASSERT_EQ(now.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(nameAt(*cache, path, 0x140), "latter");
    EXPECT_EQ(nameAt(*cache, path, 0x100), "");
}

// What stands at a mapped path now may be no regular file: it is not read, and a FIFO does not hold
// up the reader (the forwarding thread, also on the way out of a fatal signal).
TEST(DebugElf, OnlyARegularFileAtTheMappedPathIsRead) {
    const std::string fifo = testkit::prepare("/tmp/elf/fifo");
    ::unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = testkit::prepare("/tmp/elf/folder");
    ::rmdir(folder.c_str());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string& path : {fifo, folder}) {
        SCOPED_TRACE(path);
        OSW_mapping mapping = elftest::mappingOf(path);
        OSW_elfFile file;
        auto opened = std::async(std::launch::async, [&] {
            OSW_debugElfOpen(&file, &mapping);
            return file.fd;
        });
        bool done = opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(done);
        if (!done) {
            // a writer lets the open return
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        }
        EXPECT_EQ(opened.get(), -1);
        OSW_debugElfClose(&file);
    }
}
