/* Library start and stop: the gsmlib thread and its 20 ms tick. */
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/platform/gsm_log.h"

volatile int32_t gsm_libstate = 0;
pthread_t Gsm_thread_handle;

static gsm_params_t* s_params;
static volatile int s_closed;
static gsm_log_t s_log;
/* Set from gsm_Init until the thread has started the module or given up. */
static int s_startingUp;
/* Set by gsm_Close during the start-up: the start-up ends at its next step. */
static int s_startUpStop;

gsm_params_t* gsm_GetParams(void) {
    return s_params;
}
/* The state and the stop flag are shared by the gsmlib thread and its callers. */
static int32_t libState(void) {
    return __atomic_load_n(&gsm_libstate, __ATOMIC_ACQUIRE);
}
static void setLibState(int32_t state) {
    __atomic_store_n(&gsm_libstate, state, __ATOMIC_RELEASE);
}

void gsm_SetClosed(void) {
    __atomic_store_n(&s_closed, 1, __ATOMIC_RELEASE);
}
int gsm_GetLibState(void) {
    return libState();
}

int gsm_StartUpStopped(void) {
    return __atomic_load_n(&s_startUpStop, __ATOMIC_ACQUIRE);
}

int gsm_StartUpSleep(uint32_t ms) {
    return os_sleepStoppable(ms, &s_startUpStop);
}

void gsm_StopStartUp(void) {
    os_stopSleeps(&s_startUpStop);
}

static void logFeatures(const gsm_params_t* p) {
    static const struct {
        uint32_t bit;
        const char* label;
    } kLog[] = {{0x20, "LEV5 "},  {0x10, "+ LEV4 "}, {0x8, "+ LEV3 "},      {0x4, "+ LEV2 "},
                {0x2, "+ LEV1 "}, {0x1, "+ ATPRS "}, {0x400, "+ AT_FILE "}, {0x800, "+ OPEN_CELLID_LOG"},
                {0x200, "+ APP "}};
    static const struct {
        uint32_t bit;
        const char* label;
    } kFeat[] = {{0x2, "+ AUDIO "},       {0x4, "+ CALLS "},
                 {0x8, "+ PHBOOK "},      {0x10, "+ SMSBOX "},
                 {0x20, "+ NET "},        {0x40, "+ SAP "},
                 {0x80, "+ DUN "},        {0x1000, "+ INTERNET MGR "},
                 {0x2000, "+ GSM_TEST "}, {0x4000, "+ LOCAL CALL LIST "}};
    char text[256] = "";
    for (size_t i = 0; i < sizeof(kLog) / sizeof(kLog[0]); ++i) {
        if (p->logMask & kLog[i].bit) {
            strncat(text, kLog[i].label, sizeof(text) - strlen(text) - 1);
        }
    }
    GSM_INF(GSM_LOG_LEV1, "%s:[ %s]", "gsm_InitLogs", text);
    text[0] = '\0';
    if (p->features & GSM_FEAT_BASE) {
        strncat(text, "BASE", sizeof(text) - 1);
    }
    for (size_t i = 0; i < sizeof(kFeat) / sizeof(kFeat[0]); ++i) {
        if (p->features & kFeat[i].bit) {
            strncat(text, kFeat[i].label, sizeof(text) - strlen(text) - 1);
        }
    }
    GSM_INF(GSM_LOG_LEV1, "FEATURES:[ %s]", text);
    if (p->features & GSM_FEAT_DUN) {
        GSM_ERR(GSM_LOG_LEV1, "FEATURE:[ DUN ] not supported");
        OSW_ASSERT(!(p->features & GSM_FEAT_DUN));
    }
}

/* The thread's end, with the library lock held: the engine and the logs go, a new start is possible. */
static void endThread(void) {
    DeinitAtEngine();
    GSM_INF(GSM_LOG_LEV1, "%s: EXIT", "gsm_Thread");
    gsm_extdeinit_logs(__aphgsm);
    __aphgsm = NULL;
    __atomic_store_n(&s_startingUp, 0, __ATOMIC_RELEASE);
    setLibState(0);
    osw_LibUnlock();
}

