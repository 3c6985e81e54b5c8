/*
 * Provides a monotonic clock that tests can push forward, with sleeps and timers that follow it.
 * Seam time is the real clock plus an offset; deadlines are kept in seam time and turned into real
 * instants just before a wait or when a timer is set. One mutex covers the timer list, the sleeper
 * count and the moves of the offset, so an advance can re-arm started timers and wake sleepers in
 * one step. The scale factor stands apart and affects just tarn_time_scaled_ms().
 */
#define _GNU_SOURCE
#include "util/tarn_time.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define NS_PER_MS 1000000ull
#define NS_PER_S 1000000000ull

struct tarn_timer {
    int fd;
    /* Set from start until stop or a successful take, so a timer that has expired but was not
       taken still counts as armed. */
    int armed;
    uint64_t deadline; /* on the seam's clock */
    struct tarn_timer* next;
};

static struct {
    pthread_once_t once;
    pthread_mutex_t mutex;
    /* Broadcast when the offset moves or a stop flag is set; sleepers then look at both again. */
    pthread_cond_t moved;
    double envScale;
    /* 0 means no override: tarn_time_scale() then uses envScale. */
    _Atomic(double) testScale;
    _Atomic(uint64_t) offset;
    int sleepers;
    struct tarn_timer* timers;
} s_time = {.once = PTHREAD_ONCE_INIT, .mutex = PTHREAD_MUTEX_INITIALIZER};

double tarn_time_parse_scale(const char* text) {
    if (text == NULL || *text == '\0') {
        return 1.0;
    }
    char* end = NULL;
    double value = strtod(text, &end);
    /* The negated comparison also turns away NaN. Text left over after the number, as in "0.5x",
       gives 1 as well. */
    if (*end != '\0' || !(value > 0.0) || value > 1.0) {
        return 1.0;
    }
    return value;
}

static void initOnce(void) {
    s_time.envScale = tarn_time_parse_scale(getenv("TARN_TIME_SCALE"));
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    /* The sleeps compute their wake-up instants from CLOCK_MONOTONIC; a condition variable waits
       on the realtime clock by default, which would not match them. */
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&s_time.moved, &attr);
    pthread_condattr_destroy(&attr);
}

static void init(void) {
    pthread_once(&s_time.once, initOnce);
}

static uint64_t realNow(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * NS_PER_S + (uint64_t)ts.tv_nsec;
}

static struct timespec toTimespec(uint64_t ns) {
    struct timespec ts = {(time_t)(ns / NS_PER_S), (long)(ns % NS_PER_S)};
    return ts;
}

double tarn_time_scale(void) {
    init();
    double test = atomic_load(&s_time.testScale);
    return test > 0.0 ? test : s_time.envScale;
}

uint64_t tarn_time_scaled_ms(uint64_t ms) {
    /* 1501 ms at a factor of 0.5 gives 750.5, cut to 750. */
    return (uint64_t)((double)ms * tarn_time_scale());
}

uint64_t tarn_time_now_ns(void) {
    return realNow() + atomic_load(&s_time.offset);
}

uint64_t tarn_time_now_ms(void) {
    return tarn_time_now_ns() / NS_PER_MS;
}

void tarn_time_sleep_ms(uint64_t ms) {
    tarn_time_sleep_ns(ms > UINT64_MAX / NS_PER_MS ? UINT64_MAX : ms * NS_PER_MS);
}

void tarn_time_sleep_ns(uint64_t ns) {
    tarn_time_sleep_ns_stoppable(ns, NULL);
}

static int stopped(const int* stop) {
    return stop != NULL && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0;
}

int tarn_time_sleep_ns_stoppable(uint64_t ns, const int* stop) {
    init();
    pthread_mutex_lock(&s_time.mutex);
    uint64_t now = tarn_time_now_ns();
    /* Saturates instead of wrapping: a wrapped deadline would lie in the past and end the sleep at
       once. */
    uint64_t deadline = ns > UINT64_MAX - now ? UINT64_MAX : now + ns;
    ++s_time.sleepers;
    /* A wait may end early through a broadcast or a spurious wake-up, so the time left is worked
       out afresh each round. With 10 s asked and an advance of 4 s after 1 s, the next wait is for
       5 s. */
    while (!stopped(stop) && (now = tarn_time_now_ns()) < deadline) {
        uint64_t left = deadline - now;
        uint64_t real = realNow();
        struct timespec until = toTimespec(left > UINT64_MAX - real ? UINT64_MAX / 2 : real + left);
        pthread_cond_timedwait(&s_time.moved, &s_time.mutex, &until);
    }
    --s_time.sleepers;
    int result = stopped(stop);
    pthread_mutex_unlock(&s_time.mutex);
    return result;
}

void tarn_time_stop_sleeps(int* stop) {
    init();
    /* Under the mutex: a sleeper checks the flag before each wait, so none misses the wake-up. */
    pthread_mutex_lock(&s_time.mutex);
    __atomic_store_n(stop, 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&s_time.moved);
    pthread_mutex_unlock(&s_time.mutex);
}

