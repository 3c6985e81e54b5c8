/* Weak stand-ins for the second half of the library (multiplexer, local database,
 * phonebooks, SMS, message store, remote SIM, test shell): each answers "not up". */
#include <stddef.h>

#include "gsm_ext.h"
#include "serial_interface.h"

#define WEAK __attribute__((weak))

WEAK void* gsm_InitTest(const char* name) {
    (void)name;
    return NULL;
}
WEAK void gsm_CloseTest(void) {}
