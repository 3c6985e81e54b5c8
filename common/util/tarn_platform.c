/*
 * Appends requests for host actions to a log file below the path prefix instead of carrying them
 * out, and puts a replaceable hook in front of fsync. A request succeeds only when its whole line
 * was written.
 */
#include "util/tarn_platform.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "util/tarn_file.h"
#include "util/tarn_path.h"

static tarn_platform_sync_hook s_syncHook;
static void* s_syncHookArg;

int tarn_platform_request(const char* action, const char* detail) {
    if (action == NULL) {
        return -1;
    }
    if (detail == NULL) {
        detail = "";
    }
    OSW_debugOut(0, "tarn_platform_request() %s [%s]\n", action, detail);
    char path[256];
    if (tarn_path(path, sizeof(path), "/tmp/tarn_platform.log") < 0) {
        return -1;
    }
    /* never waits on what stands there (a FIFO without a reader): only a regular file is written */
    int fd = tarn_file_open_regular(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return -1;
    }
    char line[512];
    int n = snprintf(line, sizeof(line), "%s %s\n", action, detail);
    if (n < 0) {
        close(fd);
        return -1;
    }
    if ((size_t)n >= sizeof(line)) {
        /* A longer line is cut but keeps its newline, so the next entry starts on a line of its
           own: n becomes 511 and index 510 holds the newline. */
        n = (int)sizeof(line) - 1;
        line[n - 1] = '\n';
    }
    ssize_t written = write(fd, line, (size_t)n);
    close(fd);
    return written == n ? 0 : -1;
}

int tarn_platform_sync(int fd, const char* path) {
    tarn_platform_sync_hook hook = __atomic_load_n(&s_syncHook, __ATOMIC_ACQUIRE);
    int asked = hook != NULL ? hook(path, __atomic_load_n(&s_syncHookArg, __ATOMIC_ACQUIRE)) : 0;
    if (asked != 0) {
        return asked > 0 ? 0 : -1;
    }
    return fsync(fd);
}

void tarn_platform_set_sync_hook(tarn_platform_sync_hook hook, void* arg) {
    /* Argument before hook: a thread that loads the new hook with acquire then also sees the
       argument stored ahead of it. */
    __atomic_store_n(&s_syncHookArg, arg, __ATOMIC_RELEASE);
    __atomic_store_n(&s_syncHook, hook, __ATOMIC_RELEASE);
}
