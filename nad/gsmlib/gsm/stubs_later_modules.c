/* Weak stand-ins for the audio, call, network and packet-data modules: each answers "not up". */
#include <stddef.h>

#include "gsm_ext.h"

/* A weak definition gives way at link time to an ordinary one of the same name, so a real module
   takes over without a change here and without a duplicate symbol. */
#define WEAK __attribute__((weak))

WEAK void* gsm_InitAudio(const char* name) {
    (void)name;
    return NULL;
}
WEAK void* gsm_CloseAudio(void) {
    return NULL;
}
WEAK void* gsm_InitCalls(const char* name, int option) {
    (void)name;
    (void)option;
    return NULL;
}
WEAK int gsm_CloseCalls(void) {
    return 0;
}
WEAK void* InitNetwork(const char* name) {
    (void)name;
    return NULL;
}
WEAK void CloseNetwork(void) {}
WEAK int gsm_RefreshREGMode(void) {
    return -1;
}
/* The value 4 lies outside 1 and 5, the two states gsm_inet.c accepts as registered, so a connect
   request is refused. */
WEAK int gsm_GetNetStat(void) {
    return 4;
}
WEAK int gsm_GetNetRegistrationMode(char* out) {
    (void)out;
    return -1;
}
WEAK int gsm_GetSignalState(char* out) {
    (void)out;
    return 1;
}
WEAK int gsm_GetRSSI(int* out) {
    (void)out;
    return 1;
}
WEAK void* gsm_InitInet(const char* name) {
    (void)name;
    return NULL;
}
WEAK void gsm_CloseInet(void) {}
