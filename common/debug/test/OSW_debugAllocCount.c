/* Counts allocations made inside the wrapped signal handlers (OSW_debugAllocCount.h). */
#define _GNU_SOURCE
#include "debug/test/OSW_debugAllocCount.h"

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/* Counts the allocations and frees a thread makes while it runs a wrapped signal handler. Either
   the sanitizer's hooks or replacements of malloc and its relatives report each call, and a
   thread-local depth, raised by the wrapper around the real handler, decides whether it counts.
   The totals are atomics shared by all threads. A handler has to be installed before it is
   wrapped. */
#define ALLOC_COUNT_HOOKS 1
/* The sanitizer run time's (GCC installs no header for it). */
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
#endif

static atomic_long s_allocations;
static atomic_long s_frees;
static atomic_int s_reported;
static atomic_long s_handledBySlot[ALLOC_COUNT_SLOTS];
static atomic_long s_handledUsr1;
static atomic_long s_handledOther;
static void (*s_wrapped[_NSIG])(int, siginfo_t*, void*);

/* A depth rather than a flag, since one wrapped handler can interrupt another on the same thread;
   being thread-local, it leaves out allocations other threads make meanwhile. */
static __thread int t_inHandler;
static __thread int t_slot = -1;
static __thread int t_faultNext;

static void fault(void) {
    /* an unmapped page that is not null (the sanitizer checks null stores itself) */
    volatile uintptr_t nowhere = 0x10;
    *(volatile int*)nowhere = 1;
}

static void noteAllocation(void) {
    if (t_faultNext) {
        /* Cleared before the fault, so an allocation made by the handler of that fault does not
           fault again. */
        t_faultNext = 0;
        fault();
    }
    if (t_inHandler > 0) {
        atomic_fetch_add(&s_allocations, 1);
        /* The exchange lets only the first allocation in the process print; later ones are just
           counted. write is used because it is async-signal-safe and does not allocate. */
        if (atomic_exchange(&s_reported, 1) == 0) {
            static const char text[] = "allocation inside a signal handler\n";
            ssize_t written = write(STDERR_FILENO, text, sizeof(text) - 1);
            (void)written;
        }
    }
}

static void noteFree(void) {
    if (t_inHandler > 0) {
        atomic_fetch_add(&s_frees, 1);
    }
}

#ifdef ALLOC_COUNT_HOOKS

static void onMalloc(const volatile void* pointer, size_t size) {
    (void)pointer;
    (void)size;
    noteAllocation();
}

static void onFree(const volatile void* pointer) {
    (void)pointer;
    noteFree();
}

void allocCountInstall(void) {
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}

#else

/* glibc's own entry points; calling malloc from the replacement below would recurse. */
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    noteAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    /* Counts as one allocation and no free, even when the block moves. */
    noteAllocation();
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    if (pointer != NULL) {
        noteFree();
    }
    __libc_free(pointer);
}

void allocCountInstall(void) {}

#endif

static void wrapper(int signalNumber, siginfo_t* info, void* context) {
    t_inHandler++;
    /* The handler counts below rise only after the real handler returns, so one that ends the
       process or jumps away is never counted as handled. */
    s_wrapped[signalNumber](signalNumber, info, context);
    t_inHandler--;
    if (t_slot >= 0) {
        atomic_fetch_add(&s_handledBySlot[t_slot], 1);
    }
    if (signalNumber == SIGUSR1) {
        atomic_fetch_add(&s_handledUsr1, 1);
    } else {
        atomic_fetch_add(&s_handledOther, 1);
    }
}

void allocCountWrapHandler(int signalNumber) {
    struct sigaction action;
    sigaction(signalNumber, NULL, &action);
    /* Stored before the wrapper is installed, because a signal may arrive right after the second
       sigaction. The existing handler must take three arguments (SA_SIGINFO); its flags and mask
       are kept. Wrap each signal once: a second call would store the wrapper as its own target. */
    s_wrapped[signalNumber] = action.sa_sigaction;
    action.sa_sigaction = wrapper;
    sigaction(signalNumber, &action, NULL);
}

long allocCountAllocations(void) {
    return atomic_load(&s_allocations);
}

long allocCountFrees(void) {
    return atomic_load(&s_frees);
}

void allocCountSetSlot(int slot) {
    /* Applies to the calling thread only; a slot out of range turns its per-slot counting off. */
    t_slot = slot >= 0 && slot < ALLOC_COUNT_SLOTS ? slot : -1;
}

long allocCountHandledBySlot(int slot) {
    return slot >= 0 && slot < ALLOC_COUNT_SLOTS ? atomic_load(&s_handledBySlot[slot]) : 0;
}

long allocCountHandled(int signalNumber) {
    /* Signals other than SIGUSR1 share one counter, so asking for SIGSEGV also returns the SIGABRT
       ones. */
    return signalNumber == SIGUSR1 ? atomic_load(&s_handledUsr1) : atomic_load(&s_handledOther);
}

void allocCountFaultInNextAllocation(void) {
    /* Arms the calling thread only; the fault comes before the allocation is counted. */
    t_faultNext = 1;
}
