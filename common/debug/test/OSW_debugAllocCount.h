/* Allocations made inside the log layer's signal handlers, counted for the test program of the
 * handlers: with the sanitizers' allocation hooks in a sanitizer build, by replacing malloc, calloc,
 * realloc and free (forwarded to the C library's) otherwise. Every library's allocation counts. */
#ifndef OSW_DEBUG_ALLOC_COUNT_H
#define OSW_DEBUG_ALLOC_COUNT_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the sanitizer hooks (nothing to do with the replaced functions). */
void allocCountInstall(void);

/* Puts a handler of the layer between the signal and its installed handler: while it runs, the
 * thread's allocations and frees are counted, the first one is reported on file descriptor 2 with
 * "allocation inside a signal handler", and a finished run counts as handled. */
void allocCountWrapHandler(int signalNumber);

long allocCountAllocations(void);
long allocCountFrees(void);

/* Runs of the wrapped handlers that returned: by the calling thread's slot (see allocCountSetSlot)
 * and in the whole process. */
#define ALLOC_COUNT_SLOTS 32
void allocCountSetSlot(int slot);
long allocCountHandledBySlot(int slot);
long allocCountHandled(int signalNumber);

/* The calling thread's next allocation faults (SIGSEGV) inside the allocation function. */
void allocCountFaultInNextAllocation(void);

#ifdef __cplusplus
}
#endif

#endif
