/* Base module: module sync, identity, SIM and PIN handling, power modes and the
 * generic AT command pass-through. */
#ifndef GSM_BASE_H
#define GSM_BASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SIM states (numbered as nad::SimState). */
enum {
    /* The values are written out so that inserting or reordering names cannot shift the others;
       any renumbering must be matched in nad::SimState. */
    SIM_UNKNOWN = 0,
    SIM_MISSING = 1,
    /* The number in the name is not the value: SIM_CME770 is 2, so a cme argument of 770 from a
       callback must be mapped, not compared directly. */
    SIM_CME770 = 2,
    SIM_CME772 = 3,
    SIM_PIN_REQ = 4,
    SIM_PIN_VERIFY = 5,
    SIM_PUK_REQ = 6,
    SIM_PUK_VERIFY = 7,
    SIM_CME262 = 8,
    SIM_WRONG_PIN = 9,
    SIM_WRONG_PUK = 10,
    SIM_READY = 11,
};

/* Completion of PIN, PUK and lock operations: (CME code, extra value). */
typedef void (*gsm_pin_cb_t)(int cme, int extra);
/* Completion of gsm_SendATCmd: (CME code, collected text, its length). */
typedef void (*gsm_atcmd_cb_t)(int cme, const char* text, int length);

/* CloseBase takes no argument, so the pointer returned here is not handed back to close the
   module. */
void* InitBase(const char* intrface_name);
void CloseBase(void);

int gsm_GetPinState(void);
/* The caller supplies the storage, and size must be that of the buffer itself, not of a pointer to
   it. */
int gsm_GetOwnNumber(char* buffer, size_t size);
int gsm_GetSimID(char* buffer, size_t size);
int gsm_GetModuleIMEI(char* buffer, size_t size);
int gsm_GetModuleFirmware(char* buffer, size_t size);
int gsm_GetModuleManufacture(char* buffer, size_t size);
int gsm_GetModuleModel(char* buffer, size_t size);
int gsm_GetSIMLock(int* out);
int gsm_GetFDNLock(int* out);
/* The result is a single byte, unlike the int used by the lock getters, so the two kinds of out
   variable are not interchangeable. */
int gsm_GetMaxEnterPinAttempts(uint8_t* out);
int gsm_GetMaxEnterPin2Attempts(uint8_t* out);
int gsm_GetClir(void);
int gsm_SetClir(int value);
int gsm_IsModemPreconfigured(void);
int gsm_IsModemFinalconfigured(void);
int gsm_IsModemIdentified(void);

/* The callback carries no context pointer or request identifier, so a caller sharing one handler
   between operations must track which one is pending. */
int gsm_EnterPin(const char* pin, gsm_pin_cb_t cb);
int gsm_EnterPin2(const char* pin2, gsm_pin_cb_t cb);
/* Both codes are plain strings, so swapping the PUK and the new PIN still compiles. */
int gsm_EnterPuk(const char* puk, const char* newPin, gsm_pin_cb_t cb);
int gsm_EnterPuk2(const char* puk2, const char* newPin2, gsm_pin_cb_t cb);
int gsm_ChangePin(const char* oldPin, const char* newPin, gsm_pin_cb_t cb);
int gsm_ChangePin2(const char* oldPin2, const char* newPin2, gsm_pin_cb_t cb);
int gsm_SetSIMLock(int mode, const char* pin, gsm_pin_cb_t cb);
int gsm_SetFDNLock(int mode, const char* pin2, gsm_pin_cb_t cb);
int gsm_GetPin2State(gsm_pin_cb_t cb);
int32_t gsm_RefreshPinState(void);
int gsm_SetAutoPin(void);
int gsm_SetSAPConnecting(void);
int gsm_ResetSimState(void);
int gsm_ResetSim(gsm_pin_cb_t cb);
int gsm_ResetNetwork(void);
int gsm_SimShutDown(void);
int gsm_SimWakeUp(void);
int gsm_SetPwrMode(int mode, gsm_pin_cb_t cb);
int gsm_Reset(void);
int gsm_StartFirmwareUpdate(void);
/* This needs the three-argument callback type; a gsm_pin_cb_t handler does not fit. */
int gsm_SendATCmd(const char* cmd, gsm_atcmd_cb_t cb);

#ifdef __cplusplus
}
#endif

#endif
