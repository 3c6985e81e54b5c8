/* The one boundary through which the system acts on the host beyond files under
 * the path prefix: reboot, halt, the clock, host network interfaces, killing
 * processes by name. On this PC build every request is recorded (a log line and
 * a line in <TARN_ROOT>/tmp/tarn_platform.log) and nothing is done to the host. */
#ifndef TARN_PLATFORM_H
#define TARN_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

/* action: short word such as "reboot", "halt", "set-clock", "kill";
 * detail: free text (may be NULL). Returns 0 when recorded. */
int tarn_platform_request(const char* action, const char* detail);

/* Flushes what was written to fd (an open file or directory, named path) to the storage
 * device, as fsync does. 0, or -1 with errno set. */
int tarn_platform_sync(int fd, const char* path);

/* Test seam: when set, asked with the path before each tarn_platform_sync. A result of -1
 * fails that sync with the errno the hook set, 1 counts it as done, both without syncing; 0
 * syncs. NULL removes it. */
typedef int (*tarn_platform_sync_hook)(const char* path, void* arg);
void tarn_platform_set_sync_hook(tarn_platform_sync_hook hook, void* arg);

#ifdef __cplusplus
}
#endif

#endif
