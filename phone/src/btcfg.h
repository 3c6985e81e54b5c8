/* Bring-up of the phone side's CSR controller over BCSP before the stack opens the UART: link
 * establishment, the firmware revision, the PS keys of three files, the address and trim of the
 * board configuration, then the warm reset. */
#ifndef PHONE_BTCFG_H
#define PHONE_BTCFG_H

#include <stdbool.h>
#include <stdint.h>

#include "bluesdk-linux/bluesdk_port.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BtChipConfig {
    char port[100];
    uint32_t speed;
    bool hardwareFlowControl;
    uint8_t hostInterface; /* from PS key 0x01F9 of the uploaded files; 0 when none carried it */
    uint16_t revision;
} BtChipConfig;

/* "port,speed,flow,reset,board file"; refused (logged, old string kept) when over 255
 * characters or with fewer than four commas. */
void setBluetoothConfigurationData(const char* text);
const char* getBluetoothConfigurationData(void);

/* Up to three attempts; 0 on success, -1 when all failed. */
int csr_bringUp(BtChipConfig* cfg);
/* csr_bringUp whose failure is fatal ("0 == result"). */
int ReconfigureBtChip(BtChipConfig* cfg);
/* ReconfigureBtChip in the shape the port layer's UART start-up takes (UART_SetBringUp). */
int csr_uartBringUp(UartBringUpRecord* record);

/* One PS-key line: 1 with the key and its values, 0 for a line that carries none, -1 for a line
 * of more than `max` values (refused). */
int csr_parsePsKeyLine(const char* line, uint16_t* key, uint16_t* values, int max, int* count);
/* The stack kit's radio hooks (bluesdk_port.h) of this controller are in csr_radio.c: RADIO_Init
 * starts the kit's reset, RADIO_EventHandler readies the radio on every event but a reset completed
 * with an error status, which fails it, and RADIO_Shutdown answers pending. */

/* The rewriting of keys 0x01EA (speed), 0x01F9 (host interface) and 0x01C0 (flow control). */
void csr_rewritePsKey(BtChipConfig* cfg, uint16_t key, uint16_t* values, int count);

#ifdef __cplusplus
}
#endif

#endif
