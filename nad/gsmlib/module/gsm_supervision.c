/* Supervision after each control tick: SIM presence forwarding, crash and network
 * monitors, module trace check, firmware info file; service codes and routing marker. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_file.h"
#include "util/tarn_path.h"

/* Watches the module from a routine that is called repeatedly, and acts on what it finds by
   forwarding SIM presence, resetting parts of the module or requesting a restart.
   gsm_ExtRulesRoutine divides its calls among the checks, while engine timers carry the delayed
   reactions and command callbacks the results. Counters, the filtered SIM presence, timer flags
   and last seen states live in the shared structure sv. Recovery is often staged: a timer gives
   the module time to recover, its handler then resets the SIM or the network, and internal state 9
   is the strongest step. Dialled service codes and a marker file for routing are handled
   separately. */
#define DEVEL_MODE_FILE "/tmp/DEVEL_MODE"
#define FIRMWARE_INFO_FILE "/tmp/nad_lte_firmware_info"

typedef struct {
    uint32_t calls;
    uint32_t crashCalls;
    uint32_t netCalls;
    /* Saturating count from 0 to 10 of the raw SIM detect readings; 5 or more means present. */
    int filter;
    char presence;
    /* Character last passed to ForwardLocalHWSimState. It can lag behind presence while locked is
       set. */
    char forwarded;
    int locked;
    int pinTimerArmed;
    /* SIM state at the moment the pin timer was started; a different state later cancels that
       timer. */
    int pinTimerSimState;
    int presentTimerArmed;
    int lastSimState;
    int netActive;
    int lastNetState;
    int traceCheckPending;
    int firmwareDone;
} supervision_t;

/* Presence '0' agrees with the empty filter. The two -1 values make the first other SIM or network
   state count as a change. */
static supervision_t sv = {.presence = '0', .lastNetState = -1, .traceCheckPending = 1, .lastSimState = -1};

/* Gives the forwarded character, not a flag: 0 before the first forwarding, then 48 for '0' or 49
   for '1'. */
int gsm_IsLocalSimPresent(void) {
    OSW_LIB_LOCK();
    return sv.forwarded;
}

static int develMode(void) {
    char path[512];
    return tarn_path(path, sizeof(path), DEVEL_MODE_FILE) >= 0 && access(path, F_OK) == 0;
}

/* Mode "r+" neither creates nor truncates, but needs write access as well, so an existing
   read-only file gives 0. */
int gsm_CheckFile(const char* path) {
    FILE* f = fopen(path, "r+");
    if (f == NULL) {
        GSM_WRN(GSM_LOG_LEV2, "Can not open file :%s ", path);
        return 0;
    }
    fclose(f);
    return 1;
}

/* The path is relative, so the marker is looked up under the working directory of the process. */
static void routingMarker(char* path, size_t size) {
    snprintf(path, size, "%s%s.dat", "./data/", "routingDisabled");
}

int gsm_IsRoutingEnabled(void) {
    OSW_LIB_LOCK();
    char path[64];
    routingMarker(path, sizeof(path));
    /* The marker's existence means disabled and its content is never read. If access fails for
       whatever reason, routing counts as enabled. */
    return access(path, F_OK) == 0 ? 0 : 1;
}

/* Callers in this file treat cme -1 as success; okWord is the wording handed to gsm_ResultText for
   the log. */
static void logResult(const char* tag, int cme, const char* text, const char* okWord) {
    if (text != NULL && text[0] != '\0') {
        GSM_TST(GSM_LOG_LEV1, "%s: result: %s", tag, text);
    }
    GSM_TST(GSM_LOG_LEV1, "%s: result:%d (%s)", tag, cme, gsm_ResultText(cme, okWord));
}

static void LogATCmdResult(int cme, const char* text, int length) {
    (void)length;
    logResult("SendATCmdResult", cme, text, "succes");
}

static void SendExtATCmdResult(int cme, const char* text, int length) {
    (void)length;
    logResult("SendExtATCmdResult", cme, text, "success");
    if (cme == -1) {
        gsm_SendATCmd("AT+CFUN=1,1", SendExtATCmdResult);
    }
}

/* Compares prefixes, so characters after a complete code are ignored. Returns 1 when the input was
   taken as a service code, and 0 for null, empty or unknown input. */
int gsm_CheckExtHashCodes(const char* dialled) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_CheckExtHashCodes";
    if (dialled == NULL || dialled[0] == '\0') {
        return 0;
    }
