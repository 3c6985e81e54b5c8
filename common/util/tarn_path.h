/* Every absolute path of the system is formed here. The environment variable
 * TARN_ROOT (default empty) prefixes them all, so tests and the simulated run
 * keep their sockets, devices and files below a private directory. */
#ifndef TARN_PATH_H
#define TARN_PATH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The prefix ("" when TARN_ROOT is unset). */
const char* tarn_root(void);

/* Writes the prefixed form of path into out. Relative paths are copied unchanged.
 * Returns the length written, or -1 when out is too small (out then holds ""). */
int tarn_path(char* out, size_t size, const char* path);

#ifdef __cplusplus
}
#endif

#endif
