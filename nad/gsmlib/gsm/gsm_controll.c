/* The control state machine: starts the modules in two stages, follows the SIM,
 * counts AT time-outs and restarts the library on errors. */
#include "nad/gsmlib/gsm/gsm_controll.h"

#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/mux/gsm_mux.h"
#include "nad/gsmlib/platform/gsm_log.h"

/* Drives the library through numbered states, one step per call of gsm_GeneralControlRoutine,
   which InitControll registers as an engine service. A start goes from 0 (base module) over 1
   (modem being configured) and 2 (other modules) to 3, 4 and 5, which follow the SIM; a missing
   SIM leads to 12, where the modules depending on it are started again. Errors lead to 9 and a
   close to 8, and both tear everything down and wait in 10, which either returns to 0 or ends the
   service. All of this shares the one static ctl, which other threads reach through the functions
   here. */
typedef struct {
    /* The step to run next, 0 to 14. The machine itself never enters 6, 7, 11, 13 or 14; they come
       through gsm_SetInternalState. */
    volatile int internalState;
    volatile int32_t generalState;
    /* Bits of the modules now running; a start is complete when they equal requested. */
    volatile uint32_t started;
    uint32_t requested;
    /* Counts calls of the routine, not time: down from 200 in states 3 to 7, up from 0 in states
       10 and 12. A change between these groups therefore has to set it anew. */
    uint32_t ticks;
    /* Tells state 10 whether to go back to state 0 or to end the service. State 9 sets it. */
    int restart;
    /* A close request: the state machine goes to state 8 and does not restart. */
    volatile int closing;
    /* Counts passes through state 9; with any of them CloseControll leaves out its own report. */
    uint32_t errors;
    void (*internalClbk)(uint32_t started);
} control_t;

static control_t ctl;

/* The callback gets the address of a local copy, which is valid only during the call. */
static void raiseGeneral(int32_t state) {
    ctl.generalState = state;
    int32_t data = state;
    gsm_CallCallBack(CB_GENERALSTATE, &data);
}

int gsm_GetGeneralState(int32_t* out) {
    OSW_LIB_LOCK();
    *out = ctl.generalState;
    return 0;
}

uint32_t gsm_GetDestMode(void) {
    OSW_LIB_LOCK();
    return ctl.requested;
}
uint32_t gsm_GetStartedModules(void) {
    OSW_LIB_LOCK();
    return ctl.started;
}

int gsm_SetInternalState(int state) {
    OSW_LIB_LOCK();
    OSW_ASSERT(state >= 0 && state <= 14);
    ctl.internalState = state;
    return 0;
}

int gsm_GetInternalState(void) {
    OSW_LIB_LOCK();
    return ctl.internalState;
}
/* The function is called with the started modules after each complete start, including the one
   after a SIM was missing, until CloseControll clears it. */
void gsm_SetInternalClbk(void (*fn)(uint32_t started)) {
    OSW_LIB_LOCK();
    ctl.internalClbk = fn;
}

static void gsm_GeneralControlRoutine(void);

void InitControll(void) {
    ctl.started = 0;
    ctl.internalState = 0;
    ctl.closing = 0;
    /* Has to contain GSM_FEAT_BASE: without it state 0 starts nothing and goes to the error state. */
    ctl.requested = gsm_GetParams() != NULL ? gsm_GetParams()->features : 0;
    GSM_INF(GSM_LOG_LEV1, "%s Start Controll module", "InitControll");
    /* Added last, as the engine may call the routine from here on and it needs the state set up
       above. */
    eng_AddService(eng_GetEngineInstance(), gsm_GeneralControlRoutine);
}

void CloseControll(void) {
    /* Under the library lock, as the gsmlib thread reads the state; the stop ends a restart's start-up. */
    OSW_LIB_LOCK();
    /* Set before the state, so that a restart state written at the same moment is turned back to 8
       by the next stateStep. */
    ctl.closing = 1;
    ctl.internalState = 8;
    ctl.generalState = 6;
    gsm_StopStartUp();
    /* Gives the gsmlib thread time to pass state 8. The teardown may go on after this; its end is
       marked by gsm_SetClosed in state 10. */
    os_sleep(1500);
    ctl.internalClbk = NULL;
    if (ctl.errors == 0) {
        raiseGeneral(ctl.generalState);
    }
}

/* Lets a module without an interface of its own share another one: with if3 empty, the network
   module runs on if1. */