#define IS(code) (strncmp(dialled, code, strlen(code)) == 0)
    if (IS("###*305729164#*#*1**")) {
        GSM_INF(GSM_LOG_LEV1, "%s:_HASHCODE-> trace of lte module enabled", tag);
        gsm_SendATCmd("AT+TRACE=1,115200,,,,,\"NETWORK\";+CFUN=1,1", SendExtATCmdResult);
    } else if (IS("###*305729164#*#*0**")) {
        GSM_INF(GSM_LOG_LEV1, "%s:_HASHCODE-> trace of lte module disabled", tag);
        gsm_SendATCmd("AT+TRACE=0;+CFUN=1,1", SendExtATCmdResult);
    } else if (IS("###6048260482*1**")) {
        char path[64];
        GSM_INF(GSM_LOG_LEV1, "%s:_HASHCODE-> setting of routing disabled", tag);
        routingMarker(path, sizeof(path));
        /* Created only where nothing stands: what is there is never opened (a FIFO would hold us). */
        int fd = tarn_file_open_regular(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        /* An existing marker also ends here with a negative fd: nothing is logged, routing stays
           disabled and the code still counts as handled. */
        if (fd >= 0) {
            GSM_WRN(GSM_LOG_LEV1, "create file:%s", path);
            close(fd);
        }
    } else if (IS("###6048260482*0**")) {
        char path[64];
        GSM_INF(GSM_LOG_LEV1, "%s:_HASHCODE-> setting of routing enabled", tag);
        routingMarker(path, sizeof(path));
        remove(path);
    } else if (IS("###7730948605*1**")) {
        GSM_INF(GSM_LOG_LEV1, "%s:_HASHCODE-> trace of mux 2 enabled", tag);
        gsm_SendATCmd("AT+TRACE=127,,\"MUX=2\"", LogATCmdResult);
    } else if (IS("###370591846*29517036***")) {
        /* Without the development marker the code is reported as not handled, just like an unknown
           one. */
        if (!develMode()) {
            return 0;
        }
        GSM_INF(GSM_LOG_LEV1, "%s:_HASHCODE-> network reintialization CFUN=0/1 ", tag);
        /* The order matters: the radio is switched off first and on again last. */
        gsm_SendATCmd("AT+CFUN=0", NULL);
        gsm_SendATCmd("AT+EMPTY=5000", NULL);
        gsm_SendATCmd("AT+CFUN=1", NULL);
    } else {
        return 0;
    }
#undef IS
    return 1;
}

/* ---- SIM presence forwarding ---- */

static void simPresenceForwarding(void);

static void gsm_ResetSimResult(int cme, int extra) {
    (void)extra;
    GSM_INF(GSM_LOG_LEV1, "%s: %d", "gsm_ResetSimResult", cme);
    /* Other results are merely logged. The module restart also requires that a card is still
       detected and the SAP state is still 1, as both may have changed since the reset was
       requested. */
    if (cme == 2000 && sv.presence == '1' && gsm_GetSapConState() == 1) {
        GSM_ERR(GSM_LOG_LEV1, "%s: sim reset failed  -> reset of gsm module", "gsm_ResetSimResult");
        gsm_SetInternalState(9);
    }
}

/* Runs when the SIM state did not change in time after a card was inserted or removed. The SAP
   state is tested again because it may have changed while the timer ran. */
static void gsm_TimeoutForPinChange(void) {
    if (gsm_GetSapConState() == 1) {
        GSM_INF(GSM_LOG_LEV1, "%s: expired -> reset sim !", "gsm_TimeoutForPinChange");
        sv.pinTimerArmed = 0;
        gsm_ResetSim(gsm_ResetSimResult);
    }
}

/* Runs when the module kept reporting a missing SIM although the hardware detects a card. */
static void gsm_TimeoutForSimPresent(void) {
    if (gsm_GetSapConState() == 1) {
        GSM_INF(GSM_LOG_LEV1, "%s: -> reset sim !", "gsm_TimeoutForSimPresent");
        sv.presentTimerArmed = 0;
        gsm_ResetSim(gsm_ResetSimResult);
    }
}

static void setLock(int locked) {
    /* Repeated calls with the same value stay silent, so the log shows real transitions. */
    if (sv.locked != locked) {
        sv.locked = locked;
        GSM_INF(
            GSM_LOG_LEV2,
            locked ? "%s: hw sim state forwarding locked [%c]" : "%s: hw sim state forwarding unlocked [%c]",
            "gsm_SimDetectPinControl", sv.presence);
    }
}

