/* Alternate signal stacks: a thread that overflows its stack faults on the guard page, and the fatal
 * handler (installed with SA_ONSTACK) needs a stack of its own to report it. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "debug/OSW_debug.h"

/* Room for the fatal handler: the record, the mappings of its frames, the unwinder, the lines. */
#define OSW_ALT_STACK_BYTES (128 * 1024)

static pthread_key_t s_stackKey;
static int s_keyMade = 0;

static size_t pageSize(void) {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? (size_t)size : 4096;
}

/* The stack's mapping: a guard page, then the stack. */
static size_t mappingBytes(void) {
    return pageSize() + OSW_ALT_STACK_BYTES;
}

/* At the end of a thread: the stack is no longer used for signals, then goes away. */
static void releaseStack(void* mapping) {
    stack_t current;
    if (sigaltstack(NULL, &current) == 0 && (char*)current.ss_sp == (char*)mapping + pageSize()) {
        stack_t off = {.ss_sp = NULL, .ss_flags = SS_DISABLE, .ss_size = 0};
        sigaltstack(&off, NULL);
    }
    munmap(mapping, mappingBytes());
}

static void makeKey(void) {
    s_keyMade = pthread_key_create(&s_stackKey, releaseStack) == 0;
}

void OSW_debugThreadBegin(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, makeKey);
    stack_t current;
    if (!s_keyMade || sigaltstack(NULL, &current) != 0 || !(current.ss_flags & SS_DISABLE)) {
        return; /* one is there (the sanitizers give each thread one) */
    }
    char* mapping = mmap(NULL, mappingBytes(), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    /* an overflow of the signal stack faults rather than writes over what lies below */
    stack_t stack = {.ss_sp = mapping + pageSize(), .ss_flags = 0, .ss_size = OSW_ALT_STACK_BYTES};
    if (mprotect(mapping, pageSize(), PROT_NONE) != 0 || sigaltstack(&stack, NULL) != 0 ||
        pthread_setspecific(s_stackKey, mapping) != 0) {
        stack_t off = {.ss_sp = NULL, .ss_flags = SS_DISABLE, .ss_size = 0};
        if (sigaltstack(NULL, &current) == 0 && current.ss_sp == stack.ss_sp) {
            sigaltstack(&off, NULL);
        }
        munmap(mapping, mappingBytes());
    }
}
