#include "tools/boardtag/RecordFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/SysPath.h"

namespace boardtag {

namespace {

// Maps the record when the file is long enough; false when it is not or the mapping fails.
bool mapRecord(int fd, RecordBytes& bytes) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(kRecordSize))) {
        return false;
    }
    void* map = mmap(nullptr, kRecordSize, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    std::memcpy(bytes.data(), map, kRecordSize);
    munmap(map, kRecordSize);
    return true;
}

// A file or a device node that holds the record; a FIFO (which would block the read), a socket or a
// folder does not. The descriptor blocks from here on, as a device's reads may need.
bool holdsRecord(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool readRecord(int fd, RecordBytes& bytes) {
    size_t done = 0;
    while (done < kRecordSize) {
        ssize_t n = pread(fd, bytes.data() + done, kRecordSize - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int loadRecord(const std::string& path, RecordBytes& bytes) {
    std::string full = util::sysPath(path);
    // Opened without blocking: a FIFO without a writer would wait for one.
    int fd = path.empty() ? -1 : open(full.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd <= 0) {
        std::fprintf(stderr, "ERROR: can not open file [%s]\n", path.c_str());
        return 1;
    }
    bool ok = holdsRecord(fd) && (mapRecord(fd, bytes) || readRecord(fd, bytes));
    if (!ok) {
        std::fprintf(stderr, "ERROR: can not read %zu bytes of file [%s]\n", kRecordSize, path.c_str());
    }
    close(fd);
    return ok ? 0 : 1;
}

}  // namespace boardtag
