#define _GNU_SOURCE /* mkostemp */

#include "util/tarn_file.h"

#include <ctype.h>
#include <dirent.h>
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

/* The directory part of path ("." without one); 0, or -1 when it does not fit. */
static int directoryOf(const char* path, char* dir, size_t size) {
    const char* slash = strrchr(path, '/');
    if (slash == NULL) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else if ((size_t)(slash - path) < size) {
        memcpy(dir, path, (size_t)(slash - path));
        dir[slash - path] = '\0';
    } else {
        return -1;
    }
    return 0;
}

static void syncDirectoryOf(const char* path) {
    char dir[PATH_MAX];
    if (directoryOf(path, dir, sizeof(dir)) != 0) {
        return;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

/* A name that mkstemp made from "<base>.XXXXXX": the base, a dot and six letters or digits. */
static int isTempOf(const char* name, const char* base, size_t baseLength) {
    if (strncmp(name, base, baseLength) != 0 || name[baseLength] != '.' || strlen(name) != baseLength + 7) {
        return 0;
    }
    for (const char* c = name + baseLength + 1; *c != '\0'; ++c) {
        if (!isalnum((unsigned char)*c)) {
            return 0;
        }
    }
    return 1;
}

int tarn_file_remove_stale_temps(const char* path) {
    if (path == NULL || path[0] == '\0' || path[strlen(path) - 1] == '/') {
        return 0;
    }
    char dir[PATH_MAX];
    if (directoryOf(path, dir, sizeof(dir)) != 0) {
        return 0;
    }
    const char* slash = strrchr(path, '/');
    const char* base = slash == NULL ? path : slash + 1;
    int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return 0;
    }
    DIR* entries = fdopendir(dirFd);
    if (entries == NULL) {
        close(dirFd);
        return 0;
    }
    size_t baseLength = strlen(base);
    int removed = 0;
    struct dirent* entry;
    while ((entry = readdir(entries)) != NULL) {
        struct stat st;
        if (isTempOf(entry->d_name, base, baseLength) &&
            fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            unlinkat(dirFd, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    closedir(entries);
    return removed;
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
    (void)tarn_file_remove_stale_temps(path);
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
