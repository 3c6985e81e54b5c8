/* Checks of outside text before it goes into an AT command line, and masking of
 * passwords in AT command text sent to the log. */
#ifndef GSM_CHECK_H
#define GSM_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Digits only, length within [minLen, maxLen]. */
int gsm_IsValidPin(const char* text, size_t minLen, size_t maxLen);
/* Dial-string characters (0-9 * # + A-D a-d p P w W , ! @ T t and a leading '>' is not allowed). */
int gsm_IsValidDialString(const char* text, size_t maxLen);
/* One or more DTMF characters: 0-9 * # A-D. */
int gsm_IsValidDtmf(const char* text, size_t maxLen);
/* Labels of letters, digits and '-' separated by dots; may be empty. */
int gsm_IsValidApn(const char* text, size_t maxLen);

/* Copies cmd into out with PIN, PUK and lock passwords replaced by '*'. */
void gsm_MaskForLog(const char* cmd, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
