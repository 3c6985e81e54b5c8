/* Log handle of the modem library: classes, prefixes, colours, time stamps, optional file. */
#ifndef GSM_LOG_H
#define GSM_LOG_H

#include <stdint.h>
#include <stdio.h>

#include "debug/OSW_debug.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Counts the closing NUL, so stamp, prefix and message share 348 characters and the rest is cut.
   Each print call that produces text holds a buffer of this size on its stack. */
#define GSM_LOG_TEXT_SIZE 349

/* Each class is one bit, to be combined in the mask. Their numeric order matters too, as the debug
   hook compares a class with level. */
#define GSM_LOG_ATPRS 0x1u
#define GSM_LOG_LEV1 0x2u
#define GSM_LOG_LEV2 0x4u
#define GSM_LOG_LEV3 0x8u
#define GSM_LOG_LEV4 0x10u
#define GSM_LOG_LEV5 0x20u
#define GSM_LOG_APP 0x200u
#define GSM_LOG_AT_FILE 0x400u
#define GSM_LOG_CELLID 0x800u

/* The text lies in a buffer on the logging call's stack; a hook that needs it later must copy it. */
typedef void (*gsm_log_hook_t)(const char* text);

typedef struct gsm_log {
    uint32_t mask;
    /* Limits the debug hook only; console output goes by mask. */
    uint32_t level;
    char name[32];
    gsm_log_hook_t debugHook;
    /* Gets errors, warnings, info, test and critic texts, whatever the mask says. */
    gsm_log_hook_t errorHook;
    /* The four prefixes are printf formats with one %s, filled with name. */
    const char* warnPrefix;
    const char* debugPrefix;
    const char* errorPrefix;
    const char* testPrefix;
    /* Takes two strings, the text and the line end. */
    const char* outFormat;
    uint32_t options;
    FILE* file;
} gsm_log_t;

/* The library's handle (null while the gsmlib thread is not running). */
extern gsm_log_t* __aphgsm;

gsm_log_t* gsm_extinit_logs(gsm_log_t* h, uint32_t mask, uint32_t level, const char* name, const char* path,
                            uint32_t options);
void gsm_extinit_log_file(gsm_log_t* h, const char* path);
void gsm_extdeinit_logs(gsm_log_t* h);
int extset_error_hook(gsm_log_t* h, gsm_log_hook_t hook);
int extset_debug_hook(gsm_log_t* h, gsm_log_hook_t hook);

void extprint_error(gsm_log_t* h, uint32_t cls, const char* fmt, ...) OSW_PRINTF(3, 4);
void extprint_warning(gsm_log_t* h, uint32_t cls, const char* fmt, ...) OSW_PRINTF(3, 4);
void extprint_info(gsm_log_t* h, uint32_t cls, const char* fmt, ...) OSW_PRINTF(3, 4);
void extprint_test(gsm_log_t* h, uint32_t cls, const char* fmt, ...) OSW_PRINTF(3, 4);
void extprint_critic(gsm_log_t* h, uint32_t cls, const char* fmt, ...) OSW_PRINTF(3, 4);
void extprint_debug(gsm_log_t* h, uint32_t cls, const char* fmt, ...) OSW_PRINTF(3, 4);
void extprint_debugc(gsm_log_t* h, uint32_t cls, const char* fmt, ...) OSW_PRINTF(3, 4);
void gsm_DebugMemDump(const void* data, uint32_t length);

/* Word logged for a completion's result: okWord for -1, "timeout" for -2, the CME text else. */
const char* gsm_ResultText(int result, const char* okWord);

/* Short forms used inside the library. */
#define GSM_DBG(cls, ...) extprint_debug(__aphgsm, (cls), __VA_ARGS__)
/* These are plain calls, so the arguments are evaluated even when the handle is null or the class
   is masked out. */
#define GSM_ERR(cls, ...) extprint_error(__aphgsm, (cls), __VA_ARGS__)
#define GSM_WRN(cls, ...) extprint_warning(__aphgsm, (cls), __VA_ARGS__)
#define GSM_INF(cls, ...) extprint_info(__aphgsm, (cls), __VA_ARGS__)
#define GSM_TST(cls, ...) extprint_test(__aphgsm, (cls), __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
