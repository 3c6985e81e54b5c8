#define _GNU_SOURCE /* mkostemp */

#include "util/tarn_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int writeAll(int fd, const void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, (const char*)data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

static void syncDirectoryOf(const char* path) {
    char dir[PATH_MAX];
    const char* slash = strrchr(path, '/');
    if (slash == NULL) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else if ((size_t)(slash - path) < sizeof(dir)) {
        memcpy(dir, path, (size_t)(slash - path));
        dir[slash - path] = '\0';
    } else {
        return;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int tarn_file_write_temp(const char* path, const void* data, size_t size, mode_t mode, char* temp,
                         size_t tempSize) {
    if (path == NULL || path[0] == '\0' || path[strlen(path) - 1] == '/') {
        errno = EINVAL;
        return -1;
    }
    int length = snprintf(temp, tempSize, "%s.XXXXXX", path);
    if (length < 0 || (size_t)length >= tempSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (fchmod(fd, mode) != 0 || writeAll(fd, data, size) != 0 || fsync(fd) != 0) {
        int saved = errno;
        close(fd);
        unlink(temp);
        errno = saved;
        return -1;
    }
    if (close(fd) != 0) {
        int saved = errno;
        unlink(temp);
        errno = saved;
        return -1;
    }
    return 0;
}

int tarn_file_commit(const char* temp, const char* path) {
    if (rename(temp, path) != 0) {
        int saved = errno;
        unlink(temp);
        errno = saved;
        return -1;
    }
    syncDirectoryOf(path);
    return 0;
}

int tarn_file_write_atomic(const char* path, const void* data, size_t size, mode_t mode) {
    char temp[PATH_MAX];
    if (tarn_file_write_temp(path, data, size, mode, temp, sizeof(temp)) != 0) {
        return -1;
    }
    return tarn_file_commit(temp, path);
}
