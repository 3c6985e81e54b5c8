/* Reader of the controller settings file (key=value lines), shared by the Bluetooth programs. */
#ifndef BTCONF_H
#define BTCONF_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the file for reading (absolute paths under TARN_ROOT); errno to *error on failure. */
FILE* openConf(const char* path, int* error);
void closeConf(FILE* file);
/* Value of the last line holding key with text after '=' (leading blanks skipped, line end kept).
 * 0 when a value was taken; -1 when none, on a line without '=', or without a file. */
int findAttrStr(FILE* file, char* attr, size_t size, const char* tag);
int readAttrValue(FILE* file, char* attr, size_t size, const char* tag);
/* The "addr" value as six bytes, most significant first; -1 unless six numbers are present. */
int getLocalAddress(FILE* file, uint8_t* address, size_t size);
/* Low 8 bits of the decimal "trim" value; 0 without a valid one. */
uint8_t getLocalTrim(FILE* file);
/* Copies a bring-up configuration string ("port,baud,flow,reset,conf file") into config (size
 * bytes) when it fits and has at least four commas; otherwise logs why and leaves config as is. */
void setConfigString(char* config, size_t size, const char* text);

#ifdef __cplusplus
}
#endif

#endif
