/* Module rules (AT templates per module family), supervision routine, service
 * codes, routing marker and the callback table toward the host. */
#ifndef GSM_MODULE_H
#define GSM_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

#define GSM_AT_TEMPLATES 30
#define GSM_CB_SLOTS 41

enum {
    CB_CALLSTATE = 0,
    CB_GENERALSTATE = 1,
    CB_SIMSTATE = 2,
    CB_AUDIOSTATE = 4,
    CB_TEMPERATURE = 17,
    CB_SIMLOCK = 18,
    CB_FDNLOCK = 19,
    CB_BASETICK = 24,
    CB_MONITOR1 = 38,
    CB_MONITOR2 = 39,
};

typedef void (*gsm_cb_fn)(void* data);

typedef struct {
    gsm_cb_fn fn;
    int value;
} gsm_cb_slot_t;

/* Data handed to the monitor slots 38 and 39. */
typedef struct {
    void* data;
    int slot;
} gsm_cb_monitor_t;

/* Template slots; "" until a model is loaded. */
extern const char* AtCmdp[GSM_AT_TEMPLATES];
extern gsm_cb_slot_t CallBackObTab[GSM_CB_SLOTS];
extern gsm_cb_slot_t CopyCallBackObTab[GSM_CB_SLOTS];

/* The template of a slot ("" when none is loaded). */
const char* gsm_AtCmd(int slot);

int gsm_RegisterCallBack(int slot, gsm_cb_fn fn, int value);
int gsm_UnregisterCallBack(int slot);
int gsm_CallCallBack(int slot, void* data);
void gsm_ClearCallbackTable(void);
int gsm_HideCallback(int slot);
int gsm_RestoreCallback(int slot);

int gsm_SetDynModuleRules(const char* modtype);
void gsm_ExtRulesRoutine(void);
int gsm_IsLocalSimPresent(void);
int gsm_CheckFile(const char* path);
int gsm_IsRoutingEnabled(void);
int gsm_CheckExtHashCodes(const char* dialled);

#ifdef __cplusplus
}
#endif

#endif
