/* Compiled into every program of the sanitizer builds (uninstrumented): the sanitizers' default
 * options name log_path from RUN_TESTS_LOG_PATH, which the test runner sets for each test. A program
 * whose environment replaces ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS or TSAN_OPTIONS with options
 * that name no log_path thus still reports where the runner reads; options in the environment come
 * after these and win. The runtimes ask for them while they start, before the C library or their
 * own interceptors may be used: the environment is read from /proc with plain system calls. */
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

const char* __asan_default_options(void);
const char* __ubsan_default_options(void);
const char* __lsan_default_options(void);
const char* __tsan_default_options(void);

static char s_environment[1 << 18];
static char s_options[4096];
static int s_read;

static void readOptions(void) {
    static const char key[] = "RUN_TESTS_LOG_PATH=";
    static const char option[] = "log_path=";
    long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    long size = 0;
    while (size < (long)sizeof s_environment - 1) {
        long got = syscall(SYS_read, fd, s_environment + size, sizeof s_environment - 1 - size);
        if (got <= 0) {
            break;
        }
        size += got;
    }
    syscall(SYS_close, fd);
    for (long at = 0; at < size;) {
        long end = at;
        while (end < size && s_environment[end] != '\0') {
            ++end;
        }
        long matched = 0;
        while (key[matched] != '\0' && at + matched < end && s_environment[at + matched] == key[matched]) {
            ++matched;
        }
        /* Only a whole entry (one that ends within what was read) counts. */
        if (key[matched] == '\0' && end < size && end > at + matched &&
            end - at - matched + (long)sizeof option <= (long)sizeof s_options) {
            long out = 0;
            for (long i = 0; option[i] != '\0'; ++i) {
                s_options[out++] = option[i];
            }
            for (long i = at + matched; i < end; ++i) {
                s_options[out++] = s_environment[i];
            }
            s_options[out] = '\0';
            return;
        }
        at = end + 1;
    }
}

static const char* defaultOptions(void) {
    if (!s_read) {
        s_read = 1;
        readOptions();
    }
    return s_options;
}

const char* __asan_default_options(void) {
    return defaultOptions();
}

const char* __ubsan_default_options(void) {
    return defaultOptions();
}

const char* __lsan_default_options(void) {
    return defaultOptions();
}

const char* __tsan_default_options(void) {
    return defaultOptions();
}
