#define _GNU_SOURCE /* mkostemp */

#include "util/tarn_file.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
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

/* Files larger than this are kept aside as themselves (a hard link), not copied. */
#define TARN_FILE_COPY_LIMIT ((size_t)1 << 20)

static tarn_file_step_hook s_hook;
static void* s_hookArg;

/* Originals of which no copy could be kept (s_lock): no commit replaces one until a copy exists.
 * Told by identity, so that another file under the name (the original replaced by someone else, a
 * new directory) is not held. */
struct Unkept {
    struct Unkept* next;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    char path[];
};
static struct Unkept* s_unkept;

/* Asks the test seam before a step; -1 (errno set) fails it. */
static int step(const char* what, const char* path) {
    tarn_file_step_hook hook = __atomic_load_n(&s_hook, __ATOMIC_ACQUIRE);
    return hook != NULL ? hook(what, path, __atomic_load_n(&s_hookArg, __ATOMIC_ACQUIRE)) : 0;
}

static int renameStep(const char* from, const char* to) {
    return step("rename", to) != 0 ? -1 : rename(from, to);
}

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

/* A name that tarn_file_write_temp made for base: "<base>" TARN_FILE_TEMP_MARK "<pid>.XXXXXX" (its
 * writer's pid goes to *pid). Nothing else is taken for one: "<base>.20241217.backup" is a
 * person's. */
