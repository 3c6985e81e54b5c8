/*
 * Cuts the comma-separated parameters of a modem line into fixed-size strings, and turns a string
 * made only of digits into a number.
 */
#include "nad/gsmlib/gsm/gsm_fields.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

int gsm_SplitFields(const char* text, char out[][GSM_FIELD_SIZE], int* quoted, int max) {
    int n = 0;
    if (text == NULL) {
        return 0;
    }
    while (n < max) {
        size_t len = 0;
        int inQuotes = 0;
        if (quoted != NULL) {
            quoted[n] = 0;
        }
        while (*text == ' ') {
            ++text;
        }
        /* A comma inside quotes belongs to the field: "a,b",7 gives a,b and 7. */
        while (*text != '\0' && *text != '\r' && *text != '\n' && (inQuotes || *text != ',')) {
            if (*text == '"') {
                inQuotes = !inQuotes;
                if (quoted != NULL) {
                    quoted[n] = 1;
                }
            } else if (len < GSM_FIELD_SIZE - 1) {
                out[n][len++] = *text;
            }
            ++text;
        }
        out[n][len] = '\0';
        ++n;
        if (*text != ',') {
            break;
        }
        ++text;
    }
    return n;
}

int gsm_FieldNumber(const char* text) {
    size_t len = strlen(text);
    /* Nine digits at most keep the value below the limit of a 32-bit int, so atoi cannot overflow. */
    if (len == 0 || len > 9) {
        return -1;
    }
    for (size_t i = 0; i < len; ++i) {
        if (!isdigit((unsigned char)text[i])) {
            return -1;
        }
    }
    return atoi(text);
}
