/* Decoding of the module's extended error report (+CEER) into logged causes. */
#ifndef GSM_CEER_H
#define GSM_CEER_H

#include <stdint.h>

#include "nad/gsmlib/gsm/gsm_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Heading format of a location ("%s -> ..."), null when the location is not listed. */
const char* gsm_CeerHeading(int location);
/* Reason format of a location, null when the location lists no such reason. */
const char* gsm_CeerReason(int location, int reason);
/* Completion of "AT+CEER": logs the decoded report; always 2. */
int32_t gsm_CEERService(io_data_t* io);
/* Logs the decoded report of one answer line. */
void gsm_CeerDecodeLine(const char* line);

#ifdef __cplusplus
}
#endif

#endif
