/* Functions of modules that live elsewhere: the second half of the library
 * (multiplexer, local database, phonebooks, SMS, message store, remote SIM, test
 * shell) and the audio, call, network and packet-data modules. Until those land,
 * weak stand-ins in stubs_*.c answer "not up". */
#ifndef GSM_EXT_H
#define GSM_EXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct gsm_params;

/* Second half. */
int mux_Init(const char* phport, const char* script, int version);
int mux_Close(void);
int mux_write_data(int channel, const char* text);
void* gsm_lInitPhonebook(const char* name);
void gsm_lClosePhonebook(void);
struct io_data* gsm_lPbGetIoInterface(void);
int gsm_lSIMisReady(void);
int gsm_ReadApn(void* record);
int gsm_WriteApn(const void* record);
void* gsm_InitLocalCallList(void);
void gsm_CloseLocalCallList(void);
int gsm_GetLastDialedNumber(char* buffer, int size);
void* gsm_InitPhonebook(const char* name);
void gsm_ClosePhonebook(void);
int gsm_SIMisReady(void);
int gsm_SIMFilesIsReady(void);
void* gsm_InitSms(const char* name);
void gsm_CloseSms(void);
int gsm_AutoEnableNewSmsReporting(int on);
void* gsm_InitMAS(const char* name);
void gsm_CloseMAS(void);
int gsm_DeleteMAS(const char* simId);
int gsm_PinStateChanged(int value);
void* gsm_InitSap(const char* name, const char* p1, const char* p2);
void gsm_CloseSap(void);
int gsm_GetSapConState(void);
void* gsm_InitTest(const char* name);
void gsm_CloseTest(void);

/* Audio, calls, network and packet data. */
void* gsm_InitAudio(const char* name);
void* gsm_CloseAudio(void);
void* gsm_InitCalls(const char* name, int option);
int gsm_CloseCalls(void);
void* InitNetwork(const char* name);
void CloseNetwork(void);
int gsm_RefreshREGMode(void);
int gsm_GetNetStat(void);
int gsm_GetNetRegistrationMode(char* out);
int gsm_GetSignalState(char* out);
int gsm_GetRSSI(int* out);
void* gsm_InitInet(const char* name);
void gsm_CloseInet(void);

#ifdef __cplusplus
}
#endif

#endif
