/* Whole-file replacement that never leaves a partial file behind: a temporary file beside the
 * target is written, synced and renamed over it, then the directory is synced. */
#ifndef TARN_FILE_H
#define TARN_FILE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What tarn_file_keep_aside appends to the name of the file it keeps. */
#define TARN_FILE_ASIDE_SUFFIX ".corrupt"
/* What marks the name of a temporary file of this layer, after the name of the file it replaces:
 * "<path>" TARN_FILE_TEMP_MARK "<pid>.XXXXXX". No other name is ever taken for one. */
#define TARN_FILE_TEMP_MARK ".tarn-temp."
/* The bound of tarn_file_read: no file this unit stores is larger. */
#define TARN_FILE_READ_LIMIT ((size_t)64 << 20)
/* How many kept copies there are at most: "<path>.corrupt" (the newest), "<path>.corrupt.1", ...,
 * "<path>.corrupt.4". */
#define TARN_FILE_ASIDE_COPIES 5

/* Results of tarn_file_commit, tarn_file_write_atomic and tarn_file_keep_aside. */
#define TARN_FILE_NOT_STORED (-1) /* errno set; the file is as it was */
#define TARN_FILE_STORED 0
/* The file holds the new data, but its directory could not be synced (errno set): a power loss
 * may still bring the old file back. The next write of the file syncs it again. */
#define TARN_FILE_NOT_DURABLE 1

/* Writes data to a new file "<path>" TARN_FILE_TEMP_MARK "<pid>.XXXXXX" created with mode and
 * syncs it; its name goes to temp. Stale temporary files of path go first
 * (tarn_file_remove_stale_temps); those that other writers may still commit stay. 0 on success;
 * -1 with errno set and nothing left behind on failure. */
int tarn_file_write_temp(const char* path, const void* data, size_t size, mode_t mode, char* temp,
                         size_t tempSize);

/* Renames temp over path and syncs the directory: TARN_FILE_STORED, TARN_FILE_NOT_DURABLE when
 * only the directory sync failed, or TARN_FILE_NOT_STORED when the rename failed. temp is gone
 * in every case. An original at path of which tarn_file_keep_aside could keep no copy is kept
 * first; while that fails, nothing replaces it (TARN_FILE_NOT_STORED, errno set). */
int tarn_file_commit(const char* temp, const char* path);

/* Removes a temporary file of tarn_file_write_temp that is not to be committed. */
void tarn_file_discard(const char* temp);

/* Removes the temporary files of path that no writer will commit any more, each a whole copy of
 * the data: those of processes that have ended and those of this process that no write of it is
 * using. Only names tarn_file_write_temp makes are taken for one. Returns how many were removed. */
int tarn_file_remove_stale_temps(const char* path);

/* Both steps, with the results of tarn_file_commit: when not stored, the old file is untouched. */
int tarn_file_write_atomic(const char* path, const void* data, size_t size, mode_t mode);

/* Opens the regular file at path (open's flags and mode; O_NONBLOCK, O_NOCTTY and O_CLOEXEC are
 * added) without ever waiting on what stands there (a FIFO): a descriptor, or -1 with errno set:
 * EINVAL for something that is not a regular file (a FIFO, a folder, a device, a socket), the
 * error of open otherwise. */
int tarn_file_open_regular(const char* path, int flags, mode_t mode);

/* Reads the regular file at path whole into *data (malloc'd, for the caller to free; *size bytes),
 * without ever blocking on what stands there (a FIFO), and only when it holds at most limit
 * bytes. -1 with errno set: ENOENT for no file, EINVAL for something that is not a regular file (a
 * FIFO, a folder, a device, a socket), EFBIG for a file larger than limit (not read), the error of
 * open or read otherwise. */
int tarn_file_read_bounded(const char* path, size_t limit, char** data, size_t* size);

/* Reads the first limit bytes of the regular file at path as tarn_file_read_bounded does, also
 * when it holds more (never EFBIG): 0 when that is the whole file, 1 when more followed (*size is
 * limit), -1 with errno set. */
int tarn_file_read_head(const char* path, size_t limit, char** data, size_t* size);

/* tarn_file_read_bounded within TARN_FILE_READ_LIMIT. */
int tarn_file_read(const char* path, char** data, size_t* size);

/* Keeps a damaged file, or one whose bytes could not be read, aside as "<path>"
 * TARN_FILE_ASIDE_SUFFIX: a copy (mode 0600) of a regular file, which itself stays until it is
 * next written, or when no copy can be written (a full disk) or its bytes cannot be read (EIO,
 * EACCES, EMFILE, too many to copy) the file itself under that name too (a hard link, which needs
 * neither); nothing when a kept copy holds the same bytes already. Anything else in its place (a
 * FIFO, a folder, a dangling link) is moved there whole, so that the path is free. No kept copy is
 * replaced: the older ones move up one number each (".corrupt" to ".corrupt.1", ...), and when all
 * TARN_FILE_ASIDE_COPIES names are taken the next to oldest goes (or the next newer one, when it
 * cannot), so the oldest and the newest stay. TARN_FILE_STORED: kept; TARN_FILE_NOT_DURABLE: kept,
 * but its directory could not be synced (errno set); TARN_FILE_NOT_STORED: nothing kept (errno
 * set), and from then on no commit in this process replaces the file until a copy of it is kept:
 * each commit tries again. */
int tarn_file_keep_aside(const char* path);

/* Test seam: when set, asked before each step of this layer that changes the file system, with
 * the step and the name it makes or removes: "write" (a temporary file is complete and synced,
 * before tarn_file_write_temp returns), "rename" and "link" (the new name), "remove" (a kept copy
 * that goes); and with "read" and the path before a file is read. A result of -1 fails that step
 * with the errno the hook set; the hook may also hold the caller there, or end the process (a
 * power loss at that step). NULL removes it. */
typedef int (*tarn_file_step_hook)(const char* step, const char* path, void* arg);
void tarn_file_set_step_hook(tarn_file_step_hook hook, void* arg);

#ifdef __cplusplus
}
#endif

#endif
