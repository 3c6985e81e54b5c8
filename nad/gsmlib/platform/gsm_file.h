/* The library's own files through the file layer: bounded reads and opens that never wait on
 * what stands in a file's place (a FIFO), and removal of a file with the copies kept of it. */
#ifndef GSM_FILE_H
#define GSM_FILE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the regular file at path whole as tarn_file_read does (ENOENT, EINVAL for what is no
 * regular file, the read's error otherwise), when it holds at most max bytes: a larger one is
 * not read (-1, errno EFBIG). The size is looked at before the read: only a file that grows while
 * it is read (a writer beside us) gets past it. */
int gsm_FileRead(const char* path, size_t max, char** data, size_t* size);

/* Writes the file at path whole (tarn_file_write_atomic, mode 0600), making its folder dir first
 * when missing: 0 stored (also when only its folder's sync failed, which is logged), -1 not stored
 * (errno set; the file is as it was). */
int gsm_FileWrite(const char* dir, const char* path, const void* data, size_t size);

/* Keeps the damaged file at path aside (tarn_file_keep_aside) and logs it with then, what the
 * owner does next: the result of tarn_file_keep_aside. */
int gsm_FileKeepAside(const char* path, const char* then);

/* Opens the regular file at path (open's flags and mode) without waiting on anything else that
 * stands there: a descriptor, or -1 with errno set (EINVAL for what is no regular file). */
int gsm_FileOpen(const char* path, int flags, mode_t mode);

/* Removes the file at path, the copies tarn_file_keep_aside kept of it and its temporary files
 * that no writer commits any more: 0 when none of them is left, else -1 with the errno of the
 * first that stays. */
int gsm_FileRemove(const char* path);

#ifdef __cplusplus
}
#endif

#endif
