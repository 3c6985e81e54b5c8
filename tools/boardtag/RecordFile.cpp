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
    int fd = path.empty() ? -1 : open(full.c_str(), O_RDONLY);
    if (fd <= 0) {
        std::fprintf(stderr, "ERROR: can not open file [%s]\n", path.c_str());
        return 1;
    }
    bool ok = mapRecord(fd, bytes) || readRecord(fd, bytes);
    if (!ok) {
        std::fprintf(stderr, "ERROR: can not read %zu bytes of file [%s]\n", kRecordSize, path.c_str());
    }
    close(fd);
    return ok ? 0 : 1;
}

}  // namespace boardtag
