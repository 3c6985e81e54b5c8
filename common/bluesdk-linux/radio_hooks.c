/* The stack kit's radio hooks: the radio is ready once the controller has completed an HCI reset.
 * Weak, so a program with its own radio (its own bring-up module) replaces all three. */
#include <stddef.h>

#include "bluesdk-linux/bluesdk_port.h"
#include "bluesdk/btkit.h"

static RadioCallback s_radioCallback;

__attribute__((weak)) uint8_t RADIO_Init(RadioCallback callback) {
    s_radioCallback = callback;
    return HCI_Reset();
}

__attribute__((weak)) uint8_t RADIO_Shutdown(void) {
    return 0;
}

__attribute__((weak)) void RADIO_EventHandler(uint8_t event, const uint8_t* parms, uint8_t length) {
    if (event != RADIO_EVENT_COMMAND_COMPLETE || parms == NULL || length < 4) {
        return;
    }
    unsigned opcode = (unsigned)parms[1] | (unsigned)parms[2] << 8;
    if (opcode == 0x0C03u && parms[3] == 0 && s_radioCallback) {
        s_radioCallback(RADIO_CALLBACK_INIT, 0);
    }
}
