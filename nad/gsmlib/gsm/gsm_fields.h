/* Comma-separated fields of an AT line (quotes removed, CR/LF end the text). */
#ifndef GSM_FIELDS_H
#define GSM_FIELDS_H

#include <stddef.h>

#define GSM_FIELD_SIZE 128

/* Splits text into at most max fields of GSM_FIELD_SIZE bytes (longer ones are cut);
 * quoted[i] (may be null) tells whether field i was quoted. Returns the count. */
int gsm_SplitFields(const char* text, char out[][GSM_FIELD_SIZE], int* quoted, int max);
/* A decimal number of at most 9 digits, else -1. */
int gsm_FieldNumber(const char* text);

#endif
