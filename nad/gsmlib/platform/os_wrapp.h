/* Thin operating-system wrapper of the modem library: sleeps, time, recursive mutexes. */
#ifndef OS_WRAPP_H
#define OS_WRAPP_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct os_mutex os_mutex_t;

/* Factor applied to sleeps: the time seam's scale (tarn_time.h). */
double osw_TimeScale(void);

/* Sleeps ms milliseconds on the time seam, shortened by the time scale. A thread that holds the
 * library lock gives it up for the sleep. */
void os_sleep(uint32_t ms);
/* As os_sleep, but ends early once *stop is set by os_stopSleeps. 1 when *stop is set, else 0. */
int os_sleepStoppable(uint32_t ms, const int* stop);
/* Sets *stop and ends the sleeps it stops. */
void os_stopSleeps(int* stop);
time_t osw_GetTime(void);
/* "%04d%02d%02d_%02d%02d%02d" in UTC. */
void osw_GetFullDate(char* buffer, size_t size);
/* "%02d%02d%02d%03d| " in UTC; returns its length. */
int osw_GetSystemTimeStamp(char* buffer, size_t size);

/* Type 0 or 1: a recursive mutex; other types are a programming error. */
os_mutex_t* osMutexCreate(int type);
void osMutexLock(os_mutex_t* mutex);
void osMutexUnLock(os_mutex_t* mutex);
void osMutexDestroy(os_mutex_t* mutex);

/* The library lock: the gsmlib thread holds it while it works, and every library call from another
 * thread holds it while it touches the library's state. Recursive.
 * Lock order: the library lock first, then a mutex of the caller's own. Callbacks run under the
 * library lock and may take the caller's mutexes; so a caller that holds a mutex of its own across
 * a library call takes the library lock before that mutex, and never makes a library call while
 * holding a mutex of its own without the library lock taken first. A call that sleeps (os_sleep,
 * e.g. gsm_Close) gives the library lock up meanwhile: hold no mutex of your own across it. */
void osw_LibLock(void);
void osw_LibUnlock(void);
void osw_LibUnlockScope(int* unused);
/* Holds the library lock until the end of the enclosing block. */
#define OSW_LIB_LOCK() \
    int oswLibLock_ __attribute__((cleanup(osw_LibUnlockScope), unused)) = (osw_LibLock(), 0)

#define OSW_MALLOC(size) malloc(size)
#define OSW_FREE(ptr) free(ptr)
#define OSW_MUTEX_INIT() osMutexCreate(1)

#ifdef __cplusplus
}

/* Holds the library lock for a scope: what a library call returns a pointer to stays as it is
 * while it is held. Taken before any mutex of the caller's own (lock order above). */
class OswLibLock {
public:
    OswLibLock() { osw_LibLock(); }
    ~OswLibLock() { osw_LibUnlock(); }
    OswLibLock(const OswLibLock&) = delete;
    OswLibLock& operator=(const OswLibLock&) = delete;
};
#endif

#endif