static void* gsm_Thread(void* arg) {
    (void)arg;
    OSW_debugThreadBegin();
    gsm_params_t* p = s_params;
    /* Held while the thread works; callers get it between the ticks and while it sleeps. */
    osw_LibLock();
    __aphgsm = gsm_extinit_logs(&s_log, p->logMask, 0, "gsm", "", p->logOptions);
    OSW_ASSERT(__aphgsm);
    GSM_INF(GSM_LOG_LEV1, "%s: logs path: %s", "gsm_InitLogs", "");
    logFeatures(p);
    if (p->if1[0] != '\0') {
        GSM_INF(GSM_LOG_LEV1, "%s: if1: %s", "gsm_CheckFeatures", p->if1);
    }
    if (p->if2[0] != '\0') {
        GSM_INF(GSM_LOG_LEV1, "%s: if2: %s", "gsm_CheckFeatures", p->if2);
    }
    GSM_INF(GSM_LOG_LEV1, "%s: START", "gsm_Thread");
    gsm_HardwareInit();
    InitAtEngine();
    int failed = gsm_InitATInterfaces() != 0;
    /* No sleep from this check on to state 2: a close sees either the stop or the running library. */
    if (gsm_StartUpStopped()) {
        GSM_INF(GSM_LOG_LEV1, "%s: start-up stopped", "gsm_Thread");
        gsm_CloseATInterfaces();
        endThread();
        return NULL;
    }
    __atomic_store_n(&s_startingUp, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&s_closed, 0, __ATOMIC_RELEASE);
    if (failed) {
        /* Without the interfaces the base does not start: the control tries again as after an error. */
        GSM_ERR(GSM_LOG_LEV1 | GSM_LOG_LEV2, "%s: Initialization failed.", "gsm_Thread");
    }
    InitControll();
    setLibState(2);
    while (!__atomic_load_n(&s_closed, __ATOMIC_ACQUIRE)) {
        eng_ServiceRoutine();
        osw_LibUnlock();
        os_sleep(GSM_TICK_MS);
        osw_LibLock();
    }
    endThread();
    return NULL;
}

int gsm_Init(gsm_params_t* params) {
    OSW_ASSERT(params);
    /* A running library keeps its parameters: its thread reads them. */
    if (!__sync_bool_compare_and_swap(&gsm_libstate, 0, 1)) {
        return 1;
    }
    s_params = params;
    __atomic_store_n(&s_startUpStop, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&s_startingUp, 1, __ATOMIC_RELEASE);
    if (pthread_create(&Gsm_thread_handle, NULL, gsm_Thread, NULL) != 0) {
        __atomic_store_n(&s_startingUp, 0, __ATOMIC_RELEASE);
        setLibState(0);
        return 1;
    }
    return 0;
}

static void closeDone(int state, int cme) {
    (void)state;
    (void)cme;
    CloseControll();
    __sync_bool_compare_and_swap(&gsm_libstate, 2, 1);
}

int gsm_Close(int mode) {
    /* The waits below sleep, which lets the gsmlib thread run. */
    OSW_LIB_LOCK();
    if (__atomic_load_n(&s_startingUp, __ATOMIC_ACQUIRE)) {
        /* The start-up's sleeps end at once; the thread closes what it opened and ends. */
        GSM_INF(GSM_LOG_LEV1, "%s: stopping the start-up", "gsm_Close");
        os_stopSleeps(&s_startUpStop);
        for (int i = 0; i < 250 && libState() != 0; ++i) {
            os_sleep(GSM_TICK_MS);
        }
        return 0;
    }
    if (libState() != 2) {
        return 0;
    }
    GSM_INF(GSM_LOG_LEV1, "%s: lib closing", "gsm_Close");
    if (mode == 1 || gsm_SetPwrMode(0, closeDone) != 0) {
        /* Without a module to switch off (a restart in progress) the close is at once. */
        CloseControll();
    } else {
        for (int i = 0; i < 15; ++i) {
            if (libState() == 1) {
                os_sleep(1000);
                break;
            }
            os_sleep(100);
        }
    }
    GSM_INF(GSM_LOG_LEV1, "%s: 1", "gsm_Close");
    /* The thread may already have ended (state 0); keep that so a new start is possible. */
    __sync_bool_compare_and_swap(&gsm_libstate, 2, 1);
    return 0;
}
