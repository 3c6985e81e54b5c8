/* Response parser: maps the header of each response line to up to three handlers. */
#ifndef GSM_PARSER_H
#define GSM_PARSER_H

#include <stdint.h>

#include "nad/gsmlib/gsm/gsm_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The table lies inside at_prs with this fixed ceiling, so its count must not pass 60. */
#define PRS_SLOTS 60
/* The terminating NUL is not counted: prs_slot adds one byte for it, so a header of nine
   characters still fits. */
#define PRS_HEADER_MAX 9
#define PRS_HANDLERS 3

typedef int32_t (*prs_handler_t)(io_data_t* io);

/* One header together with its handlers. The count here must stay within 0 to PRS_HANDLERS, since
   the handlers array has three places; it is separate from the count in at_prs, which covers
   slots. */
typedef struct prs_slot {
    char header[PRS_HEADER_MAX + 1];
    prs_handler_t handlers[PRS_HANDLERS];
    uint8_t count;
} prs_slot_t;

/* Guarded by the library lock (os_wrapp.h). */
struct at_prs {
    prs_slot_t slots[PRS_SLOTS];
    uint16_t count;
    uint8_t open;
    prs_handler_t defaultHandler;
    uint32_t headerLength;
};

at_prs_t* gsm_ParserInit(uint32_t headerLength);
int gsm_ParserDeinit(at_prs_t* prs);
int gsm_RegisterHeader(at_prs_t* prs, const char* header, prs_handler_t handler);
int gsm_UnregisterHeader(at_prs_t* prs, const char* header, prs_handler_t handler);
int32_t gsm_CommandParse(at_prs_t* prs, io_data_t* io);
void gsm_RegisterStandardATCommands(at_prs_t* prs);
void gsm_UnregisterStandardATCommands(at_prs_t* prs);

int32_t IGNORE_respRoutine(io_data_t* io);
int32_t LINE_respRoutine(io_data_t* io);
int32_t OK_respRoutine(io_data_t* io);
int32_t ERROR_respRoutine(io_data_t* io);
int32_t gsm_ProcessCME_ERROR(io_data_t* io);
int32_t gsm_ProcessCMS_ERROR(io_data_t* io);
void gsm_CommandComplete(io_data_t* io, int result);

#ifdef __cplusplus
}
#endif

#endif
