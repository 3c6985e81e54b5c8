/* The one time seam: time scale, monotonic now, sleeps and pollable timers.
 *
 * Time scale: TARN_TIME_SCALE is read once, at the first use, under one rule:
 * the whole text must be a decimal number with 0 < x <= 1 (e.g. "0.01"); unset,
 * empty or anything else gives 1. Only long timers are scaled, and only where the
 * caller asks for it (tarn_time_scaled_ms); now, sleeps and timers are unscaled.
 *
 * Clock: CLOCK_MONOTONIC plus a test offset. tarn_time_advance_ms moves the
 * seam's clock forward: sleepers and timers whose time has come wake at once.
 * Code that reads the clock or sleeps elsewhere (asio timers, std::chrono) does
 * not see the offset. */
#ifndef TARN_TIME_H
#define TARN_TIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The rule above applied to text (NULL allowed). */
double tarn_time_parse_scale(const char* text);
/* The factor (0 < x <= 1; 1 in production). */
double tarn_time_scale(void);
/* ms times the factor, rounded down. */
uint64_t tarn_time_scaled_ms(uint64_t ms);

/* Monotonic now of the seam. */
uint64_t tarn_time_now_ns(void);
uint64_t tarn_time_now_ms(void);

/* Sleeps until the seam's clock has moved on by ms (signals do not cut it short). */
void tarn_time_sleep_ms(uint64_t ms);
void tarn_time_sleep_ns(uint64_t ns);
/* As tarn_time_sleep_ns, but ends early once *stop is non-zero (NULL: never), as set by
 * tarn_time_stop_sleeps. 1 when *stop ended or prevented the sleep, else 0. */
int tarn_time_sleep_ns_stoppable(uint64_t ns, const int* stop);
/* Sets *stop to 1 and wakes the sleeps it stops. */
void tarn_time_stop_sleeps(int* stop);

/* One-shot timer on the seam's clock, readable through a descriptor for poll(). */
typedef struct tarn_timer tarn_timer;
/* NULL when out of descriptors or memory. */
tarn_timer* tarn_timer_create(void);
void tarn_timer_destroy(tarn_timer* timer);
/* Becomes readable (POLLIN) once the timer has expired. */
int tarn_timer_fd(const tarn_timer* timer);
/* Expires ms after now (0: at once); replaces an earlier start and its pending expiry. */
void tarn_timer_start_ms(tarn_timer* timer, uint64_t ms);
/* Disarms the timer and drops a pending expiry. */
void tarn_timer_stop(tarn_timer* timer);
/* 1 when the timer expired since the last start (and consumes that), else 0. */
int tarn_timer_take(tarn_timer* timer);

/* Test hooks. */
/* Replaces the factor read from TARN_TIME_SCALE; scale <= 0 returns to that. */
void tarn_time_set_scale(double scale);
/* Moves the seam's clock forward by ms. */
void tarn_time_advance_ms(uint64_t ms);
/* Number of seam sleepers and started timers now waiting (lets a test advance once they wait). */
int tarn_time_waiters(void);

#ifdef __cplusplus
}
#endif

#endif
