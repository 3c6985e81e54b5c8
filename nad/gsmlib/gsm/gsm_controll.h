/* Library start and stop, and the control state machine. */
#ifndef GSM_CONTROLL_H
#define GSM_CONTROLL_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GSM_NAME_SIZE 40

#define GSM_FEAT_BASE 0x1u
#define GSM_FEAT_AUDIO 0x2u
#define GSM_FEAT_CALLS 0x4u
#define GSM_FEAT_PHBOOK 0x8u
#define GSM_FEAT_SMS 0x10u
#define GSM_FEAT_NET 0x20u
#define GSM_FEAT_SAP 0x40u
#define GSM_FEAT_DUN 0x80u
#define GSM_FEAT_INET 0x1000u
#define GSM_FEAT_TEST 0x2000u
#define GSM_FEAT_LOCALCL 0x4000u

typedef struct gsm_params {
    char muxport[GSM_NAME_SIZE];
    char if1[GSM_NAME_SIZE];
    char if2[GSM_NAME_SIZE];
    char if3[GSM_NAME_SIZE];
    char if4[GSM_NAME_SIZE];
    char if5[GSM_NAME_SIZE];
    char reserved[GSM_NAME_SIZE];
    char sap1[GSM_NAME_SIZE];
    char sap2[GSM_NAME_SIZE];
    uint32_t features;
    int32_t callsOption;
    uint32_t logMask;
    uint32_t logOptions;
} gsm_params_t;

/* 0 not running, 1 starting or stopping, 2 running. */
extern volatile int32_t gsm_libstate;
extern pthread_t Gsm_thread_handle;

int gsm_Init(gsm_params_t* params);
int gsm_Close(int mode);
int gsm_GetLibState(void);
int gsm_GetGeneralState(int32_t* out);
uint32_t gsm_GetDestMode(void);
int gsm_SetInternalState(int state);
int gsm_GetInternalState(void);
void gsm_SetInternalClbk(void (*fn)(uint32_t started));
void InitControll(void);
void CloseControll(void);
int gsm_InitATInterfaces(void);
int gsm_CloseATInterfaces(void);
uint32_t gsm_InitModules(uint32_t mask);
uint32_t gsm_CloseModules(uint32_t started, uint32_t mask);

/* Parameters of the running library (null before gsm_Init). */
gsm_params_t* gsm_GetParams(void);
/* The module start-up (gsm_Init until state 2): gsm_Close stops it. Non-zero once stopped. */
int gsm_StartUpStopped(void);
/* A sleep of the start-up, ended early by the stop; non-zero when stopped. */
int gsm_StartUpSleep(uint32_t ms);
/* Stops the start-up: its sleeps end at once, also those of a restart's, and it does not begin again. */
void gsm_StopStartUp(void);
/* Ends the gsmlib thread's loop (state 10 without restart). */
void gsm_SetClosed(void);
/* Started module mask. */
uint32_t gsm_GetStartedModules(void);

#ifdef __cplusplus
}
#endif

#endif
