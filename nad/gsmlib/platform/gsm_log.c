/*
 * Formats log lines for a handle and sends them to the console, to a hook and, for cell logging,
 * to a file. The print functions share two paths: printDebug picks its hook by level, while
 * printOther gives its hook every class. On both, the mask decides about the console.
 * gsm_extinit_logs must fill the handle first, since the prefixes and the output format come from
 * it.
 */
#include "nad/gsmlib/platform/gsm_log.h"

#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "nad/gsmlib/platform/os_wrapp.h"
#include "util/tarn_file.h"

gsm_log_t* __aphgsm = NULL;

/* These two are not in the handle, so they stay without colour even when the colour option is set. */
static const char* const kInfoPrefix = "%s I: ";
static const char* const kCriticPrefix = "%s C: ";

gsm_log_t* gsm_extinit_logs(gsm_log_t* h, uint32_t mask, uint32_t level, const char* name, const char* path,
                            uint32_t options) {
    if (h == NULL) {
        return NULL;
    }
    /* Clears the hooks and the file pointer as well, so the handle must not hold an open file at
       this point. */
    memset(h, 0, sizeof(*h));
    h->mask = mask;
    h->level = level;
    snprintf(h->name, sizeof(h->name), "%s", name != NULL ? name : "");
    h->options = options;
    /* Bit 1 of options selects colours; bit 2, read in buildText, adds time stamps. The coloured
       outFormat sets the default colour again after the line end. */
    if (options & 1u) {
        h->warnPrefix = "\033[33m%s W: ";
        h->debugPrefix = "\033[32m%s D: ";
        h->errorPrefix = "\033[31m%s E: ";
        h->testPrefix = "\033[34m%s T: ";
        h->outFormat = "%s%s\033[39m";
    } else {
        h->warnPrefix = "%s W: ";
        h->debugPrefix = "%s D: ";
        h->errorPrefix = "%s E: ";
        h->testPrefix = "%s T: ";
        h->outFormat = "%s%s";
    }
    gsm_extinit_log_file(h, path);
    return h;
}

/* Does nothing unless the mask has GSM_LOG_CELLID, and then leaves a file opened earlier in use.
   Past the checks the old file is closed first, and a failed open leaves h->file null, which turns
   file output off. */
void gsm_extinit_log_file(gsm_log_t* h, const char* path) {
    if (h == NULL || path == NULL || path[0] == '\0' || !(h->mask & GSM_LOG_CELLID)) {
        return;
    }
    if (h->file != NULL) {
        fclose(h->file);
    }
    /* A FIFO or anything else in its place is never waited on, and never written. */
    int fd = tarn_file_open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    h->file = fd >= 0 ? fdopen(fd, "wb") : NULL;
    if (fd >= 0 && h->file == NULL) {
        /* Without a FILE to own it, the descriptor would leak. */
        close(fd);
    }
}

void gsm_extdeinit_logs(gsm_log_t* h) {
    (void)h;
}

int extset_error_hook(gsm_log_t* h, gsm_log_hook_t hook) {
    if (h != NULL) {
        /* The release store pairs with the acquire load in the print functions; a null hook
           switches the callback off. */
        __atomic_store_n(&h->errorHook, hook, __ATOMIC_RELEASE);
    }
    return 0;
}

int extset_debug_hook(gsm_log_t* h, gsm_log_hook_t hook) {
    if (h != NULL) {
        __atomic_store_n(&h->debugHook, hook, __ATOMIC_RELEASE);
    }
    return 0;
}

/* Builds time stamp, prefix and message into the caller's buffer (one per call). */
static void buildText(const gsm_log_t* h, char* text, const char* prefix, const char* fmt, va_list args) {
    size_t used = 0;
    text[0] = '\0';
    if (h->options & 2u) {
        used = (size_t)osw_GetSystemTimeStamp(text, GSM_LOG_TEXT_SIZE);
    }
    if (prefix != NULL && used < GSM_LOG_TEXT_SIZE) {
        int n = snprintf(text + used, GSM_LOG_TEXT_SIZE - used, prefix, h->name);
        if (n > 0) {
            used += (size_t)n;
        }
    }
    /* snprintf returns the length it wanted, so used can pass the buffer size after a cut; without
       this test the size left would wrap to a huge value. */
    if (used < GSM_LOG_TEXT_SIZE) {
        vsnprintf(text + used, GSM_LOG_TEXT_SIZE - used, fmt, args);
    }
}

static void printText(const gsm_log_t* h, const char* text) {
    OSW_debugOut(0, h->outFormat, text, "\n");
}

