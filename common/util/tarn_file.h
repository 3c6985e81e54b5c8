/* Whole-file replacement that never leaves a partial file behind: a temporary file beside the
 * target is written, synced and renamed over it, then the directory is synced. */
#ifndef TARN_FILE_H
#define TARN_FILE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes data to a new file "<path>.XXXXXX" created with mode and syncs it; its name goes to
 * temp. Temporary files of path that an earlier writer left behind go first (a file has one
 * writer at a time). 0 on success; -1 with errno set and nothing left behind on failure. */
int tarn_file_write_temp(const char* path, const void* data, size_t size, mode_t mode, char* temp,
                         size_t tempSize);

/* Renames temp over path and syncs the directory. -1 with errno set (temp removed) on failure. */
int tarn_file_commit(const char* temp, const char* path);

/* Removes the temporary files "<path>.XXXXXX" that a writer killed before its rename left
 * behind, each a whole copy of the data. For a program that reads path at start, before it
 * writes. Returns how many were removed. */
int tarn_file_remove_stale_temps(const char* path);

/* Both steps: 0 when path holds exactly data, -1 with errno set and the old file untouched. */
int tarn_file_write_atomic(const char* path, const void* data, size_t size, mode_t mode);

#ifdef __cplusplus
}
#endif

#endif
