/*
 * Writes, sets aside and removes files for the library on top of the tarn_file calls, and logs the
 * outcomes that need attention. Data stored without a confirmed sync counts as success, so callers
 * see failure only when the file was not stored.
 */
#include "nad/gsmlib/platform/gsm_file.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_file.h"

int gsm_FileWrite(const char* dir, const char* path, const void* data, size_t size) {
    /* An existing folder is fine. Only the last path component is made, so the parent must exist. */
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    int written = tarn_file_write_atomic(path, data, size, 0600);
    if (written == TARN_FILE_NOT_DURABLE) {
        /* Stored: the file holds the data; the next write syncs the folder again. */
        GSM_WRN(GSM_LOG_LEV1, "%s written, durability unknown: %s", path, strerror(errno));
    }
    return written == TARN_FILE_NOT_STORED ? -1 : 0;
}

int gsm_FileKeepAside(const char* path, const char* then) {
    const int kept = tarn_file_keep_aside(path);
    if (kept == TARN_FILE_NOT_STORED) {
        GSM_ERR(GSM_LOG_LEV1, "%s is damaged and could not be kept (%s), not written until it is; %s", path,
                strerror(errno), then);
    } else {
        GSM_ERR(GSM_LOG_LEV1, "%s is damaged, kept as %s%s%s; %s", path, path, TARN_FILE_ASIDE_SUFFIX,
                kept == TARN_FILE_NOT_DURABLE ? " (durability unknown)" : "", then);
    }
    return kept;
}

/* Removes what stands at name: 0 when nothing is left. */
static int removeOne(const char* name) {
    /* A name already gone counts as removed; a directory in its place goes only when empty. */
    if (unlink(name) == 0 || errno == ENOENT) {
        return 0;
    }
    return errno == EISDIR && rmdir(name) == 0 ? 0 : -1;
}

int gsm_FileRemove(const char* path) {
    int failed = 0;
    int error = 0;
    /* Slot -1 is the file itself, 0 the plain aside name, and higher slots add ".1", ".2" and so
       on. A failure does not end the loop, so the other names are still tried. */
    for (int slot = -1; slot < TARN_FILE_ASIDE_COPIES; ++slot) {
        char name[PATH_MAX];
        int n = slot < 0    ? snprintf(name, sizeof(name), "%s", path)
                : slot == 0 ? snprintf(name, sizeof(name), "%s%s", path, TARN_FILE_ASIDE_SUFFIX)
                            : snprintf(name, sizeof(name), "%s%s.%d", path, TARN_FILE_ASIDE_SUFFIX, slot);
        if (n < 0 || (size_t)n >= sizeof(name)) {
            errno = ENAMETOOLONG;
        } else if (removeOne(name) == 0) {
            continue;
        }
        if (!failed) {
            failed = 1;
            error = errno;
        }
    }
    tarn_file_remove_stale_temps(path);
    /* Set last, because the calls after the first failure may change errno. */
    errno = error;
    return failed ? -1 : 0;
}