static void gsm_ReleaseSimPresentLock(void) {
    GSM_INF(GSM_LOG_LEV1,
            "%s: timeout for sim missing notification expired -> hw sim state forwarding unlocked !",
            "gsm_ReleaseSimPresentLock");
    setLock(0);
    /* Shares the counter with gsm_ExtRulesRoutine and advances it too. At 10 the forwarding runs
       at once; at 12 the counter just becomes 13, and the regular routine forwards when it reaches
       15. */
    if (sv.calls++ % 5 == 0) {
        simPresenceForwarding();
    }
}

static void forward(char c) {
    sv.forwarded = c;
    ForwardLocalHWSimState(c);
}

/* Debounces the detect line, then decides whether the result may be forwarded and whether the
   module needs a SIM reset to notice the change. */
static void simPresenceForwarding(void) {
    static const char tag[] = "gsm_SimDetectPinControl";
    char raw = '0';
    if (GetLocalHWSimState(&raw) < 0) {
        return;
    }
    /* From 0, five '1' readings are needed to reach present; from a full 10, six '0' readings
       bring it to 4 and thus absent. A single stray reading at either end changes nothing. */
    if (raw == '1' && sv.filter < 10) {
        sv.filter++;
    } else if (raw == '0' && sv.filter > 0) {
        sv.filter--;
    }
    char presence = sv.filter >= 5 ? '1' : '0';
    int simState = gsm_GetPinState();
    int sapState = gsm_GetSapConState();
    if (presence != sv.presence) {
        if (sapState == 1) {
            /* Stopping first restarts the full 20000 wait, so quick repeated changes are measured
               from the last one. */
            eng_StopTimer(gsm_TimeoutForPinChange);
            eng_StartSingleTimer(20000, gsm_TimeoutForPinChange);
            sv.pinTimerSimState = simState;
            GSM_INF(GSM_LOG_LEV2, "%s: timer for sim change state :%d  started ", tag, simState);
            sv.pinTimerArmed = 1;
        }
        /* A card appeared while the module still reports a SIM, possibly the previous one.
           Forwarding is held until the module reports it missing or the 40000 timer expires, so
           the last forwarded value stays in force. */
        if (presence == '1' && simState != SIM_MISSING) {
            setLock(1);
            eng_StopTimer(gsm_ReleaseSimPresentLock);
            eng_StartSingleTimer(40000, gsm_ReleaseSimPresentLock);
        } else {
            /* The card is gone, or the module already knows that none was there, so nothing has to
               be held back and a pending wait for the SIM is dropped. */
            setLock(0);
            GSM_INF(GSM_LOG_LEV2, "%s: timer for release hw pin state forwarding stoped ", tag);
            eng_StopTimer(gsm_ReleaseSimPresentLock);
            if (sv.presentTimerArmed) {
                sv.presentTimerArmed = 0;
                eng_StopTimer(gsm_TimeoutForSimPresent);
                GSM_INF(GSM_LOG_LEV2, "%s: timer for sim present stoped_ ", tag);
            }
        }
        /* Updated after the lock handling, so the messages from setLock above still show the
           previous presence. */
        sv.presence = presence;
        GSM_INF(GSM_LOG_LEV2, "%s: fl sim state: %c", tag, presence);
    }
    /* Runs on each pass, even without a change, so the receiver gets the value repeatedly. */
    if (!sv.locked) {
        forward(sv.presence);
    } else if (simState == SIM_MISSING) {
        /* The module has noticed the removal, which is what the lock waited for; its timeout is no
           longer needed. */
        eng_StopTimer(gsm_ReleaseSimPresentLock);
        setLock(0);
        forward(sv.presence);
    }
    if (simState != sv.lastSimState) {
        sv.lastSimState = simState;
        /* The module lost the SIM while the hardware still detects a card. It gets 50000 to
           recover before the SIM is reset; SIM_READY or SIM_PIN_REQ cancels the wait. */
        if (simState == SIM_MISSING && sv.presence == '1' && sapState == 1 && !sv.presentTimerArmed) {
            sv.presentTimerArmed = 1;
            eng_StartSingleTimer(50000, gsm_TimeoutForSimPresent);
            GSM_INF(GSM_LOG_LEV2, "%s: timer for sim present started", tag);
        } else if ((simState == SIM_READY || simState == SIM_PIN_REQ) && sv.presentTimerArmed) {
            sv.presentTimerArmed = 0;
            eng_StopTimer(gsm_TimeoutForSimPresent);
        }
        /* A state other than the one stored at the start shows that the module reacted to the card
           change, so the reset is not needed. */
        if (sv.pinTimerArmed && simState != sv.pinTimerSimState) {
            GSM_INF(GSM_LOG_LEV2, "%s: sim  state changed :%d  timer stoped ", tag, simState);
            sv.pinTimerArmed = 0;
            eng_StopTimer(gsm_TimeoutForPinChange);
        }
    }
}

