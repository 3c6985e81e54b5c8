/*
 * Puts POSIX threads and the time seam behind a small C interface. One static mutex and a
 * per-thread depth counter form the recursive library lock; the mutex itself is touched just by
 * the outermost lock and unlock. A sleep gives that lock up whatever its depth and takes it back
 * before returning. The mutexes made on the heap are independent of it.
 */
#include "nad/gsmlib/platform/os_wrapp.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include "debug/OSW_debug.h"
#include "util/tarn_time.h"

struct os_mutex {
    pthread_mutex_t m;
};

double osw_TimeScale(void) {
    return tarn_time_scale();
}

static pthread_mutex_t s_libMutex = PTHREAD_MUTEX_INITIALIZER;
/* How often this thread holds the library lock. */
static _Thread_local int s_libDepth;

void osw_LibLock(void) {
    if (s_libDepth++ == 0) {
        pthread_mutex_lock(&s_libMutex);
    }
}

void osw_LibUnlock(void) {
    OSW_ASSERT(s_libDepth > 0);
    if (--s_libDepth == 0) {
        pthread_mutex_unlock(&s_libMutex);
    }
}

/* The cleanup attribute passes a pointer to the variable leaving scope, hence the ignored
   parameter. */
void osw_LibUnlockScope(int* unused) {
    (void)unused;
    osw_LibUnlock();
}

void os_sleep(uint32_t ms) {
    os_sleepStoppable(ms, NULL);
}

/* At depth 3 the mutex is unlocked once and the depth is 3 again on return. Other threads may
   change the library's state meanwhile, so values read before the call may be stale. */
int os_sleepStoppable(uint32_t ms, const int* stop) {
    int depth = s_libDepth;
    if (depth > 0) {
        s_libDepth = 0;
        pthread_mutex_unlock(&s_libMutex);
    }
    /* With scale 0.05, 200 ms becomes 10,000,000 ns. */
    int stopped = tarn_time_sleep_ns_stoppable((uint64_t)((double)ms * 1e6 * tarn_time_scale()), stop);
    if (depth > 0) {
        pthread_mutex_lock(&s_libMutex);
        s_libDepth = depth;
    }
    return stopped;
}

void os_stopSleeps(int* stop) {
    tarn_time_stop_sleeps(stop);
}

time_t osw_GetTime(void) {
    return time(NULL);
}

void osw_GetFullDate(char* buffer, size_t size) {
    time_t now = time(NULL);
    struct tm t;
    gmtime_r(&now, &t);
    snprintf(buffer, size, "%04d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
}

int osw_GetSystemTimeStamp(char* buffer, size_t size) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    struct tm t;
    gmtime_r(&tv.tv_sec, &t);
    int n =
        snprintf(buffer, size, "%02d%02d%02d%03d| ", t.tm_hour, t.tm_min, t.tm_sec, (int)(tv.tv_usec / 1000));
    if (n < 0) {
        return 0;
    }
    /* snprintf returns the length it wanted: with size 5, 11 characters are cut to 4 and 4 is
       returned. */
    return (size_t)n < size ? n : (int)(size > 0 ? size - 1 : 0);
}

os_mutex_t* osMutexCreate(int type) {
    OSW_ASSERT(type == 0 || type == 1);
    os_mutex_t* mutex = (os_mutex_t*)malloc(sizeof(os_mutex_t));
    OSW_ASSERT(mutex != NULL);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex->m, &attr);
    pthread_mutexattr_destroy(&attr);
    return mutex;
}

void osMutexLock(os_mutex_t* mutex) {
    pthread_mutex_lock(&mutex->m);
}
void osMutexUnLock(os_mutex_t* mutex) {
    pthread_mutex_unlock(&mutex->m);
}

void osMutexDestroy(os_mutex_t* mutex) {
    if (mutex != NULL) {
        pthread_mutex_destroy(&mutex->m);
        free(mutex);
    }
}