static int isTempOf(const char* name, const char* base, size_t baseLength, pid_t* pid) {
    const size_t markLength = strlen(TARN_FILE_TEMP_MARK);
    if (strncmp(name, base, baseLength) != 0 ||
        strncmp(name + baseLength, TARN_FILE_TEMP_MARK, markLength) != 0) {
        return 0;
    }
    const char* rest = name + baseLength + markLength;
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
        int stale = writer == self ? !isInFlight(entry->d_name) : writerIsGone(writer);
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
    int length = snprintf(temp, tempSize, "%s" TARN_FILE_TEMP_MARK "%ld.XXXXXX", path, (long)getpid());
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
    if (!failed && step("write", temp) != 0) {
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

static int keepUnkept(const char* path);

int tarn_file_commit(const char* temp, const char* path) {
    if (keepUnkept(path) != 0 || renameStep(temp, path) != 0) {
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

/* tarn_file_open_regular, with what fstat tells of the file it opened. */
static int openRegular(const char* path, int flags, mode_t mode, struct stat* st) {
    /* O_NONBLOCK: opening a FIFO without a writer (or reader) would wait for one. */
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        /* A socket cannot be opened at all, a folder not for writing. */
        int saved = errno;
        errno = saved != ENOENT && stat(path, st) == 0 && !S_ISREG(st->st_mode) ? EINVAL : saved;
        return -1;
    }
    int statFailed = fstat(fd, st) != 0;
    if (statFailed || !S_ISREG(st->st_mode)) {
        int saved = statFailed ? errno : EINVAL;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int tarn_file_open_regular(const char* path, int flags, mode_t mode) {
    struct stat st;
    return openRegular(path, flags, mode, &st);
}

/* Reads the regular file at path up to limit bytes, and one more to see whether more follow: 0
 * when the file held no more, 1 when it held more (the first limit bytes are read), -1 (errno set).
 * whole: a file larger than limit is not read (EFBIG). */
static int readHead(const char* path, size_t limit, int whole, char** data, size_t* size) {
    struct stat st;
    if (step("read", path) != 0) {
        return -1;
    }
    int fd = openRegular(path, O_RDONLY, 0, &st);
    if (fd < 0) {
        return -1;
    }
    if (whole && (uint64_t)st.st_size > limit) {
        close(fd);
        errno = EFBIG;
        return -1;
    }
    if (limit >= SIZE_MAX / 2) {
        limit = SIZE_MAX / 2 - 1;
    }
    /* One byte more than the file holds (or the bound takes), so that its end is seen without
     * growing; never more than one byte past the bound, so that a file that grew past it is seen
     * too. */
    size_t capacity = ((uint64_t)st.st_size < limit ? (size_t)st.st_size : limit) + 1;
    size_t done = 0;
    char* buffer = malloc(capacity);
    int result = buffer == NULL ? -1 : 0;
    int error = ENOMEM;
    while (result == 0) {
        if (done == capacity) {
            if (capacity > limit) {
                break;
            }
            size_t wanted = capacity * 2 > limit + 1 ? limit + 1 : capacity * 2;
            char* grown = realloc(buffer, wanted);
            if (grown == NULL) {
                result = -1;
                break;
            }
            buffer = grown;
            capacity = wanted;
        }
        ssize_t n = read(fd, buffer + done, capacity - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            result = -1;
        } else if (n == 0) {
            break;
        }
        done += n > 0 ? (size_t)n : 0;
    }
    close(fd);
    int more = done > limit;
    if (result != 0 || (more && whole)) {
        free(buffer);
        errno = result != 0 ? error : EFBIG;
        return -1;
    }
    *data = buffer;
    *size = more ? limit : done;
    return more;
}

int tarn_file_read_bounded(const char* path, size_t limit, char** data, size_t* size) {
    return readHead(path, limit, 1, data, size);
}

int tarn_file_read_head(const char* path, size_t limit, char** data, size_t* size) {
    return readHead(path, limit, 0, data, size);
}

int tarn_file_read(const char* path, char** data, size_t* size) {
    return tarn_file_read_bounded(path, TARN_FILE_READ_LIMIT, data, size);
}

/* The name of kept copy number slot: "<path>.corrupt", "<path>.corrupt.1", ... */
static int asideName(const char* path, int slot, char* name, size_t size) {
    int length = slot == 0 ? snprintf(name, size, "%s%s", path, TARN_FILE_ASIDE_SUFFIX)
                           : snprintf(name, size, "%s%s.%d", path, TARN_FILE_ASIDE_SUFFIX, slot);
    if (length < 0 || (size_t)length >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

static int removeAside(const char* name) {
    if (step("remove", name) != 0) {
        return -1;
    }
    return unlink(name) == 0 || (errno == EISDIR && rmdir(name) == 0) ? 0 : -1;
}

/* Frees the name of the newest copy: the copies up to the first free number move up one; with
 * every number taken, the next to oldest goes first, or when it cannot (a folder that is not
 * empty) the next newer one that can. The oldest always stays. */
static int freeNewestAside(const char* path) {
    char from[PATH_MAX];
    char to[PATH_MAX];
    struct stat st;
    int first = 0;
    for (; first < TARN_FILE_ASIDE_COPIES; ++first) {
        if (asideName(path, first, to, sizeof(to)) != 0) {
            return -1;
        }
        if (lstat(to, &st) != 0) {
            break;
        }
    }
    if (first == TARN_FILE_ASIDE_COPIES) {
        first = TARN_FILE_ASIDE_COPIES - 2;
        while (asideName(path, first, to, sizeof(to)) != 0 || removeAside(to) != 0) {
            if (--first < 0) {
                return -1;
            }
        }
    }
    for (int slot = first; slot > 0; --slot) {
        if (asideName(path, slot - 1, from, sizeof(from)) != 0 ||
            asideName(path, slot, to, sizeof(to)) != 0 || renameStep(from, to) != 0) {
            return -1;
        }
    }
    return 0;
}

/* Whether a kept copy holds these bytes already. */
static int keptAlready(const char* path, const char* data, size_t size) {
    char name[PATH_MAX];
    int found = 0;
    for (int slot = 0; slot < TARN_FILE_ASIDE_COPIES && !found; ++slot) {
        struct stat st;
        char* kept = NULL;
        size_t keptSize = 0;
        if (asideName(path, slot, name, sizeof(name)) == 0 && lstat(name, &st) == 0 && S_ISREG(st.st_mode) &&
            (uint64_t)st.st_size == size && tarn_file_read_bounded(name, size, &kept, &keptSize) == 0) {
            found = keptSize == size && memcmp(kept, data, size) == 0;
            free(kept);
        }
    }
    return found;
}

/* Lock held. */
static struct Unkept** findUnkept(const char* path) {
    struct Unkept** at = &s_unkept;
    while (*at != NULL && strcmp((*at)->path, path) != 0) {
        at = &(*at)->next;
    }
    return at;
}

static int sameFile(const struct Unkept* u, const struct stat* st) {
    return u->dev == st->st_dev && u->ino == st->st_ino && u->size == st->st_size &&
           u->mtime.tv_sec == st->st_mtim.tv_sec && u->mtime.tv_nsec == st->st_mtim.tv_nsec;
}

/* Records that no copy of the file at path (st) exists, or (st NULL) forgets it. */
static void setUnkept(const char* path, const struct stat* st) {
    pthread_mutex_lock(&s_lock);
    struct Unkept** at = findUnkept(path);
    if (*at != NULL) {
        struct Unkept* gone = *at;
        *at = gone->next;
        free(gone);
    }
    size_t length = strlen(path) + 1;
    struct Unkept* u = st != NULL ? malloc(sizeof *u + length) : NULL;
    if (u != NULL) {
        u->dev = st->st_dev;
        u->ino = st->st_ino;
        u->size = st->st_size;
        u->mtime = st->st_mtim;
        memcpy(u->path, path, length);
        u->next = s_unkept;
        s_unkept = u;
    }
    pthread_mutex_unlock(&s_lock);
}

/* Before path is replaced: an original there that no copy holds yet is kept first. -1 (errno set)
 * while that cannot be done. */
static int keepUnkept(const char* path) {
    struct stat st;
    pthread_mutex_lock(&s_lock);
    struct Unkept* u = *findUnkept(path);
    int held = u != NULL && lstat(path, &st) == 0 && sameFile(u, &st);
    pthread_mutex_unlock(&s_lock);
    if (!held) {
        if (u != NULL) {
            setUnkept(path, NULL);
        }
        return 0;
    }
    return tarn_file_keep_aside(path) == TARN_FILE_NOT_STORED ? -1 : 0;
}

/* The file itself under the name of the newest copy: a hard link needs neither its bytes nor any
 * room. */
static int linkAside(const char* path, const char* aside) {
    if (step("link", aside) != 0 || link(path, aside) != 0) {
        return TARN_FILE_NOT_STORED;
    }
    return syncDirectoryOf(path) == 0 ? TARN_FILE_STORED : TARN_FILE_NOT_DURABLE;
}

/* A copy of a regular file whose bytes were read: written whole when there is room, else the file
 * itself linked under the name; never a second copy of the same bytes. */
static int keepCopy(const char* path, const char* aside, const char* data, size_t size) {
    if (keptAlready(path, data, size)) {
        return TARN_FILE_STORED;
    }
    char temp[PATH_MAX];
    int copied = tarn_file_write_temp(aside, data, size, 0600, temp, sizeof(temp)) == 0;
    if (freeNewestAside(path) != 0) {
        if (copied) {
            tarn_file_discard(temp);
        }
        return TARN_FILE_NOT_STORED;
    }
    int result = copied ? tarn_file_commit(temp, aside) : TARN_FILE_NOT_STORED;
    return result == TARN_FILE_NOT_STORED ? linkAside(path, aside) : result;
}

int tarn_file_keep_aside(const char* path) {
    char aside[PATH_MAX];
    struct stat own;
    if (asideName(path, 0, aside, sizeof(aside)) != 0 || lstat(path, &own) != 0) {
        return TARN_FILE_NOT_STORED;
    }
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        /* Not a file that can be copied (a FIFO, a folder, a dangling link): it goes aside itself. */
        if (freeNewestAside(path) != 0 || renameStep(path, aside) != 0) {
            return TARN_FILE_NOT_STORED;
        }
        return syncDirectoryOf(path) == 0 ? TARN_FILE_STORED : TARN_FILE_NOT_DURABLE;
    }
    char* data = NULL;
    size_t size = 0;
    int result;
    if (tarn_file_read_bounded(path, TARN_FILE_COPY_LIMIT, &data, &size) == 0) {
        result = keepCopy(path, aside, data, size);
        free(data);
    } else {
        /* Its bytes could not be read, or are too many to copy: the file itself is kept. */
        result = freeNewestAside(path) != 0 ? TARN_FILE_NOT_STORED : linkAside(path, aside);
    }
    int saved = errno;
    setUnkept(path, result == TARN_FILE_NOT_STORED ? &own : NULL);
    errno = saved;
    return result;
}

void tarn_file_set_step_hook(tarn_file_step_hook hook, void* arg) {
    __atomic_store_n(&s_hookArg, arg, __ATOMIC_RELEASE);
    __atomic_store_n(&s_hook, hook, __ATOMIC_RELEASE);
}
