/* OS side of the stack kit's port: the "btstack" thread, its timer, locks, time and helpers. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "bluesdk-linux/bluesdk_port.h"
#include "bluesdk/btkit.h"
#include "debug/OSW_debug.h"
#include "util/tarn_path.h"
#include "util/tarn_time.h"

/* State shared by the btstack thread and its callers. The running flag and the timer callback are
   atomic because one thread changes them while another reads them. A wakeFd of -1 means no
   descriptor, as 0 would be a valid one. */
static struct {
    atomic_bool running;
    bool threadStarted;
    pthread_t thread;
    tarn_timer* timer;
    int wakeFd;
    _Atomic(OsTimerCallback) timerCallback;
    pthread_mutex_t stackLock;
    pthread_mutex_t evmLock;
    pthread_mutex_t hardwareLock;
    uint32_t seed;
} s_os = {.wakeFd = -1};

/* Recursive, so a thread that holds the lock may take it again; it must then release it as many
   times. */
static void createRecursive(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

/* The kit's locks are made once and live as long as the process: a lock taken before the first
 * OS_Init or after OS_Deinit is still a lock. */
static pthread_once_t s_locksOnce = PTHREAD_ONCE_INIT;

static void createLocks(void) {
    createRecursive(&s_os.stackLock);
    createRecursive(&s_os.evmLock);
    createRecursive(&s_os.hardwareLock);
}

static void ensureLocks(void) {
    pthread_once(&s_locksOnce, createLocks);
}

static void closeFd(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

static void destroyTimer(void) {
    tarn_timer_destroy(s_os.timer);
    s_os.timer = NULL;
}

/* Each round lets the kit work through EVM_Process, then sleeps until OS_NotifyEvm or the timer
   wakes it. The timer callback therefore runs on this thread. */
static void* stackThread(void* arg) {
    (void)arg;
    OSW_debugThreadBegin();
    while (atomic_load(&s_os.running)) {
        EVM_Process();
        struct pollfd fds[2] = {{.fd = s_os.wakeFd, .events = POLLIN},
                                {.fd = tarn_timer_fd(s_os.timer), .events = POLLIN}};
        /* The wait ends after 10 seconds at the latest, and EVM_Process then runs even without a
           wake-up. */
        int n = poll(fds, 2, 10000);
        if (n <= 0 || !atomic_load(&s_os.running)) {
            continue;
        }
        uint64_t count;
        /* Reading sets the event counter back to zero; otherwise poll would return at once every
           time. Several notifications before this point count as one. */
        if (fds[0].revents & POLLIN) {
            (void)!read(s_os.wakeFd, &count, sizeof count);
        }
        /* Take the expiry so a one-shot timer fires once. */
        if ((fds[1].revents & POLLIN) && tarn_timer_take(s_os.timer)) {
            /* Loaded once, so the pointer tested is the pointer called even if another thread
               replaces it in between. */
            OsTimerCallback callback = atomic_load(&s_os.timerCallback);
            if (callback) {
                callback();
            }
        }
    }
    return NULL;
}

/* Does nothing when already running. The timer, wake descriptor and locks are made before
   EVM_Init, so they exist by the time the kit starts. */
bool OS_Init(void) {
    if (atomic_load(&s_os.running)) {
        return true;
    }
    s_os.seed = (uint32_t)time(NULL);
    s_os.timer = tarn_timer_create();
    s_os.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s_os.timer == NULL || s_os.wakeFd < 0) {
        destroyTimer();
        closeFd(&s_os.wakeFd);
        return false;
    }
    ensureLocks();
    if (!EVM_Init()) {
        destroyTimer();
        closeFd(&s_os.wakeFd);
        return false;
    }
    /* Set before the thread starts, because its loop tests the flag first and would otherwise end
       at once. */
    atomic_store(&s_os.running, true);
    if (pthread_create(&s_os.thread, NULL, stackThread, NULL) != 0) {
        atomic_store(&s_os.running, false);
        return false;
    }
    pthread_setname_np(s_os.thread, "btstack");
    s_os.threadStarted = true;
    return true;
}

bool OS_IsRunning(void) {
    return atomic_load(&s_os.running);
}

/* The flag is cleared before the wake-up, so the thread leaves poll and sees it instead of
   sleeping on. A thread cannot join itself: when called on the btstack thread the join is skipped
   and threadStarted stays set. */
void OS_Deinit(void) {
    if (atomic_load(&s_os.running)) {
        EVM_Deinit();
        OS_CancelTimer();
        atomic_store(&s_os.running, false);
        OS_NotifyEvm();
    }
    /* The thread must have left the kit before its timer and descriptor go away. */
    if (s_os.threadStarted && !pthread_equal(pthread_self(), s_os.thread)) {
        pthread_join(s_os.thread, NULL);
        s_os.threadStarted = false;
    }
    destroyTimer();
    closeFd(&s_os.wakeFd);
    atomic_store(&s_os.timerCallback, NULL);
}

/* There is one timer, so a new start replaces the pending one. Before OS_Init the callback is
   stored but nothing is started. */
void OS_StartTimer(uint32_t ms, OsTimerCallback callback) {
    OS_CancelTimer();
    atomic_store(&s_os.timerCallback, callback);
    if (s_os.timer != NULL) {
        tarn_timer_start_ms(s_os.timer, ms);
    }
}

void OS_CancelTimer(void) {
    if (s_os.timer != NULL) {
        tarn_timer_stop(s_os.timer);
    }
}

/* Wraps after about 49.7 days, so compare times by unsigned subtraction; the microsecond clock
   below wraps after about 71.6 minutes. */
uint32_t OS_GetSystemTime(void) {
    return (uint32_t)tarn_time_now_ms();
}

uint32_t OS_GetSystemTimeUs(void) {
    return (uint32_t)(tarn_time_now_ns() / 1000u);
}

/* A linear congruential generator: from seed 0 it yields 13849, then 48742. The low 16 bits depend
   only on the previous low 16 bits, so the sequence repeats after at most 65536 values. */
uint16_t OS_Rand(void) {
    s_os.seed = s_os.seed * 25173u + 13849u;
    return (uint16_t)(s_os.seed & 0xFFFFu);
}

void OS_NotifyEvm(void) {
    if (s_os.wakeFd >= 0) {
        /* Any nonzero amount wakes the thread; the count itself is thrown away. */
        uint64_t add = 10;
        (void)!write(s_os.wakeFd, &add, sizeof add);
    }
}

void OS_LockStack(void) {
    ensureLocks();
    pthread_mutex_lock(&s_os.stackLock);
}
void OS_UnlockStack(void) {
    pthread_mutex_unlock(&s_os.stackLock);
}
void OS_LockEvm(void) {
    ensureLocks();
    pthread_mutex_lock(&s_os.evmLock);
}
void OS_UnlockEvm(void) {
    pthread_mutex_unlock(&s_os.evmLock);
}
/* Only takes a lock, which stays held until the same thread calls OS_ResumeHardware. */
void OS_StopHardware(void) {
    ensureLocks();
    pthread_mutex_lock(&s_os.hardwareLock);
}
void OS_ResumeHardware(void) {
    pthread_mutex_unlock(&s_os.hardwareLock);
}

/* Creates the directory if needed, one level only, so its parent must exist. With a null buffer it
   does just that; a path too long for the buffer is cut. */
bool OS_GetTempDir(char* buffer, uint16_t size) {
    char path[512];
    if (tarn_path(path, sizeof path, "/tmp/bluesdk/") < 0) {
        return false;
    }
    if (mkdir(path, 0777) != 0 && errno != EEXIST) {
        return false;
    }
    if (buffer && size > 0) {
        strncpy(buffer, path, size);
        buffer[size - 1] = 0;
    }
    return true;
}

bool OS_GetDocumentsDir(char* buffer, uint16_t size) {
    return OS_GetTempDir(buffer, size);
}
