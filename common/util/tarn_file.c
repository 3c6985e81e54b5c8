#define _GNU_SOURCE /* mkostemp */

#include "util/tarn_file.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/tarn_platform.h"

/* The temporary files this process is writing and has not committed or discarded yet; the
 * lock also covers their creation, so a cleaner never sees one of them unlisted. */
struct InFlight {
    struct InFlight* next;
    char name[];
};
static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
static struct InFlight* s_inFlight;

static tarn_file_written_hook s_hook;
static void* s_hookArg;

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

static const char* lastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash == NULL ? path : slash + 1;
}

/* Lock held. By the file name alone: a same name in another directory is kept too. */
static int isInFlight(const char* name) {
    for (const struct InFlight* f = s_inFlight; f != NULL; f = f->next) {
        if (strcmp(lastComponent(f->name), name) == 0) {
            return 1;
        }
    }
    return 0;
}

/* Lock held. */
static int addInFlight(const char* name) {
    size_t length = strlen(name) + 1;
    struct InFlight* f = malloc(sizeof *f + length);
    if (f == NULL) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(f->name, name, length);
    f->next = s_inFlight;
    s_inFlight = f;
    return 0;
}

static void dropInFlight(const char* name) {
    pthread_mutex_lock(&s_lock);
    for (struct InFlight** at = &s_inFlight; *at != NULL; at = &(*at)->next) {
        if (strcmp((*at)->name, name) == 0) {
            struct InFlight* gone = *at;
            *at = gone->next;
            free(gone);
            break;
        }
    }
    pthread_mutex_unlock(&s_lock);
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

static int syncDirectoryOf(const char* path) {
    char dir[PATH_MAX];
    if (directoryOf(path, dir, sizeof(dir)) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    /* EINVAL: a file system that cannot sync directories. */
    int result = tarn_platform_sync(fd, dir) != 0 && errno != EINVAL ? -1 : 0;
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

static int isAlnumRun(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (!isalnum((unsigned char)text[i])) {
            return 0;
        }
    }
    return text[length] == '\0';
}

/* A name that tarn_file_write_temp made for base: "<base>.<pid>.XXXXXX" (its writer's pid goes to
 * *pid), or "<base>.XXXXXX" of earlier versions (*pid 0). */
static int isTempOf(const char* name, const char* base, size_t baseLength, pid_t* pid) {
    if (strncmp(name, base, baseLength) != 0 || name[baseLength] != '.') {
        return 0;
    }
    const char* rest = name + baseLength + 1;
    if (strlen(rest) == 6) {
        *pid = 0;
        return isAlnumRun(rest, 6);
    }
    long value = 0;
    const char* c = rest;
    for (; isdigit((unsigned char)*c) && c - rest < 10; ++c) {
        value = value * 10 + (*c - '0');
    }
    if (c == rest || *c != '.' || value <= 0 || value > INT_MAX || !isAlnumRun(c + 1, 6)) {
        return 0;
    }
    *pid = (pid_t)value;
    return 1;
}

static int writerIsGone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

int tarn_file_remove_stale_temps(const char* path) {
    if (path == NULL || path[0] == '\0' || path[strlen(path) - 1] == '/') {
        return 0;
    }
    char dir[PATH_MAX];
    if (directoryOf(path, dir, sizeof(dir)) != 0) {
        return 0;
    }
    const char* base = lastComponent(path);
    int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return 0;
    }
    DIR* entries = fdopendir(dirFd);
    if (entries == NULL) {
        close(dirFd);
        return 0;
    }
    const size_t baseLength = strlen(base);
    const pid_t self = getpid();
    int removed = 0;
    pthread_mutex_lock(&s_lock);
    struct dirent* entry;
    while ((entry = readdir(entries)) != NULL) {
        pid_t writer = 0;
        struct stat st;
        if (!isTempOf(entry->d_name, base, baseLength, &writer) ||
            fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        int stale = writer == 0 || (writer == self ? !isInFlight(entry->d_name) : writerIsGone(writer));
        if (stale && unlinkat(dirFd, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    pthread_mutex_unlock(&s_lock);
    closedir(entries);
    return removed;
}

int tarn_file_write_temp(const char* path, const void* data, size_t size, mode_t mode, char* temp,
                         size_t tempSize) {
    if (path == NULL || path[0] == '\0' || path[strlen(path) - 1] == '/') {
        errno = EINVAL;
        return -1;
    }
    int length = snprintf(temp, tempSize, "%s.%ld.XXXXXX", path, (long)getpid());
    if (length < 0 || (size_t)length >= tempSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    (void)tarn_file_remove_stale_temps(path);
    pthread_mutex_lock(&s_lock);
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd >= 0 && addInFlight(temp) != 0) {
        int saved = errno;
        close(fd);
        unlink(temp);
        errno = saved;
        fd = -1;
    }
    pthread_mutex_unlock(&s_lock);
    if (fd < 0) {
        return -1;
    }
    int failed = fchmod(fd, mode) != 0 || writeAll(fd, data, size) != 0 || tarn_platform_sync(fd, temp) != 0;
    int saved = errno;
    if (close(fd) != 0 && !failed) {
        failed = 1;
        saved = errno;
    }
    tarn_file_written_hook hook = __atomic_load_n(&s_hook, __ATOMIC_ACQUIRE);
    if (!failed && hook != NULL && hook(temp, __atomic_load_n(&s_hookArg, __ATOMIC_ACQUIRE)) != 0) {
        failed = 1;
        saved = errno;
    }
    if (failed) {
        tarn_file_discard(temp);
        errno = saved;
        return -1;
    }
    return 0;
}

void tarn_file_discard(const char* temp) {
    int saved = errno;
    unlink(temp);
    dropInFlight(temp);
    errno = saved;
}

int tarn_file_commit(const char* temp, const char* path) {
    if (rename(temp, path) != 0) {
        tarn_file_discard(temp);
        return TARN_FILE_NOT_STORED;
    }
    dropInFlight(temp);
    return syncDirectoryOf(path) == 0 ? TARN_FILE_STORED : TARN_FILE_NOT_DURABLE;
}

int tarn_file_write_atomic(const char* path, const void* data, size_t size, mode_t mode) {
    char temp[PATH_MAX];
    if (tarn_file_write_temp(path, data, size, mode, temp, sizeof(temp)) != 0) {
        return TARN_FILE_NOT_STORED;
    }
    return tarn_file_commit(temp, path);
}

int tarn_file_keep_aside(const char* path) {
    char aside[PATH_MAX];
    int length = snprintf(aside, sizeof(aside), "%s%s", path, TARN_FILE_ASIDE_SUFFIX);
    if (length < 0 || (size_t)length >= sizeof(aside)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char* data = NULL;
    size_t size = 0;
    size_t capacity = 0;
    int result = 0;
    for (;;) {
        if (size == capacity) {
            char* grown = realloc(data, capacity == 0 ? 4096 : capacity * 2);
            if (grown == NULL) {
                errno = ENOMEM;
                result = -1;
                break;
            }
            data = grown;
            capacity = capacity == 0 ? 4096 : capacity * 2;
        }
        ssize_t n = read(fd, data + size, capacity - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            result = n < 0 ? -1 : 0;
            break;
        }
        size += (size_t)n;
    }
    int saved = errno;
    close(fd);
    if (result == 0) {
        result = tarn_file_write_atomic(aside, data, size, 0600);
        saved = errno;
    }
    free(data);
    errno = saved;
    return result;
}

void tarn_file_set_written_hook(tarn_file_written_hook hook, void* arg) {
    __atomic_store_n(&s_hookArg, arg, __ATOMIC_RELEASE);
    __atomic_store_n(&s_hook, hook, __ATOMIC_RELEASE);
}
