/* DLT destination of the log layer. */
#define _GNU_SOURCE
#include <dlt/dlt.h>
#include <dlt/dlt_version.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>

#include "debug/OSW_debugSink.h"
#include "util/tarn_path.h"

static DltContext s_context;
/* Cleared without the module mutex when a thread keeps it (at exit). */
static atomic_int s_registered = 0;

/* Runs before libdlt's exit handler (registered later), which frees the context: lines written
 * after it (a signal during exit, another thread still logging) are not taken, so the backtraces on
 * their way are written first. Lines are written under the module mutex, so none is half way through
 * libdlt when the context goes; a thread that keeps the mutex does not hold up the exit. */
static void dltAtExit(void) {
    OSW_debugDrainForwarder(OSW_DRAIN_WAIT_MS);
    int locked = OSW_debugLock();
    atomic_store(&s_registered, 0);
    if (locked) {
        OSW_debugUnlock();
    }
}

/* libdlt finds the daemon's FIFO below DLT_PIPE_DIR (default /tmp); keep it under the prefix. */
static void preparePipeDir(void) {
    if (getenv("DLT_PIPE_DIR") != NULL || tarn_root()[0] == '\0') {
        return;
    }
    char dir[256];
    if (tarn_path(dir, sizeof(dir), "/tmp") > 0) {
        setenv("DLT_PIPE_DIR", dir, 0);
    }
}

static void dltInit(const char* appId, const char* description) {
#if defined(__SANITIZE_THREAD__)
    /* At exit libdlt cancels and joins its threads; under ThreadSanitizer a cancelled thread can
     * leave the sanitizer's thread registry locked, and the program hangs in exit. The debug log
     * still reaches the console. */
    (void)appId;
    (void)description;
    return;
#endif
    preparePipeDir();
    /* libdlt's own messages ("FIFO ... cannot be opened", ...) would go to standard output with a
     * blocking write, here and later under the log's lock: a console nobody reads would stop the
     * program. They are dropped; the log layer's console copy does not block. */
    dlt_log_init(DLT_LOG_DROPPED);
    /* threads that libdlt starts inherit the blocked SIGUSR1, so the backtrace
     * request always reaches a thread of the program */
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    /* Set before the registration, whatever becomes of it: at exit libdlt would otherwise try 10 s to
     * hand a daemon that does not read (or none) what it still holds, its registration too. */
    if (dlt_check_library_version(_DLT_PACKAGE_MAJOR_VERSION, _DLT_PACKAGE_MINOR_VERSION) == DLT_RETURN_OK &&
        dlt_set_resend_timeout_atexit(0) == 0 && dlt_register_app(appId, description) == DLT_RETURN_OK) {
        if (dlt_register_context(&s_context, appId, "Default context") == DLT_RETURN_OK) {
            atomic_store(&s_registered, 1);
            atexit(dltAtExit);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
}

/* Called under the module mutex. */
static void dltDeinit(void) {
    if (atomic_exchange(&s_registered, 0)) {
        dlt_unregister_context(&s_context);
    }
    dlt_unregister_app();
}

static void dltStop(void) {
    atomic_store(&s_registered, 0);
}

/* 1 when libdlt took the text or its level is filtered out; 0 when not registered, or refused (the
 * daemon does not read and libdlt's buffer is full). */
static int writeString(DltLogLevelType level, const char* text) {
    if (!atomic_load(&s_registered)) {
        return 0;
    }
    if (dlt_user_is_logLevel_enabled(&s_context, level) != DLT_RETURN_TRUE) {
        return 1;
    }
    DltContextData data;
    if (dlt_user_log_write_start(&s_context, &data, level) <= 0) {
        return 0;
    }
    int written = dlt_user_log_write_string(&data, text) == DLT_RETURN_OK;
    return dlt_user_log_write_finish(&data) >= DLT_RETURN_OK && written;
}

static int dltLine(OSW_debugKind kind, const char* text) {
    static const DltLogLevelType levels[] = {DLT_LOG_INFO, DLT_LOG_ERROR, DLT_LOG_FATAL};
    return writeString(levels[kind], text);
}

static void dltStderr(const char* text) {
    (void)writeString(DLT_LOG_FATAL, text);
}

const OSW_debugSinkOps OSW_dltSink = {dltInit, dltDeinit, dltStop,
                                      dltLine, dltStderr, OSW_dltTriggerWriteLogFile};
