/* Whole-file writes that never leave a partial file: temporary file in the same directory,
 * fsync, rename; mode 0600. */
#ifndef GSM_FILE_H
#define GSM_FILE_H

#include <stddef.h>

int gsm_WriteFileAtomic(const char* path, const void* data, size_t size);

#endif
