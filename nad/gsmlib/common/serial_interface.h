/* Port records of the AT interfaces: serial/terminal, multiplexer channel, emulated
 * client interface and the SIM access data socket, chosen by the port's name. */
#ifndef SERIAL_INTERFACE_H
#define SERIAL_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct port {
    void* handle;
    void* (*open)(const char* name, int baud);
    int (*close)(void* handle);
    int (*read)(void* handle, char* buffer, int size);
    int (*write)(void* handle, const char* data, int length);
    int (*ioctl)(void* handle, int value);
    char* sdesc;
} port;

port* gsm_CreateInterface(const char* name);
void gsm_DestroyInterface(port* p);

void* OpenPort(const char* name, int baud);
int ReadPort(void* handle, char* buffer, int size);
int WritePort(void* handle, const char* data, int length);
int ClosePort(void* handle);
int IoCtl(void* handle, int value);

void* OpenSocket(const char* name, int baud);
int ReadSocket(void* handle, char* buffer, int size);
int WriteSocket(void* handle, const char* data, int length);
int CloseSocket(void* handle);
int sIoCtl(void* handle, int value);

/* Multiplexer channel and emulated client interface (second half of the library). */
void* openMux(const char* name, int baud);
int closeMux(void* handle);
int readMux(void* handle, char* buffer, int size);
int writeMux(void* handle, const char* data, int length);
int ioctlMux(void* handle, int value);
void* open_cl(const char* name, int baud);
int close_cl(void* handle);
int read_cl(void* handle, char* buffer, int size);
int write_cl(void* handle, const char* data, int length);
int ioctl_cl(void* handle, int value);

/* Module control lines (files under /dev/tarn/modem/, prefixed by TARN_ROOT). */
int ResetModem(void);
int PowerModemOn(void);
int PowerModemOff(void);
int gsm_SetSimulState(int on);
int GetLocalHWSimState(char* out);
int ForwardLocalHWSimState(char c);
int GetProductId(char* out);
void gsm_HdwInit(void);
int gsm_SwitchPower(int on);
int gsm_HardwareInit(void);
int gsm_EmergencyReset(void);

#ifdef __cplusplus
}
#endif

#endif
