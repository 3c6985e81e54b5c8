/* Weak stand-ins for the second half of the library (multiplexer, local database,
 * phonebooks, SMS, message store, remote SIM, test shell): each answers "not up". */
#include <stddef.h>

#include "gsm_ext.h"
#include "serial_interface.h"

#define WEAK __attribute__((weak))

WEAK int mux_Init(struct gsm_params* params, const char* script, int mode) {
    (void)params;
    (void)script;
    (void)mode;
    return -1;
}
WEAK int mux_Close(void) {
    return 0;
}
WEAK int mux_write_data(int channel, const char* text) {
    (void)channel;
    (void)text;
    return -1;
}
WEAK void* openMux(const char* name, int baud) {
    (void)name;
    (void)baud;
    return NULL;
}
WEAK int closeMux(void* h) {
    (void)h;
    return 0;
}
WEAK int readMux(void* h, char* b, int s) {
    (void)h;
    (void)b;
    (void)s;
    return 0;
}
WEAK int writeMux(void* h, const char* d, int l) {
    (void)h;
    (void)d;
    (void)l;
    return 0;
}
WEAK int ioctlMux(void* h, int v) {
    (void)h;
    (void)v;
    return 0;
}
WEAK void* open_cl(const char* name, int baud) {
    (void)name;
    (void)baud;
    return NULL;
}
WEAK int close_cl(void* h) {
    (void)h;
    return 0;
}
WEAK int read_cl(void* h, char* b, int s) {
    (void)h;
    (void)b;
    (void)s;
    return 0;
}
WEAK int write_cl(void* h, const char* d, int l) {
    (void)h;
    (void)d;
    (void)l;
    return 0;
}
WEAK int ioctl_cl(void* h, int v) {
    (void)h;
    (void)v;
    return 0;
}
WEAK void* gsm_lInitPhonebook(const char* name) {
    (void)name;
    return NULL;
}
WEAK void gsm_lClosePhonebook(void) {}
WEAK void* gsm_lPbGetIoInterface(void) {
    return NULL;
}
WEAK int gsm_lSIMisReady(void) {
    return 0;
}
WEAK int gsm_ReadApn(void* record) {
    (void)record;
    return -1;
}
WEAK int gsm_WriteApn(const void* record) {
    (void)record;
    return -1;
}
WEAK void* gsm_InitLocalCallList(void) {
    return NULL;
}
WEAK void gsm_CloseLocalCallList(void) {}
WEAK int gsm_GetLastDialedNumber(char* buffer, int size) {
    (void)buffer;
    (void)size;
    return -1;
}
WEAK void* gsm_InitPhonebook(const char* name) {
    (void)name;
    return NULL;
}
WEAK void gsm_ClosePhonebook(void) {}
WEAK int gsm_SIMisReady(void) {
    return 0;
}
WEAK int gsm_SIMFilesIsReady(void) {
    return 0;
}
WEAK void* gsm_InitSms(const char* name) {
    (void)name;
    return NULL;
}
WEAK void gsm_CloseSms(void) {}
WEAK int gsm_AutoEnableNewSmsReporting(int on) {
    (void)on;
    return 0;
}
WEAK void* gsm_InitMAS(const char* name) {
    (void)name;
    return NULL;
}
WEAK void gsm_CloseMAS(void) {}
WEAK void* gsm_InitSap(const char* name, const char* p1, const char* p2) {
    (void)name;
    (void)p1;
    (void)p2;
    return NULL;
}
WEAK void gsm_CloseSap(void) {}
WEAK int gsm_GetSapConState(void) {
    return 0;
}
WEAK void* gsm_InitTest(const char* name) {
    (void)name;
    return NULL;
}
WEAK void gsm_CloseTest(void) {}