static const char* ifName(const char* name, const char* fallback) {
    return name[0] != '\0' ? name : fallback;
}

int gsm_InitATInterfaces(void) {
    gsm_params_t* p = gsm_GetParams();
    if (p->muxport[0] != '\0') {
        static const char kScript[] =
            "AT\r\nAT+IPR=115200\r\npause:10\r\nAT+CGMM\r\nAT+CMUX=0,0,,98,50,3,90\r\n";
        int ok = 0;
        /* Up to three attempts, with a pause of 3000 before the second and the third. A stop
           request during the pause ends the attempts. */
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
            if (attempt > 0) {
                GSM_INF(GSM_LOG_LEV1, "%s: workaarr. for StartUp !!", "gsm_InitATInterfaces");
                if (gsm_StartUpSleep(3000)) {
                    break;
                }
            }
            ok = mux_Init(p->muxport, kScript, 2) == 0;
        }
        /* A requested stop is no multiplexer failure, so it returns without the error message. */
        if (!ok && gsm_StartUpStopped()) {
            return 1;
        }
        if (!ok) {
            /* The module cannot be reached through the multiplexer: no interfaces. */
            GSM_ERR(GSM_LOG_LEV1 | GSM_LOG_LEV2, "%s: multiplexer start failed", "gsm_InitATInterfaces");
            return 1;
        }
        static const char* const kMux[] = {"Mux1", "Mux2", "Mux3", "Mux4", "Mux5"};
        /* Overwrites the configured names, empty ones included: with a multiplexer all five
           interfaces are created and used under these names. */
        char* names[] = {p->if1, p->if2, p->if3, p->if4, p->if5};
        for (int i = 0; i < 5; ++i) {
            snprintf(names[i], GSM_NAME_SIZE, "%s", kMux[i]);
        }
    }
    /* All or nothing: the modules run only with every interface they were given. */
    const char* names[] = {p->if1, p->if2, p->if3, p->if4, p->if5};
    for (int i = 0; i < 5; ++i) {
        if (names[i][0] == '\0') {
            continue;
        }
        if (gsm_StartUpStopped() || eng_CreateIOInterface(names[i]) == NULL) {
            GSM_ERR(GSM_LOG_LEV1 | GSM_LOG_LEV2, "%s: could not create interface for %s",
                    "gsm_InitATInterfaces", names[i]);
            /* Closes the interfaces already created and the multiplexer, so a failed start leaves
               nothing open for the next attempt. */
            gsm_CloseATInterfaces();
            return 1;
        }
    }
    return 0;
}

/* Reverse order of creation, with the multiplexer last because the interfaces run over it. */
int gsm_CloseATInterfaces(void) {
    gsm_params_t* p = gsm_GetParams();
    const char* names[] = {p->if5, p->if4, p->if3, p->if2, p->if1};
    for (int i = 0; i < 5; ++i) {
        if (names[i][0] != '\0') {
            eng_DestroyIOInterface(names[i]);
        }
    }
    if (p->muxport[0] != '\0') {
        mux_Close();
    }
    return 0;
}

/* Returns the bits that started, which the caller compares with what it asked for. The base comes
   first, and gsm_CloseModules goes through the modules in exactly the reverse order. */