/* Called with the mutex held: sets the descriptor to the deadline under the current offset. */
static void arm(struct tarn_timer* timer) {
    struct itimerspec when = {0};
    /* The descriptor runs on the real clock, so the offset is taken off again: a deadline at 5 s
       with an offset of 3 s is set to 2 s. The floor is 1 ns because an all-zero value would
       disarm the timer. */
    uint64_t offset = atomic_load(&s_time.offset);
    /* A deadline already passed: an absolute instant in the past expires at once. */
    when.it_value = toTimespec(timer->deadline > offset + 1 ? timer->deadline - offset : 1);
    timerfd_settime(timer->fd, TFD_TIMER_ABSTIME, &when, NULL);
}

static void drain(struct tarn_timer* timer) {
    /* The descriptor is non-blocking, so the read returns at once when no expiry is pending. */
    uint64_t count;
    (void)!read(timer->fd, &count, sizeof count);
}

tarn_timer* tarn_timer_create(void) {
    init();
    struct tarn_timer* timer = calloc(1, sizeof *timer);
    if (timer == NULL) {
        return NULL;
    }
    timer->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer->fd < 0) {
        free(timer);
        return NULL;
    }
    pthread_mutex_lock(&s_time.mutex);
    timer->next = s_time.timers;
    s_time.timers = timer;
    pthread_mutex_unlock(&s_time.mutex);
    return timer;
}

void tarn_timer_destroy(tarn_timer* timer) {
    if (timer == NULL) {
        return;
    }
    /* Unlinked before the close, so that tarn_time_advance_ms() cannot reach a closed descriptor
       or freed memory through the list. */
    pthread_mutex_lock(&s_time.mutex);
    for (struct tarn_timer** link = &s_time.timers; *link != NULL; link = &(*link)->next) {
        if (*link == timer) {
            *link = timer->next;
            break;
        }
    }
    pthread_mutex_unlock(&s_time.mutex);
    close(timer->fd);
    free(timer);
}

int tarn_timer_fd(const tarn_timer* timer) {
    return timer->fd;
}

void tarn_timer_start_ms(tarn_timer* timer, uint64_t ms) {
    pthread_mutex_lock(&s_time.mutex);
    uint64_t now = tarn_time_now_ns();
    uint64_t ns = ms > UINT64_MAX / NS_PER_MS ? UINT64_MAX : ms * NS_PER_MS;
    timer->deadline = ns > UINT64_MAX - now ? UINT64_MAX : now + ns;
    timer->armed = 1;
    /* Drained before arming: afterwards it could swallow the expiry of a 0 ms start. */
    drain(timer);
    arm(timer);
    pthread_mutex_unlock(&s_time.mutex);
}

void tarn_timer_stop(tarn_timer* timer) {
    pthread_mutex_lock(&s_time.mutex);
    struct itimerspec off = {0};
    /* Disarmed first, then drained; the other way round, an expiry between the two steps would
       stay pending. */
    timerfd_settime(timer->fd, 0, &off, NULL);
    drain(timer);
    timer->armed = 0;
    pthread_mutex_unlock(&s_time.mutex);
}

int tarn_timer_take(tarn_timer* timer) {
    pthread_mutex_lock(&s_time.mutex);
    uint64_t count = 0;
    int expired = read(timer->fd, &count, sizeof count) == (ssize_t)sizeof count && count > 0;
    if (expired) {
        /* Keeps a later advance from arming the passed deadline again, which would report a second
           expiry. */
        timer->armed = 0;
    }
    pthread_mutex_unlock(&s_time.mutex);
    return expired;
}

void tarn_time_set_scale(double scale) {
    init();
    /* Values outside the range, such as 2.0, store 0 and so bring back the factor from the
       environment. */
    atomic_store(&s_time.testScale, scale > 0.0 && scale <= 1.0 ? scale : 0.0);
}

void tarn_time_advance_ms(uint64_t ms) {
    init();
    pthread_mutex_lock(&s_time.mutex);
    atomic_fetch_add(&s_time.offset, ms * NS_PER_MS);
    for (struct tarn_timer* timer = s_time.timers; timer != NULL; timer = timer->next) {
        /* A timer that has expired but was not taken is set to a past instant again and so becomes
           readable once more. */
        if (timer->armed) {
            arm(timer);
        }
    }
    pthread_cond_broadcast(&s_time.moved);
    pthread_mutex_unlock(&s_time.mutex);
}

int tarn_time_waiters(void) {
    init();
    pthread_mutex_lock(&s_time.mutex);
    int count = s_time.sleepers;
    for (struct tarn_timer* timer = s_time.timers; timer != NULL; timer = timer->next) {
        struct itimerspec left;
        /* An expired one-shot timer has no time left, so it is not counted although it is still
           marked as armed. */
        if (timer->armed && timerfd_gettime(timer->fd, &left) == 0 &&
            (left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0)) {
            ++count;
        }
    }
    pthread_mutex_unlock(&s_time.mutex);
    return count;
}
