/* Text utilities of the response handlers: a reduced scanf, UCS-2 hex texts,
 * UTF-8/UTF-16 conversion and CRC-32. */
#ifndef GSM_TEXT_H
#define GSM_TEXT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t uc_char_t;

/* Reduced scanf: %d %h %u %o %x %X %s %c with optional '*' and width. Every "%s"
 * into a fixed field must carry a width below the field's size. Returns the number
 * of values stored, -1 for an empty text. */
int gsm_sscanf(const char* text, const char* format, ...);
/* Copies at most size - 1 characters of src into out and terminates it (size 0: nothing). */
void gsm_CopyBounded(char* out, size_t size, const char* src);
void gsm_ReplaceCharacters(char* text, char from, char to);
int gsm_StrToHex(unsigned char* out, const char* text);
uint32_t gsm_Crc32(const void* data, size_t length);

size_t gsm_uc_strlen(const uc_char_t* s);
int gsm_uc_strcmp(const uc_char_t* a, const uc_char_t* b);
int gsm_uc_strncmp(const uc_char_t* a, const uc_char_t* b, size_t n);
uc_char_t* gsm_uc_strcpy(uc_char_t* dst, const uc_char_t* src);
uc_char_t* gsm_uc_strncpy(uc_char_t* dst, const uc_char_t* src, size_t n);
uc_char_t* gsm_uc_strnzcpy(uc_char_t* dst, const uc_char_t* src, size_t n);
int gsm_uc_toHexText(char* out, const uc_char_t* units);
int gsm_uc_conv_uc2ucs2(char* out, int unused, const uc_char_t* units);
int gsm_asci2ucs2(char* out, int unused, const char* text);
int gsm_uc_conv_ucs2ToUnicode(uc_char_t* dst, size_t count, const char* hex);
int gsm_ucs2toasci(char* out, size_t size, const char* hex);
void gsm_Unicode2Asci(char* out, const uc_char_t* units);
int uc_conv_utf162utf8(const uc_char_t* units, char** out);
int uc_conv_utf82utf16(const char* text, uc_char_t** out);
/* Offset after the number read, -1 when only blanks remain. */
int GetNextValue(int* value, const char* text);
/* The reader behind gsm_sscanf. */
int _formatted_read(const char** cursor, const char* format, va_list* values);

#ifdef __cplusplus
}
#endif

#endif