/* ---- crash and network monitors ---- */

static void crashMonitor(void) {
    static const char tag[] = "gsm_GsmCrashMonitor";
    /* Four characters plus the zeroed terminator that sscanf relies on. */
    char id[5] = {0};
    if (GetProductId(id) < 0) {
        return;
    }
    int value = 0;
    /* Parsed as decimal, so an id such as "11a0" yields 11 and is ignored, as is text that does
       not start with a number. */
    if (sscanf(id, "%4d", &value) != 1 || value != 1140) {
        return;
    }
    int state = gsm_GetInternalState();
    /* States 3 to 7 are moved to 9; in any other state the id is logged and the state left alone. */
    if (state >= 3 && state < 8) {
        GSM_WRN(GSM_LOG_LEV1, "%s: prod id %d detected -> restart", tag, value);
        gsm_SetInternalState(9);
    } else {
        GSM_WRN(GSM_LOG_LEV1, "%s: prod id %d detected but reboot of NAD is already triggered !", tag, value);
    }
}

static void stackResetResult(int cme, const char* text, int length) {
    (void)length;
    logResult("gsm_StackResetResult", cme, text, "succes");
    /* Further commands are held back after an accepted reset; a rejected one leaves processing
       running. */
    if (cme == -1) {
        eng_LockCommandProcessing(5000);
    }
}

static void gsm_TimeoutForResetGSMStack(void) {
    GSM_INF(GSM_LOG_LEV1, "%s: network still unregisterd -> reset gsm app/stack wo.sim",
            "gsm_TimeoutForResetGSMStack");
    gsm_SendATCmd("AT+CFUN=15,1", stackResetResult);
}

static void gsm_TimeoutForNetworkStateChange(void) {
    GSM_INF(GSM_LOG_LEV1, "%s: -> reset network & start timeout for reset gsm stack !",
            "gsm_TimeoutForNetworkStateChange");
    /* Second stage of the recovery: the stack reset is scheduled before the network reset is
       requested, and stopNetworkTimers can still cancel it. */
    eng_StartSingleTimer(30000, gsm_TimeoutForResetGSMStack);
    gsm_ResetNetwork();
}

/* A denied registration goes straight to the stack reset, without trying a network reset first. */
static void gsm_TimeoutForDeniedNWStateChange(void) {
    GSM_INF(GSM_LOG_LEV1, "%s: -> reset gsm app/stack wo.sim", "gsm_TimeoutForDeniedNWStateChange");
    gsm_SendATCmd("AT+CFUN=15", stackResetResult);
}

static void stopNetworkTimers(void) {
    eng_StopTimer(gsm_TimeoutForNetworkStateChange);
    eng_StopTimer(gsm_TimeoutForResetGSMStack);
    eng_StopTimer(gsm_TimeoutForDeniedNWStateChange);
}

static void networkMonitor(void) {
    static const char tag[] = "gsm_GsmNetworkMonitor";
    char mode = 1;
    char signal = 99;
    int rssi = 99;
    /* The chain stops at the first failing or unsuitable value. Monitoring needs registration mode
       0, known signal values (99 counts as unknown) and a ready SIM. */
    int active = gsm_GetNetRegistrationMode(&mode) == 0 && mode == 0 && gsm_GetSignalState(&signal) == 0 &&
                 signal != 99 && gsm_GetRSSI(&rssi) == 0 && rssi != 99 && gsm_GetPinState() == SIM_READY;
    if (!active) {
        if (sv.netActive) {
            GSM_INF(GSM_LOG_LEV1, "%s : stop NW monitoring", tag);
            stopNetworkTimers();
        }
        sv.netActive = 0;
        return;
    }
    sv.netActive = 1;
    int state = gsm_GetNetStat();
    /* Timers change on a new state only, so staying at 0 lets the 120000 run on. State 4 touches
       no timer but is remembered: the sequence 0, 4, 0 starts the wait again. */
    if (state != 4 && state != sv.lastNetState) {
        if (state == 0) {
            GSM_INF(GSM_LOG_LEV1, "%s : NW  not registered -> start Tm for reg.", tag);
            eng_StopTimer(gsm_TimeoutForNetworkStateChange);
            eng_StartSingleTimer(120000, gsm_TimeoutForNetworkStateChange);
            eng_StopTimer(gsm_TimeoutForDeniedNWStateChange);
        } else if (state == 3) {
            GSM_INF(GSM_LOG_LEV1, "%s : NW  denied -> start timer for NW state change", tag);
            eng_StopTimer(gsm_TimeoutForDeniedNWStateChange);
            eng_StartSingleTimer(40000, gsm_TimeoutForDeniedNWStateChange);
            eng_StopTimer(gsm_TimeoutForNetworkStateChange);
        } else {
            GSM_INF(GSM_LOG_LEV1, "%s: stop NW monitoring", tag);
            eng_StopTimer(gsm_TimeoutForNetworkStateChange);
            eng_StopTimer(gsm_TimeoutForDeniedNWStateChange);
        }
    }
    sv.lastNetState = state;
}

