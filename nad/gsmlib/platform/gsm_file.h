/* The library's stores through the file layer (tarn_file.h, which also reads them within a bound
 * and opens its other files without waiting on a FIFO): their one write, the keeping of a damaged
 * file, and removal of a file with the copies kept of it. */
#ifndef GSM_FILE_H
#define GSM_FILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the file at path whole (tarn_file_write_atomic, mode 0600), making its folder dir first
 * when missing: 0 stored (also when only its folder's sync failed, which is logged), -1 not stored
 * (errno set; the file is as it was). */
int gsm_FileWrite(const char* dir, const char* path, const void* data, size_t size);

/* Keeps the damaged file at path aside (tarn_file_keep_aside) and logs it with then, what the
 * owner does next: the result of tarn_file_keep_aside. */
int gsm_FileKeepAside(const char* path, const char* then);

/* Removes the file at path, the copies tarn_file_keep_aside kept of it and its temporary files
 * that no writer commits any more: 0 when none of them is left, else -1 with the errno of the
 * first that stays. */
int gsm_FileRemove(const char* path);

#ifdef __cplusplus
}
#endif

#endif
