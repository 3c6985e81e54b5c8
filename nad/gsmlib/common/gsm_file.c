/*
 * Replaces a whole file by filling a uniquely named sibling and renaming it over the target, so a
 * reader finds either the old content or the new.
 */
#include "gsm_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static int writeAll(int fd, const void* data, size_t size) {
    size_t done = 0;
    /* write may take fewer bytes than asked, so the loop goes on from done. */
    while (done < size) {
        ssize_t n = write(fd, (const char*)data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

int gsm_WriteFileAtomic(const char* path, const void* data, size_t size) {
    char tmp[256];
    if (snprintf(tmp, sizeof(tmp), "%s.XXXXXX", path) >= (int)sizeof(tmp)) {
        return -1;
    }
    int fd = mkstemp(tmp);
    if (fd < 0) {
        return -1;
    }
    int ok = fchmod(fd, 0600) == 0 && writeAll(fd, data, size) == 0 && fsync(fd) == 0;
    /* A delayed write error may show up first at close. */
    if (close(fd) != 0) {
        ok = 0;
    }
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}
