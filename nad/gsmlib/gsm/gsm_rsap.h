/* Remote-SIM bridge: switches the module into and out of remote-SIM mode and copies SIM
 * Access Profile messages between the module's SAP port and the phone-side socket. */
#ifndef GSM_RSAP_H
#define GSM_RSAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SAP_DISCONNECTED = 1, SAP_CONNECTED = 2, SAP_CONNECTING = 3, SAP_DISCONNECTING = 4 };

/* Record reported on callback slot 16. */
typedef struct gsm_sap_event {
    int32_t kind; /* 0 connection state, 2 availability */
    int32_t value;
    int32_t error;
} gsm_sap_event_t;

typedef void (*gsm_sap_done_fn)(int cme);

void* gsm_InitSap(const char* atifacename, const char* sapclifacename, const char* sapsrvifacename);
void gsm_CloseSap(void);
int gsm_SapClientStart(gsm_sap_done_fn done);
int gsm_SapClientStop(gsm_sap_done_fn done);
int gsm_GetSapConState(void);
int gsm_PinStateChanged(int value);

/* A message from the phone as the module must receive it: an error response to a
 * set-transport-protocol request becomes a set-transport-protocol response with result
 * 7. Returns the length written to out (room for max(len, 12) bytes). */
int gsm_SapRewriteFromPhone(const uint8_t* msg, int len, uint8_t lastRequest, uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif
