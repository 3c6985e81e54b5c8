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

/* Sleeps ms milliseconds on the time seam, shortened by the time scale. */
void os_sleep(uint32_t ms);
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

#define OSW_MALLOC(size) malloc(size)
#define OSW_FREE(ptr) free(ptr)
#define OSW_MUTEX_INIT() osMutexCreate(1)

#ifdef __cplusplus
}
#endif

#endif
