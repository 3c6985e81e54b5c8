/* Bring-up of the head-unit side's Broadcom controller over raw H4 before the stack opens the UART. */
#ifndef BCM_BRINGUP_H
#define BCM_BRINGUP_H

#include "bluesdk-linux/bluesdk_port.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "port,speed,flow,reset,settings"; refused (logged, old string kept) when too long or short of fields. */
void setBluetoothConfigurationData(const char* text);
const char* getBluetoothConfigurationData(void);
/* >= 1 done, 0 a reply missing or no patch file, -1 UART failure, -2 UART closed. */
int ReconfigureBtChip(UartBringUpRecord* cfg);

#ifdef __cplusplus
}
#endif

#endif