/* ---- trace check and firmware info ---- */

static void traceSwitchResult(int cme, const char* text, int length) {
    (void)length;
    (void)text;
    /* The new trace setting was accepted, so the restart is carried out through the internal
       state. */
    if (cme == -1) {
        gsm_SetInternalState(9);
        GSM_INF(GSM_LOG_LEV1, "%s: result:%d (%s)", "gsm_TraceSwitchResult", cme, "succes - > reboot");
    } else {
        logResult("gsm_TraceSwitchResult", cme, NULL, "succes");
    }
}

/* Switches tracing only where the module's setting disagrees with the development marker. A failed
   query or a null text changes nothing. */
static void gsm_CheckTraceResult(int cme, const char* text, int length) {
    static const char tag[] = "gsm_CheckTraceResult";
    (void)length;
    if (cme == -1 && text != NULL) {
        if (strstr(text, "+TRACE: 1,115200") != NULL) {
            if (develMode()) {
                GSM_INF(GSM_LOG_LEV1, "%s: ublox traces enabled", tag);
            } else {
                GSM_INF(GSM_LOG_LEV1, "%s: disable ublox traces ..", tag);
                gsm_SendATCmd("AT+TRACE=0;+CFUN=1,1", traceSwitchResult);
            }
        } else if (develMode()) {
            GSM_INF(GSM_LOG_LEV1, "%s: enable ublox traces ..", tag);
            gsm_SendATCmd("AT+TRACE=1,115200,,,,,\"NETWORK\";+CFUN=1,1", traceSwitchResult);
        } else {
            GSM_INF(GSM_LOG_LEV1, "%s: ublox traces disabled", tag);
        }
    }
    GSM_INF(GSM_LOG_LEV1, "%s: result:%d (%s)", tag, cme, gsm_ResultText(cme, "succes"));
}

static void firmwareInfo(void) {
    char firmware[64];
    if (gsm_GetModuleFirmware(firmware, sizeof(firmware)) != 0) {
        return;
    }
    /* Set before the file is written: a missing firmware text is retried on the next call, a
       failed write is not. */
    sv.firmwareDone = 1;
    char path[512];
    if (tarn_path(path, sizeof(path), FIRMWARE_INFO_FILE) < 0) {
        return;
    }
    if (access(path, F_OK) != 0) {
        GSM_WRN(GSM_LOG_LEV1, "create file:%s", path);
    }
    /* Replaced whole: a shorter text leaves nothing of the previous one behind. */
    int written = tarn_file_write_atomic(path, firmware, strlen(firmware), 0644);
    if (written == TARN_FILE_NOT_STORED) {
        GSM_WRN(GSM_LOG_LEV1, "Can not write file");
    } else if (written == TARN_FILE_NOT_DURABLE) {
        GSM_WRN(GSM_LOG_LEV1, "File written, durability unknown: %s", strerror(errno));
    }
}

/* The counters are tested before they are incremented, so the first call runs all three checks.
   Presence forwarding then follows on calls 6 and 11, unless the lock timeout shifts its counter,
   and the monitors on calls 101 and 201. */
void gsm_ExtRulesRoutine(void) {
    if (sv.calls++ % 5 == 0) {
        simPresenceForwarding();
    }
    if (sv.crashCalls++ % 100 == 0) {
        crashMonitor();
    }
    if (sv.netCalls++ % 100 == 0) {
        networkMonitor();
    }
    if (sv.traceCheckPending && gsm_IsModemPreconfigured()) {
        gsm_SendATCmd("AT+TRACE?", gsm_CheckTraceResult);
        /* Cleared whatever the answer will be, so the query is sent once. */
        sv.traceCheckPending = 0;
    }
    if (!sv.firmwareDone) {
        firmwareInfo();
    }
}
