/* The stack kit's radio hooks of the CSR controller, linked into the program itself so that they
 * replace the port layer's defaults. */
#include <stddef.h>

#include "bluesdk-linux/bluesdk_port.h"
#include "bluesdk/btkit.h"
#include "debug/OSW_debug.h"

static RadioCallback s_radioCallback;

uint8_t RADIO_Init(RadioCallback callback) {
    s_radioCallback = callback;
    OSW_debugOut(1, "%s() reset", "CSR_Init");
    return HCI_Reset();
}

uint8_t RADIO_Shutdown(void) {
    return 2; /* BT_STATUS_PENDING */
}

/* Every event readies the radio but a completed reset with an error status, which fails it. */
static void CSR_EventHandler(uint8_t event, const uint8_t* parms, uint8_t length) {
    uint8_t result = 0;
    if (event == RADIO_EVENT_COMMAND_COMPLETE && parms != NULL && length >= 4) {
        const unsigned opcode = (unsigned)parms[1] | (unsigned)parms[2] << 8;
        result = opcode == 0x0C03u && parms[3] != 0;
    }
    if (s_radioCallback) {
        s_radioCallback(RADIO_CALLBACK_INIT, result);
    }
}

void RADIO_EventHandler(uint8_t event, const uint8_t* parms, uint8_t length) {
    CSR_EventHandler(event, parms, length);
}
