/* Process-table lookup: running processes with processor share and resident memory. */
#ifndef SHPS_PROCESS_INFO_H
#define SHPS_PROCESS_INFO_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ShpsProcInfo {
    char name[16]; /* command name as the kernel keeps it, NUL-terminated */
    int32_t pid;
    float cpuLoad;     /* per cent of one processor since the caller's previous lookup */
    uint64_t memBytes; /* resident pages times the page size */
} ShpsProcInfo;

/* The samples of one caller's previous lookup: each caller keeps its own, so
 * lookups of other callers do not move its base. */
typedef struct ShpsBaseline ShpsBaseline;

ShpsBaseline* shps_baseline_new(void);
void shps_baseline_free(ShpsBaseline* baseline);

/* Lists processes whose command name contains one of the names (all when names is NULL).
 * baseline: the caller's previous samples, replaced by this lookup's; NULL gives 0 % for all.
 * Returns the count and a malloc'ed array in *result (free it), or -1 on failure. */
int shps_process_info(ShpsBaseline* baseline, const char* const* names, int count, ShpsProcInfo** result);

/* The same, serialised by the one process-wide lookup lock, with its duration logged. */
int shps_process_info_synchronized(ShpsBaseline* baseline, const char* const* names, int count,
                                   ShpsProcInfo** result);

#ifdef __cplusplus
}
#endif

#endif