uint32_t gsm_InitModules(uint32_t mask) {
    gsm_params_t* p = gsm_GetParams();
    uint32_t started = 0;
    static const char tag[] = "gsm_InitModules";
    GSM_INF(GSM_LOG_LEV1, "%s: dest 0x%x... ", tag, mask);
/* With always set, the module is still initialised but its bit is set whatever the result, so a
   failure of SAP, Internet or test does not lead to a restart. */
#define START(bit, text, expr, always)              \
    if (mask & (bit)) {                             \
        GSM_INF(GSM_LOG_LEV1, text, tag);           \
        if ((expr) != NULL || (always)) {           \
            started |= (bit);                       \
        } else {                                    \
            GSM_ERR(GSM_LOG_LEV1, "%s:Err !", tag); \
        }                                           \
    }
    START(GSM_FEAT_BASE, "%s: Init Base...", InitBase(p->if1), 0)
    START(GSM_FEAT_AUDIO, "%s: Init Audio...", gsm_InitAudio(p->if1), 0)
    START(GSM_FEAT_NET, "%s: Init Network...", InitNetwork(ifName(p->if3, p->if1)), 0)
    START(GSM_FEAT_CALLS, "%s: Init Calls...", gsm_InitCalls(p->if1, p->callsOption), 0)
    START(GSM_FEAT_LOCALCL, "%s: Init Loc.CList...", gsm_InitLocalCallList(), 0)
    if (mask & GSM_FEAT_PHBOOK) {
        GSM_INF(GSM_LOG_LEV1, "%s: Init Phonebook...", tag);
        void* pb = gsm_InitPhonebook(ifName(p->if2, p->if1));
        GSM_INF(GSM_LOG_LEV1, "%s: Init Local Phonebook...", tag);
        void* lpb = gsm_lInitPhonebook("ClIf");
        /* One of the two phonebooks is enough for the bit; gsm_CloseModules closes both in any
           case. */
        if (pb != NULL || lpb != NULL) {
            started |= GSM_FEAT_PHBOOK;
        } else {
            GSM_ERR(GSM_LOG_LEV1, "%s:Err !", tag);
        }
    }
    if (mask & GSM_FEAT_SMS) {
        GSM_INF(GSM_LOG_LEV1, "%s: Init Sms...", tag);
        if (gsm_InitSms(ifName(p->if2, p->if1)) != NULL) {
            /* Depends on SMS, so it is started only after it and closed before it. Its result does
               not affect the bit. */
            gsm_InitMAS(ifName(p->if2, p->if1));
            started |= GSM_FEAT_SMS;
        } else {
            GSM_ERR(GSM_LOG_LEV1, "%s:Err !", tag);
        }
    }
    START(GSM_FEAT_SAP, "%s: Init SAP... ", gsm_InitSap(p->if1, p->sap1, p->sap2), 1)
    START(GSM_FEAT_INET, "%s: Init Internet manager... ", gsm_InitInet(ifName(p->if4, p->if1)), 1)
    START(GSM_FEAT_TEST, "%s: Init Test... ", gsm_InitTest("stdin"), 1)
#undef START
    GSM_INF(GSM_LOG_LEV1, "%s: ret 0x%x... ", tag, started);
    return started;
}

/* Closes what mask names without checking it against started, so callers pass only bits of running
   modules. Returns the bits that remain. */
uint32_t gsm_CloseModules(uint32_t started, uint32_t mask) {
    static const char tag[] = "gsm_CloseModules";
#define CLOSE(bit, text, call)            \
    if (mask & (bit)) {                   \
        GSM_INF(GSM_LOG_LEV1, text, tag); \
        call;                             \
        started &= ~(uint32_t)(bit);      \
    }
    CLOSE(GSM_FEAT_TEST, "%s: Closing TEST... ", gsm_CloseTest())
    CLOSE(GSM_FEAT_INET, "%s: Closing Internet mgr... ", gsm_CloseInet())
    CLOSE(GSM_FEAT_SAP, "%s: Closing SAP... ", gsm_CloseSap())
    CLOSE(GSM_FEAT_SMS, "%s: Closing Sms... ", (gsm_CloseMAS(), gsm_CloseSms()))
    if (mask & GSM_FEAT_PHBOOK) {
        GSM_INF(GSM_LOG_LEV1, "%s: Closing Local Phonebook... ", tag);
        gsm_lClosePhonebook();
        GSM_INF(GSM_LOG_LEV1, "%s: Closing Phonebook... ", tag);
        gsm_ClosePhonebook();
        started &= ~GSM_FEAT_PHBOOK;
    }
    CLOSE(GSM_FEAT_LOCALCL, "%s: Closing Loc.CList...", gsm_CloseLocalCallList())
    CLOSE(GSM_FEAT_CALLS, "%s: Closing Calls... ", gsm_CloseCalls())
    CLOSE(GSM_FEAT_NET, "%s: Closing Network... ", CloseNetwork())
    CLOSE(GSM_FEAT_AUDIO, "%s: Closing Audio... ", gsm_CloseAudio())
    CLOSE(GSM_FEAT_BASE, "%s: Closing Base...", CloseBase())
#undef CLOSE
    return started;
}

static void countDown(void) {
    if (ctl.ticks == 0) {
        return;
    }
    /* Compares the value before the decrement: from 200, the 199th call sees 2 and leaves 1.
       General state 3 is raised at that call only, so a modem not identified by then goes
       unreported for this start. */
    if (ctl.ticks-- == 2 && gsm_IsModemIdentified()) {
        raiseGeneral(3);
    }
}