static void printOther(gsm_log_t* h, uint32_t cls, const char* prefix, int print, const char* fmt,
                       va_list args) {
    /* A hook may be set from another thread while the library logs. */
    gsm_log_hook_t hook = __atomic_load_n(&h->errorHook, __ATOMIC_ACQUIRE);
    /* Leaves before formatting when nobody would get the text. */
    if (hook == NULL && !(print && (cls & h->mask))) {
        return;
    }
    char text[GSM_LOG_TEXT_SIZE];
    buildText(h, text, prefix, fmt, args);
    if (hook != NULL) {
        hook(text);
    }
    if (print && (cls & h->mask)) {
        printText(h, text);
    }
}

/* prefixExpr may read h, so it is evaluated only after the null check. With print 0, as for
   extprint_critic, the text goes to the error hook alone. */
#define GSM_LOG_OTHER(fnName, prefixExpr, print)                    \
    void fnName(gsm_log_t* h, uint32_t cls, const char* fmt, ...) { \
        if (h == NULL || fmt == NULL) {                             \
            return;                                                 \
        }                                                           \
        va_list args;                                               \
        va_start(args, fmt);                                        \
        printOther(h, cls, (prefixExpr), (print), fmt, args);       \
        va_end(args);                                               \
    }

GSM_LOG_OTHER(extprint_error, h->errorPrefix, 1)
GSM_LOG_OTHER(extprint_warning, h->warnPrefix, 1)
GSM_LOG_OTHER(extprint_info, kInfoPrefix, 1)
GSM_LOG_OTHER(extprint_test, h->testPrefix, 1)
GSM_LOG_OTHER(extprint_critic, kCriticPrefix, 0)

static void printDebug(gsm_log_t* h, uint32_t cls, const char* fmt, va_list args) {
    int cellLog = (h->mask & GSM_LOG_CELLID) && (cls & GSM_LOG_CELLID);
    gsm_log_hook_t hook = __atomic_load_n(&h->debugHook, __ATOMIC_ACQUIRE);
    /* Classes are compared as numbers: level 0x4 lets 0x1, 0x2 and 0x4 through to the hook, but
       not 0x8. */
    int toHook = hook != NULL && h->level >= cls;
    if (!toHook && !(cls & h->mask) && !(cellLog && h->file != NULL)) {
        return;
    }
    char text[GSM_LOG_TEXT_SIZE];
    buildText(h, text, cellLog ? NULL : h->debugPrefix, fmt, args);
    if (toHook) {
        hook(text);
    }
    if (cls & h->mask) {
        /* Cuts the text at its first line end and puts a quote there, so the console shows one
           line. The hook has already had the full text; the file below gets the cut one. */
        char* end = strstr(text, "\r\n");
        if (end != NULL) {
            end[0] = '"';
            end[1] = '\0';
        }
        printText(h, text);
    }
    if (cellLog && h->file != NULL) {
        fputs(text, h->file);
        fputs("\r\n", h->file);
        /* Flushed per line, so that lines are not left in the stdio buffer if the process dies. */
        fflush(h->file);
    }
}

void extprint_debug(gsm_log_t* h, uint32_t cls, const char* fmt, ...) {
    if (h == NULL || fmt == NULL) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    printDebug(h, cls, fmt, args);
    va_end(args);
}

void extprint_debugc(gsm_log_t* h, uint32_t cls, const char* fmt, ...) {
    if (h == NULL || fmt == NULL) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    printDebug(h, cls, fmt, args);
    va_end(args);
}

/* Prints 16 bytes a row in hex: 20 bytes give a row of 16 and one of 4. It asks neither mask nor
   hooks and works without a handle, then with a plain format. */
void gsm_DebugMemDump(const void* data, uint32_t length) {
    const unsigned char* bytes = (const unsigned char*)data;
    const char* outFormat = __aphgsm != NULL ? __aphgsm->outFormat : "%s%s";
    int stamps = __aphgsm != NULL && (__aphgsm->options & 2u);
    for (uint32_t row = 0; row < length; row += 16) {
        char line[GSM_LOG_TEXT_SIZE];
        size_t used = stamps ? (size_t)osw_GetSystemTimeStamp(line, sizeof(line)) : 0;
        for (uint32_t i = row; i < length && i < row + 16; ++i) {
            used += (size_t)snprintf(line + used, sizeof(line) - used, "%02X ", bytes[i]);
        }
        OSW_debugOut(0, outFormat, line, "\n");
    }
}

/* The error word points the reader to the 3GPP CME/CMS error tables. */
const char* gsm_ResultText(int result, const char* okWord) {
    return result == -1 ? okWord : result == -2 ? "timeout" : "cme/cms error";
}
