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

#ifdef __cplusplus
}
#endif

#endif