/* The modules close first, while their interfaces still exist; then queued commands are dropped
   and the interfaces go. Callers set ticks to 0 afterwards, as state 10 counts from there. */
static void stopAll(void) {
    ctl.started = gsm_CloseModules(ctl.started, ctl.started);
    eng_ClearOutputCmdQueues();
    gsm_CloseATInterfaces();
    ctl.internalState = 10;
}

static void closeSimDependent(void) {
    /* Base and SAP keep running without a SIM. State 12 has to use the same exception, or it would
       start them a second time. */
    uint32_t mask = ctl.started & ~(GSM_FEAT_BASE | GSM_FEAT_SAP);
    GSM_INF(GSM_LOG_LEV1, "%s: closing submodules %x !...", "gsm_GeneralControlRoutine", mask);
    ctl.started = gsm_CloseModules(ctl.started, mask);
}

static void success(void) {
    GSM_INF(GSM_LOG_LEV1, "%s: submodules succ. started (%x)", "gsm_GeneralControlRoutine", ctl.started);
    ctl.internalState = 3;
    if (ctl.internalClbk != NULL) {
        ctl.internalClbk(ctl.started);
    }
}

static void stateStep(void) {
    static const char tag[] = "gsm_GeneralControlRoutine";
    gsm_params_t* p = gsm_GetParams();
    /* The gsmlib thread may have overwritten the close request with a restart state. */
    if (ctl.closing && ctl.internalState != 8 && ctl.internalState != 10) {
        ctl.internalState = 8;
    }
    switch (ctl.internalState) {
        case 0:
            ctl.restart = 0;
            raiseGeneral(2);
            GSM_INF(GSM_LOG_LEV1, "%s: start submodules...", tag);
            ctl.started = gsm_InitModules(ctl.requested & GSM_FEAT_BASE);
            /* Nothing can run without the base, so its failure goes straight to the error state. */
            ctl.internalState = (ctl.started & GSM_FEAT_BASE) ? 1 : 9;
            break;
        case 1:
            if (gsm_IsModemPreconfigured()) {
                ctl.internalState = 2;
            }
            break;
        case 2:
            ctl.restart = 0;
            ctl.started |= gsm_InitModules(ctl.requested & ~GSM_FEAT_BASE);
            /* A single requested module that did not start is enough to tear everything down and
               start over. */
            if (ctl.started == ctl.requested) {
                success();
            } else {
                GSM_ERR(GSM_LOG_LEV1, "%s: Opening submodules error curr:0x%x dest :0x%x!", tag, ctl.started,
                        ctl.requested);
                ctl.internalState = 9;
            }
            ctl.ticks = 200;
            break;
        case 3:
            countDown();
            /* Waits for any sign of a SIM, be it ready or still asking for its PIN. Until then the
               modules stay as they are. */
            if (gsm_GetPinState() == SIM_READY || gsm_GetPinState() == SIM_PIN_REQ ||
                gsm_GetPinState() == SIM_PIN_VERIFY) {
                ctl.internalState = 4;
            }
            break;
        case 4:
            countDown();
            /* A SIM was seen in state 3, so missing now means it was removed. While it waits for
               its PIN, the state stays 4. */
            if (gsm_GetPinState() == SIM_MISSING) {
                closeSimDependent();
                ctl.ticks = 0;
                ctl.internalState = 12;
            } else if (gsm_GetPinState() == SIM_READY) {
                ctl.internalState = 5;
            }
            break;
        /* The three states differ only for readers of gsm_GetInternalState; here each just watches
           for the removal of the SIM. */
        case 5:
        case 6:
        case 7:
            countDown();
            if (gsm_GetPinState() == SIM_MISSING) {
                closeSimDependent();
                GSM_INF(GSM_LOG_LEV1, "%s: current state (%x)", tag, ctl.started);
                ctl.ticks = 0;
                ctl.internalState = 12;
            }
            break;
        case 8:
            GSM_INF(GSM_LOG_LEV1, "%s: stop submodules...", tag);
            stopAll();
            ctl.restart = 0;
            ctl.ticks = 0;
            break;
        case 9:
            /* The error is reported before the modules close. stopAll then moves on to state 10,
               and restart makes that state lead back to 0. */
            GSM_ERR(GSM_LOG_LEV1, "%s: GSM Error !", tag);
            ctl.generalState = 4;
            ctl.errors++;
            raiseGeneral(4);
            stopAll();
            ctl.restart = 1;
            gsm_AutoEnableNewSmsReporting(1);
            ctl.ticks = 0;
            break;
        case 10:
            ctl.ticks++;
            /* At count 20 the module is switched off, unless it is reached through a multiplexer,
               and general state 0 is raised. Without a restart the service removes itself here;
               otherwise the count runs on to 40, where power and interfaces return. */
            if (ctl.ticks == 20) {
                if (p->muxport[0] == '\0') {
                    gsm_SwitchPower(0);
                }
                raiseGeneral(0);
                if (!ctl.restart || ctl.closing) {
                    eng_RemoveService(eng_GetEngineInstance(), gsm_GeneralControlRoutine);
                    gsm_SetClosed();
                }
            } else if (ctl.ticks > 20 && ctl.closing) {
                /* Closed while waiting for the restart. */
                eng_RemoveService(eng_GetEngineInstance(), gsm_GeneralControlRoutine);
                gsm_SetClosed();
            } else if (ctl.ticks == 40 && ctl.restart) {
                if (p->muxport[0] == '\0') {
                    gsm_SwitchPower(1);
                }
                /* All or nothing: without them the base does not start, and state 0 restarts again. */
                gsm_InitATInterfaces();
                ctl.internalState = 0;
            }
            break;
        /* Stops like state 8 but raises general state 7 and leaves restart alone. After a normal
           start that is 0, so state 10 then ends the service. */
        case 11:
            GSM_INF(GSM_LOG_LEV1, "%s: stop submodules...", tag);
            ctl.generalState = 7;
            stopAll();
            ctl.ticks = 0;
            raiseGeneral(7);
            break;
        case 12:
            /* Waits 20 calls after the removal, then starts the modules again whether or not a SIM
               is back. Success leads to state 3, which waits for one. */
            if (++ctl.ticks == 20) {
                ctl.restart = 0;
                ctl.started |= gsm_InitModules(ctl.requested & ~(GSM_FEAT_BASE | GSM_FEAT_SAP));
                if (ctl.started == ctl.requested) {
                    success();
                } else {
                    GSM_ERR(GSM_LOG_LEV1, "%s: Opening submodules error %x !", tag, ctl.started);
                    ctl.internalState = 9;
                }
                ctl.ticks = 200;
            }
            break;
        /* Idle states: nothing happens until another state is set, a close is requested or the
           checks in gsm_GeneralControlRoutine force a reset. */
        case 13:
        case 14:
            break;
        default:
            OSW_ASSERT(ctl.internalState <= 14);
            break;
    }
}

