/* Linux port of the Bluetooth stack kit: the OS, UART and radio functions the kit calls.
 * The kit's own functions that the port calls (EVM_*, HCI_Reset) are in "bluesdk/btkit.h". */
#ifndef BLUESDK_PORT_H
#define BLUESDK_PORT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* UART callback event codes. */
enum { UART_EVENT_DATA_READY = 1, UART_EVENT_WRITE_COMPLETE = 2, UART_EVENT_PORT_READY = 3 };

typedef void (*OsTimerCallback)(void);
typedef void (*UartCallback)(uint8_t event);

/* What UART_Init needs to open the port. A program whose bring-up keeps its own record fills
 * this one from it in the function it passes to UART_SetBringUp. */
typedef struct UartBringUpRecord {
    char port[100];
    uint32_t speed;       /* baud */
    uint32_t flowControl; /* 1: RTS/CTS */
    uint32_t parity;      /* host-interface kind: 1 or 6 even parity, 3 or 7 none, others refused */
} UartBringUpRecord;

/* Controller bring-up: >= 0 lets UART_Init open the port, < 0 fails it. */
typedef int (*UartBringUpFn)(UartBringUpRecord* record);

/* Each program sets its own bring-up before OS_Init. */
void UART_SetBringUp(UartBringUpFn bringUp);
/* Whether the program set one. */
bool UART_HasBringUp(void);

/* Radio hooks: supplied by the program, called by the kit while it starts and stops. */
enum { RADIO_EVENT_COMMAND_COMPLETE = 1 }; /* RADIO_EventHandler: parms are the return parameters */
enum { RADIO_CALLBACK_INIT = 1 };          /* radio callback type: the radio is ready (status 0) or failed */
typedef void (*RadioCallback)(uint8_t type, uint8_t status);
/* Stores the callback and starts the reset; the reset's status. */
uint8_t RADIO_Init(RadioCallback callback);
uint8_t RADIO_Shutdown(void);
/* A completed reset (opcode 0x0C03 in bytes 1..2, status 0 in byte 3) calls the callback with (1, 0). */
void RADIO_EventHandler(uint8_t event, const uint8_t* parms, uint8_t length);

bool OS_Init(void);
void OS_Deinit(void);
/* Whether the stack runs (between OS_Init and OS_Deinit). */
bool OS_IsRunning(void);
void OS_StartTimer(uint32_t ms, OsTimerCallback callback);
void OS_CancelTimer(void);
uint32_t OS_GetSystemTime(void);
uint32_t OS_GetSystemTimeUs(void);
uint16_t OS_Rand(void);
void OS_NotifyEvm(void);
void OS_LockStack(void);
void OS_UnlockStack(void);
void OS_LockEvm(void);
void OS_UnlockEvm(void);
void OS_StopHardware(void);
void OS_ResumeHardware(void);
bool OS_GetTempDir(char* buffer, uint16_t size);
bool OS_GetDocumentsDir(char* buffer, uint16_t size);

void OS_MemCopy(void* dst, const void* src, uint32_t n);
bool OS_MemCmp(const void* a, uint16_t lengthA, const void* b, uint16_t lengthB);
void OS_MemSet(void* dst, uint8_t value, uint32_t n);
uint8_t OS_StrCmp(const char* a, const char* b);
char* OS_StrCopy(char* dst, const char* src, uint32_t max);
char* OS_StrCat(char* dst, const char* src, uint32_t size);
char* OS_StrStr(const char* haystack, const char* needle);
void* OS_Malloc(uint32_t n);
void* OS_ReAlloc(void* p, uint32_t n);
void OS_Free(void* p);
uint16_t OS_StrLen(const char* s);

/* Stack status values: 0 success, 1 failed, 2 pending. */
uint8_t UART_Init(UartCallback callback);
uint8_t UART_Shutdown(void);
uint16_t UART_Read(uint8_t* buffer, uint16_t n);
/* What the port took of buffer; 0 when it took nothing within 500 ms (or failed). */
uint16_t UART_Write(const uint8_t* buffer, uint16_t n);
void UART_SetSpeed(uint16_t speed);
uint16_t UART_GetDefaultSpeed(void);

/* Termios speed of a rate in baud; 0 when unsupported. */
uint32_t UART_BaudToSpeed(uint32_t baud);

#ifdef __cplusplus
}
#endif

#endif