/* The checks after the step run in every state and can override the state it has just chosen. */
static void gsm_GeneralControlRoutine(void) {
    stateStep();
    gsm_params_t* p = gsm_GetParams();
    const char* names[] = {p->if1, p->if2, p->if3, p->if4, p->if5};
    uint32_t total = 0;
    int reset = 0;
    for (int i = 0; i < 5; ++i) {
        if (names[i][0] == '\0') {
            continue;
        }
        uint32_t n = eng_GetNumberTimeoutsForIf(names[i]);
        total += n;
        if (n >= 5) {
            GSM_ERR(GSM_LOG_LEV1, "%s: limit of timeouts reached on %s -> reset ",
                    "gsm_GeneralControlRoutine", names[i]);
            reset = 1;
        }
    }
    /* Catches time-outs spread over several interfaces: 4 and 4 make 8 and reset, though neither
       reaches the limit of 5, while 4 and 3 do not. */
    if (total > 7) {
        GSM_ERR(GSM_LOG_LEV1, "%s: limit of timeouts reached on all interfaces -> reset ",
                "gsm_GeneralControlRoutine");
        reset = 1;
    }
    if (reset && !ctl.closing) {
        os_sleep(2000);
        /* Checked again because a close may be requested during the pause, and state 9 would
           replace its state 8. */
        if (!ctl.closing) {
            ctl.internalState = 9;
        }
    }
    /* Takes effect even during a close; the next stateStep then turns the 9 back into 8. */
    if (mux_ChannelLost()) {
        GSM_ERR(GSM_LOG_LEV1, "%s: a multiplexer channel was closed by the module -> reset ",
                "gsm_GeneralControlRoutine");
        ctl.internalState = 9;
    }
    gsm_ExtRulesRoutine();
}
