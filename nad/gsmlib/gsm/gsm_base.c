/*
 * Brings the modem from first contact to a configured SIM and keeps the SIM, PIN, lock and power
 * state behind the getters. gsm_BaseRoutine, run as a service of the engine, steps through a state
 * machine and queues AT commands; their service functions fill the static base record and set the
 * flags that let the machine go on. CPINResponse is where the SIM state is worked out from the
 * module's answers. PIN operations use static buffers and records, one per kind, which the next
 * call of that kind reuses. InitBase has to run first, and CloseBase answers the power changes
 * still owed.
 */
#include "nad/gsmlib/gsm/gsm_base.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_check.h"
#include "nad/gsmlib/gsm/gsm_cmd_int.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_parser.h"
#include "nad/gsmlib/gsm/gsm_text.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_time.h"

#define TXT_SIZE 64
#define SIMID_MAX 21
#define PIN_MAX 8
#define ATCMD_SIZE 200
/* Power changes under way at once, and how long one may wait for its command. */
#define PWR_CHANGES 8
#define PWR_GUARD_MS 150000u

/* A power change whose completion is owed: by its own command's end or by its own guard. */
typedef struct {
    uint32_t id; /* its command; 0: the entry is free */
    gsm_pin_cb_t cb;
    uint64_t deadline; /* on the time seam's clock, ms */
} pwr_change_t;

/* The one record behind all functions here, zeroed by InitBase. The readers fill the text fields
   under mutex and copyText copies them out under it; flags and counters are read without it. */
typedef struct {
    volatile int open;
    io_data_t* io;
    /* Port for gsm_SetPwrMode and for the CFUN 1, 4 and 19 commands: the one found for "Mux5", or
       io if there is none. */
    io_data_t* ioPwr;
    char manufacturer[TXT_SIZE];
    char model[TXT_SIZE];
    char firmware[TXT_SIZE];
    char imei[TXT_SIZE];
    /* Set by CGSNService once an IMEI is stored. State 2 of gsm_BaseRoutine waits for it, and the
       identity getters answer 1 until then. */
    volatile int identified;
    char simId[SIMID_MAX + 1];
    int simIdRead;
    char ownNumber[TXT_SIZE];
    /* 100 means not read since the card data was last reset. The other attempts counter and both
       locks use the same mark. */
    int pinAtt;
    int pin2Att;
    int pinAttRead;
    int simLock;
    int fdnLock;
    volatile int32_t simState;
    int pin2State;
    int clir;
    /* Uses the numbers of the gsm_SetPwrMode modes: 2 after CFUN=1, 1 after CFUN=4, 0 after
       CPWROFF. */
    uint8_t powerState;
    volatile int preconfigured;
    volatile int finalconfigured;
    char storedPin[PIN_MAX + 2];
    int autoPin;
    /* 0: nothing going on; 1: gsm_SetSAPConnecting was called with the SIM ready; 2: CME error 14
       came after that. A ready answer in step 2 makes the SIM data be read again. */
    int sapTransition;
    /* One-shot request to report the card as missing at the next ready answer, so that its data is
       loaded anew. */
    int reload;
    /* Counts UNKNOWN answers and CME errors 15 and 100 together; the fifth sends CFUN=15 and
       starts the count again. */
    int cpinErrors;
    /* Step of gsm_BaseRoutine: 1 sends the sync, 2 waits for the identity, 3 configures, 4 waits
       for the attempts query, 5 waits for a ready SIM, 6 reads the SIM's data, 7 and 8 keep
       polling. */
    int state;
    uint32_t runs;
    int syncAttempts;
    int cnumRetries;
    os_mutex_t* mutex;
    pwr_change_t pwr[PWR_CHANGES];
    gsm_pin_cb_t resetCb;
    uint32_t shutdownId;
} base_t;

static base_t base;

/* Buffers of PIN-carrying commands, one per operation. */
static char s_cmdPin[40], s_cmdPin2[48], s_cmdPuk[48], s_cmdPuk2[64], s_cmdChPin[48], s_cmdChPin2[48],
    s_cmdSimLock[48], s_cmdFdnLock[48];

static const char kAT[] = "AT\r\n";
static const char kATE0[] = "ATE0\r\n";
static const char kCMEE1[] = "AT+CMEE=1\r\n";
static const char kCMEEQ[] = "AT+CMEE?\r\n";
static const char kCPINQ[] = "AT+CPIN?\r\n";
static const char kCGMM[] = "AT+CGMM\r\n";
static const char kCGMI[] = "AT+CGMI\r\n";
static const char kATI6[] = "ATI6\r\n";
static const char kCGSN[] = "AT+CGSN\r\n";
static const char kUDCONF[] = "AT+UDCONF=50,1\r\n";
static const char kEMPTY[] = "AT+EMPTY\r\n";
static const char kCLCKSC[] = "AT+CLCK=\"SC\",2\r\n";
static const char kCLCKFD[] = "AT+CLCK=\"FD\",2\r\n";
static const char kCNUM[] = "AT+CNUM\r\n";
static const char kCFUN15[] = "AT+CFUN=15\r\n";
static const char kCFUN19[] = "AT+CFUN=19\r\n";
static const char kCFUN1[] = "AT+CFUN=1\r\n";
static const char kCFUN4[] = "AT+CFUN=4\r\n";
static const char kCPWROFF[] = "AT+CPWROFF\r\n";

/* Reports even when the state is the same as before; setSimState is the variant that stays silent
   then. The callback gets a copy, so it cannot change base.simState through the pointer. */
static void raiseSimState(void) {
    int32_t state = base.simState;
    gsm_CallCallBack(CB_SIMSTATE, &state);
}

static void setSimState(int32_t state) {
    if (base.simState != state) {
        base.simState = state;
        raiseSimState();
    }
}

/* Forgets what belongs to one card without raising a callback; a caller that wants listeners to
   know does that itself. With simIdRead and pinAttRead at 0, the next ready, PIN or PUK answer
   leads to a new read-out before a state is announced. */
static void simDataReset(void) {
    base.simState = SIM_UNKNOWN;
    base.pin2State = 0;
    base.simIdRead = 0;
    base.pinAttRead = 0;
    base.simId[0] = '\0';
    base.ownNumber[0] = '\0';
    base.pinAtt = base.pin2Att = base.simLock = base.fdnLock = 100;
}

/* Gives 0 when there is no port or the text is empty, which is how commands without a text in the
   module's rules drop out. Callers take a result above 0 as queued and use it as the command's id. */
static int32_t send(io_data_t* io, const char* cmd, uint32_t ms, eng_cb_t cb, void* usrp) {
    if (io == NULL || cmd[0] == '\0') {
        return 0;
    }
    return gsm_SendAtCommand(io, cmd, ms, 0, cb, usrp);
}

static int32_t sendOnce(io_data_t* io, const char* cmd, uint32_t ms, eng_cb_t cb) {
    if (io == NULL) {
        return 0;
    }
    return gsm_SendAtCommandIfNotQueued(io, cmd, ms, 0, cb, NULL);
}

/* Copies a response word read with a "%s" format: the scratch buffer is as large as the line. */
static int scanWord(const char* line, const char* format, char* out, size_t size) {
    char word[GSM_LINE_SIZE + 1];
    if (gsm_sscanf(line, format, word) != 1) {
        return 0;
    }
    gsm_CopyBounded(out, size, word);
    return 1;
}

/* Copies the line with CR/LF cut off into a scratch buffer. */
static void lineText(const io_data_t* io, char* out, size_t size) {
    gsm_CopyBounded(out, size, io->buffer);
    out[strcspn(out, "\r\n")] = '\0';
}

/* ---- readers ---- */

static int32_t CPINResponse(io_data_t* io);
static void gsm_PwrChangeTimeout(void);
static void answerPower(pwr_change_t* change, int state);
static void atcmdFreeAll(void);

/* Stores one identity answer in field under the mutex. As %s stops at a blank, wholeLine hides the
   blanks while scanning: "REV 02.1" is read as "REV|02.1" and changed back afterwards. Without
   wholeLine the first word alone is kept. */
static int32_t identityReader(io_data_t* io, char* field, const char* logFmt, const char* tag,
                              int wholeLine) {
    if (io->CurrentCmd->state == CMD_LINE) {
        char line[GSM_LINE_SIZE + 1];
        lineText(io, line, sizeof(line));
        if (wholeLine) {
            gsm_ReplaceCharacters(line, ' ', '|');
        }
        osMutexLock(base.mutex);
        int ok = scanWord(line, "%s", field, TXT_SIZE);
        if (wholeLine) {
            gsm_ReplaceCharacters(field, '|', ' ');
        }
        osMutexUnLock(base.mutex);
        if (ok) {
            GSM_INF(GSM_LOG_LEV1, logFmt, tag, field);
        }
        return 2;
    }
    return 0;
}

static int32_t CGMMService(io_data_t* io) {
    identityReader(io, base.model, "%s: Modem Model :%s", "CGMMService", 0);
    /* Waits for the final OK, by which time the line with the model has been stored. */
    if (io->CurrentCmd->state == CMD_OK && base.model[0] != '\0') {
        gsm_SetDynModuleRules(base.model);
    }
    return 2;
}

static int32_t CGMIService(io_data_t* io) {
    return identityReader(io, base.manufacturer, "%s: Modem MANUFACTURE :%s", "CGMIService", 0), 2;
}

static int32_t CGMRService(io_data_t* io) {
    return identityReader(io, base.firmware, "%s: Modem Revision :%s", "CGMRService", 1), 2;
}

static int32_t CGSNService(io_data_t* io) {
    if (io->CurrentCmd->state == CMD_LINE) {
        identityReader(io, base.imei, "%s:Serial Number :%s", "CGSNService", 0);
        if (base.imei[0] != '\0') {
            base.identified = 1;
        }
    } else if (io->CurrentCmd->state == CMD_OK && !base.identified) {
        /* An OK without a usable IMEI line asks again, since no other function sets identified and
           gsm_BaseRoutine would stay in state 2. */
        send(base.io, kCGSN, 5000, CGSNService, NULL);
    }
    return 2;
}

/* Ends the sync phase. The first OK queues echo off and the identity queries. A failure uses up
   one of the 10 attempts given in state 1 and sends AT again, so the eleventh failure in a row is
   the one that gives up. */
static int32_t ATSYNCService(io_data_t* io) {
    uint32_t st = io->CurrentCmd->state;
    if (st == CMD_OK) {
        io_data_t* mux5 = base.ioPwr;
        for (int i = 0; i < 3; ++i) {
            send(base.io, kATE0, 3000, NULL, NULL);
        }
        send(mux5, kATE0, 3000, NULL, NULL);
        send(mux5, kCMEE1, 5000, NULL, NULL);
        send(base.io, kCGMM, 5000, CGMMService, NULL);
        send(base.io, kCGMI, 5000, CGMIService, NULL);
        send(base.io, kATI6, 5000, CGMRService, NULL);
        send(base.io, kCGSN, 5000, CGSNService, NULL);
    } else if (st == CMD_ERROR || st == CMD_TIMEOUT) {
        GSM_WRN(GSM_LOG_LEV1, "%s: Att:%d", "ATSYNCService", base.syncAttempts);
        if (base.syncAttempts > 0) {
            if (st == CMD_TIMEOUT && io->tmoCount > 0) {
                /* Takes the timeout off the port's count again, so that failed sync tries do not
                   add up there. */
                io->tmoCount--;
            }
            base.syncAttempts--;
            send(base.io, kEMPTY, 5000, NULL, NULL);
            send(base.io, kAT, 5000, ATSYNCService, NULL);
        } else {
            /* No crash and no endless silence: ask the control for a restart. */
            GSM_ERR(GSM_LOG_LEV1, "%s: Sync module failed !", "ATSYNCService");
            gsm_SetInternalState(9);
        }
    }
    return 2;
}

static int32_t CCIDService(io_data_t* io) {
    if (io->CurrentCmd->state != CMD_LINE) {
        return 2;
    }
    char line[GSM_LINE_SIZE + 1];
    lineText(io, line, sizeof(line));
    /* With blanks in place of the quotes, %s does not take them in as part of the ID. */
    gsm_ReplaceCharacters(line, '"', ' ');
    osMutexLock(base.mutex);
    int result = scanWord(line, gsm_AtCmd(15), base.simId, sizeof(base.simId));
    if (result) {
        base.simIdRead = 1;
    }
    osMutexUnLock(base.mutex);
    GSM_INF(GSM_LOG_LEV1, "%s: [result = %d] SIMID:%s ", "CCIDService", result, base.simId);
    return 0;
}

/* Caller record of the attempt readers and lock readers. */
typedef struct {
    gsm_pin_cb_t cb;
    int cme;
} caller_t;

static int32_t CRPAService(io_data_t* io) {
    caller_t* caller = (caller_t*)io->CurrentCmd->usrp;
    /* Without a caller this is the attempts query of the configuration. The flag is set whatever
       the answer is, so an error here cannot hold gsm_BaseRoutine in state 4. With a caller it is
       the last step of a chain and answers that callback. */
    if (caller == NULL) {
        base.preconfigured = 1;
    }
    if (io->CurrentCmd->state == CMD_LINE) {
        int32_t value;
        if (gsm_sscanf(io->buffer, "+UPINCNT: %d", &value) == 1) {
            osMutexLock(base.mutex);
            base.pinAtt = value;
            base.pinAttRead = 1;
            osMutexUnLock(base.mutex);
            GSM_INF(GSM_LOG_LEV2, "%s:  PIN ATTEMPTS %d result %d", "CRPAService", (int)value, 1);
        }
        return 2;
    }
    if (caller != NULL && gsm_IsFinal(io)) {
        /* Reports the error saved from the operation itself, not the result of this follow-up
           query. */
        caller->cb(caller->cme, 0);
    }
    return 2;
}

static int32_t CRP2AService(io_data_t* io) {
    caller_t* caller = (caller_t*)io->CurrentCmd->usrp;
    if (io->CurrentCmd->state == CMD_LINE) {
        int32_t value;
        if (gsm_sscanf(io->buffer, "+UPINCNT: %d", &value) == 1) {
            base.pin2Att = value;
            GSM_INF(GSM_LOG_LEV2, "%s:  PIN2/PUK2 ATTEMPTS %d, result %d", "CRP2AService", (int)value, 1);
        }
        return 2;
    }
    if (caller != NULL && gsm_IsFinal(io)) {
        caller->cb(caller->cme, 0);
    }
    return 2;
}

/* Reads the attempts again and ends with AT+CPIN?, whose answer brings cpinText back with
   pinAttRead set. Without that last query the state would have to wait for the next poll. */
static void attemptsRequery(void) {
    send(base.io, kCPINQ, 30000, CRP2AService, NULL);
    send(base.io, gsm_AtCmd(24), 5000, CRPAService, NULL);
    send(base.io, kCPINQ, 30000, CPINResponse, NULL);
}

/* The same pattern for the card ID: the closing AT+CPIN? lets cpinText go on with simIdRead set. */
static void simIdQuery(void) {
    send(base.io, gsm_AtCmd(14), 5000, CCIDService, NULL);
    send(base.io, kCPINQ, 30000, CPINResponse, NULL);
}

/* Tells listeners that the card is gone although the module still answers for it, which makes them
   reload what depends on the SIM. The cleared ID and attempts then send the next answer through
   the full read-out, at whose end the card is announced again. */
static void simulatedMissing(const char* text) {
    GSM_WRN(GSM_LOG_LEV1, text, "CPINResponse");
    base.finalconfigured = 0;
    simDataReset();
    base.simState = SIM_MISSING;
    raiseSimState();
}

/* Turns the text of a +CPIN answer into a SIM state. READY, SIM PIN and SIM PUK are announced once
   both the card ID and the attempts are known, so a new card can take three answers: the first
   starts simIdQuery, the second attemptsRequery and the third raises the state. */
static void cpinText(const char* text) {
    /* A pending PIN2 or PUK2 does not block the card itself, so both count as ready. */
    int ready = strcmp(text, "READY") == 0 || strcmp(text, "SIM PIN2") == 0 || strcmp(text, "SIM PUK2") == 0;
    if (ready && base.simState == SIM_READY) {
        if (base.sapTransition == 2) {
            base.sapTransition = 0;
            base.reload = 1;
            GSM_WRN(GSM_LOG_LEV1,
                    "%s: SIM: READY -> SIM:Busy (while SAP conn.) ->SIM:Ready state trasition detected => "
                    "simulate "
                    "missing state for reloading sim dependend data .",
                    "CPINResponse");
        }
        if (base.reload) {
            base.reload = 0;
            simulatedMissing("%s: Simulated missing sim after sap disconnection!");
        }
    } else if (ready) {
        base.sapTransition = 0;
        base.cpinErrors = 0;
        /* Reached while the state is not yet SIM_READY, so it is raised once and later polls with
           the same answer end in the branch above. */
        if (base.simIdRead && base.pinAttRead) {
            base.simState = SIM_READY;
            raiseSimState();
        } else if (base.simIdRead) {
            gsm_RefreshREGMode();
            attemptsRequery();
        } else {
            simIdQuery();
        }
    } else if (strcmp(text, "SIM PIN") == 0) {
        int32_t s = base.simState;
        /* While the PIN is being asked for or checked, a poll with the same answer is no news.
           After SIM_WRONG_PIN the code goes on: gsm_EnterPin has cleared pinAttRead, so the
           attempts are read again before the PIN is asked for anew. */
        if (s == SIM_PIN_REQ || s == SIM_PIN_VERIFY || s == SIM_PUK_VERIFY) {
            return;
        }
        if (s == SIM_READY) {
            simulatedMissing("%s: Simulated missing sim !");
        } else if (base.simIdRead && base.pinAttRead && gsm_GetSapConState() != 3) {
            GSM_INF(GSM_LOG_LEV2, "%s: 3", "CPINResponse");
            base.cpinErrors = 0;
            base.simState = SIM_PIN_REQ;
            raiseSimState();
            /* Needs SIM_PIN_REQ set just above, as gsm_EnterPin refuses any other state. The PIN
               is presented by itself once; gsm_SetAutoPin has to arm it again. */
            if (base.autoPin && base.storedPin[0] != '\0') {
                /* gsm_EnterPin copies its argument into base.storedPin, so it must not be given
                   that same buffer. */
                char pin[PIN_MAX + 2];
                memcpy(pin, base.storedPin, sizeof(pin));
                gsm_EnterPin(pin, NULL);
                base.autoPin = 0;
            }
        } else if (base.simIdRead && base.pinAttRead) {
            GSM_INF(GSM_LOG_LEV2, "%s: 2", "CPINResponse");
            attemptsRequery();
        } else if (base.simIdRead) {
            GSM_INF(GSM_LOG_LEV2, "%s: 1", "CPINResponse");
            attemptsRequery();
        } else {
            simIdQuery();
        }
    } else if (strcmp(text, "SIM PUK") == 0) {
        if (base.simState == SIM_PUK_REQ || base.simState == SIM_PUK_VERIFY) {
            return;
        }
        if (base.simIdRead && base.pinAttRead) {
            base.cpinErrors = 0;
            base.simState = SIM_PUK_REQ;
            raiseSimState();
        } else if (base.simIdRead) {
            attemptsRequery();
        } else {
            simIdQuery();
        }
    } else if (strcmp(text, "PH-NET PUK") == 0) {
        if (base.simState != SIM_PUK_REQ && base.simState != SIM_PUK_VERIFY) {
            base.simState = SIM_PUK_REQ;
            raiseSimState();
        }
    } else if (strcmp(text, "UNKNOWN") == 0) {
        /* A single UNKNOWN may pass by itself, so the state stays as it is until the fifth. */
        if (++base.cpinErrors >= 5) {
            base.cpinErrors = 0;
            base.simState = SIM_MISSING;
            /* The card is read from the start when it comes back after the CFUN=15 below. */
            base.simIdRead = 0;
            base.pinAttRead = 0;
            raiseSimState();
            GSM_WRN(GSM_LOG_LEV1, "%s: permament UNKNOWN sim state reset.stack (CFUN15).", "CPINResponse");
            send(base.io, kCFUN15, 180000, NULL, NULL);
        }
    }
}

/* Acts on the CME error of a CPIN query. 10 and 13 mean no usable card, 14 is busy, 15 and 100 are
   tolerated up to the fifth, and 16 is a wrong code. 262, 770 and 772 have SIM states of their
   own; other numbers are just logged. */
static void cpinError(int cme) {
    GSM_WRN(GSM_LOG_LEV1, "%s: Error %d", "CPINError", cme);
    switch (cme) {
        case 13:
            send(base.io, kAT, 5000, NULL, NULL);
            send(base.io, kAT, 2000, NULL, NULL);
            send(base.io, kAT, 5000, NULL, NULL);
            /* fall through */
        case 10:
            base.sapTransition = 0;
            base.simIdRead = 0;
            base.pinAttRead = 0;
            base.cpinErrors = 0;
            /* The query goes out just on the way into SIM_MISSING. If it were sent at each error,
               query and error would call for each other without end. */
            if (base.simState != SIM_MISSING) {
                send(base.io, kCPINQ, 30000, CPINResponse, NULL);
                base.simState = SIM_MISSING;
                raiseSimState();
            }
            break;
        case 14:
            if (base.simState == SIM_READY) {
                base.cpinErrors = 0;
            }
            /* Busy after gsm_SetSAPConnecting is expected, so it is recorded as step 2 and raises
               nothing; the next ready answer then starts the reload in cpinText. */
            if (base.sapTransition == 1) {
                GSM_WRN(GSM_LOG_LEV1, "%s:SIM:Busy after SAP connecting state.", "CPINError");
                base.sapTransition = 2;
            }
            break;
        case 15:
        case 100:
            if (++base.cpinErrors >= 5) {
                base.cpinErrors = 0;
                GSM_WRN(GSM_LOG_LEV1, "%s: permament ERROR 15/100 -> reset.stack (CFUN15).", "CPINError");
                send(base.io, kCFUN15, 180000, NULL, NULL);
            }
            break;
        case 16:
            /* The error does not say which code was wrong, so the state left by gsm_EnterPin or
               gsm_EnterPuk decides. In other states it changes nothing. */
            if (base.simState == SIM_PIN_VERIFY) {
                setSimState(SIM_WRONG_PIN);
            } else if (base.simState == SIM_PUK_VERIFY) {
                setSimState(SIM_WRONG_PUK);
            }
            break;
        case 262:
            setSimState(SIM_CME262);
            break;
        case 770:
            setSimState(SIM_CME770);
            break;
        case 772:
            setSimState(SIM_CME772);
            break;
        default:
            break;
    }
}

static int32_t CPINResponse(io_data_t* io) {
    /* With no command under way the text is treated as a response line. */
    uint32_t st = io->CurrentCmd != NULL ? io->CurrentCmd->state : CMD_LINE;
    if (st == CMD_LINE) {
        char line[GSM_LINE_SIZE + 1];
        char text[GSM_LINE_SIZE + 1];
        lineText(io, line, sizeof(line));
        /* %512s stops at a blank, so "+CPIN: SIM PIN" is scanned as "+CPIN:|SIM|PIN" and gives
           "SIM|PIN", which is changed back before the comparison. The '|' after the colon in the
           pattern comes from the same replacement. */
        gsm_ReplaceCharacters(line, ' ', '|');
        if (gsm_sscanf(line, "+CPIN:|%512s", text) == 1) {
            gsm_ReplaceCharacters(text, '|', ' ');
            cpinText(text);
        }
        return 2;
    }
    if (st == CMD_ERROR) {
        cpinError(io->cme);
    }
    return 2;
}

/* Keeps the lowest bit of the answer, so 3 counts as 1. As an unread lock holds 100, the first
   answer after a card reset differs from it and raises the callback; later ones do so on a change. */
static int32_t lockReader(io_data_t* io, int* field, int slot, const char* tag, const char* logFmt) {
    if (io->CurrentCmd->state == CMD_LINE) {
        int32_t value;
        if (gsm_sscanf(io->buffer, "+CLCK: %d", &value) == 1) {
            int bit = value & 1;
            if (*field != bit) {
                *field = bit;
                GSM_INF(GSM_LOG_LEV2, logFmt, tag, bit);
                int32_t data = bit;
                gsm_CallCallBack(slot, &data);
            }
            /* Set even if the value is unchanged, because this flag opens the lock and own-number
               getters and moves gsm_BaseRoutine from state 7 to 8. */
            base.finalconfigured = 1;
        }
    }
    return 2;
}

static int32_t SIMLOCKService(io_data_t* io) {
    lockReader(io, &base.simLock, CB_SIMLOCK, "gsm_SIMLOCK_REQ_Service", "%s:PIN Lock:%d");
    if (gsm_IsFinal(io)) {
        caller_t* caller = (caller_t*)io->CurrentCmd->usrp;
        if (caller != NULL) {
            caller->cb(caller->cme, 0);
        } else if (io->CurrentCmd->state == CMD_ERROR && io->cme == 10) {
            /* The card is gone, so the SIM state is asked for at once and not at the next poll. */
            sendOnce(base.io, kCPINQ, 30000, CPINResponse);
        }
    }
    return 2;
}

static int32_t FDNLOCKService(io_data_t* io) {
    lockReader(io, &base.fdnLock, CB_FDNLOCK, "gsm_FDNLOCK_REQ_Service", "%s:FDN Lock:%d");
    if (gsm_IsFinal(io)) {
        caller_t* caller = (caller_t*)io->CurrentCmd->usrp;
        if (caller != NULL) {
            /* Reached with a caller, that is after gsm_SetFDNLock: on a PH8 whose lock now reads
               as off, internal state 11 is requested before the caller is told. */
            if (base.identified && strcmp(base.model, "PH8") == 0 && base.fdnLock == 0) {
                gsm_SetInternalState(11);
            }
            caller->cb(caller->cme, 0);
        }
    }
    return 2;
}

static int32_t CNUMService(io_data_t* io) {
    uint32_t st = io->CurrentCmd->state;
    if (st == CMD_LINE) {
        char line[GSM_LINE_SIZE + 1];
        lineText(io, line, sizeof(line));
        gsm_ReplaceCharacters(line, '"', ' ');
        osMutexLock(base.mutex);
        /* The first field is skipped and the second kept. A line +CNUM: "Own","12345",129 has
           become +CNUM:  Own , 12345 ,129 by now, which gives 12345; the two blanks after the
           colon in the pattern match this form. */
        if (scanWord(line, "+CNUM:  %*s , %s ,%*d", base.ownNumber, sizeof(base.ownNumber))) {
            GSM_INF(GSM_LOG_LEV2, "%s:Own Number :%s", "gsm_CNUM_REQ_Service", base.ownNumber);
        }
        osMutexUnLock(base.mutex);
    } else if ((st == CMD_ERROR || st == CMD_TIMEOUT) && io->cme == 100 && base.cnumRetries <= 2) {
        base.cnumRetries++;
        send(base.io, kCNUM, 10000, CNUMService, NULL);
    }
    return 2;
}

static int32_t CMEEService(io_data_t* io) {
    if (io->CurrentCmd->state == CMD_LINE) {
        int32_t value;
        if (gsm_sscanf(io->buffer, "+CMEE: %d", &value) == 1) {
            GSM_DBG(GSM_LOG_LEV3, "%s:Cmee :%d", "CMEEService", (int)value);
            /* State 3 has switched this setting to 1, so reading 0 shows that the module has
               restarted and lost its configuration. */
            if (value == 0) {
                GSM_ERR(GSM_LOG_LEV1, "%s: reset GSM occured -> reinit gsmlib!!!", "CMEEService");
                gsm_SetInternalState(9);
            }
        }
    }
    return 2;
}

static int32_t PowerCheckService(io_data_t* io) {
    /* CME error 4 to this query is taken as power state 1, and full operation is asked for right
       away without a callback. */
    if (io->CurrentCmd->state == CMD_ERROR && io->cme == 4) {
        base.powerState = 1;
        gsm_SetPwrMode(2, NULL);
    }
    return 2;
}

static int32_t OVTempService(io_data_t* io) {
    if (!base.open) {
        return 2;
    }
    int32_t event;
    if (gsm_sscanf(io->buffer, "+UUSTS: %*d,%d", &event) == 1) {
        static const int kMap[] = {5, 4, 3, 1, 2};
        GSM_INF(GSM_LOG_LEV1, "%s: %s ", "gsm_OVTempService", io->buffer);
        GSM_INF(GSM_LOG_LEV1, "%s: except %d detected  ", "gsm_OVTempService", (int)event);
        /* The range test keeps the index within the five entries of kMap. Event -2 becomes 5, 0
           becomes 3, the value InitBase reports at the start, and 2 stays 2. */
        if (event >= -2 && event <= 2) {
            int32_t mapped = kMap[event + 2];
            gsm_CallCallBack(CB_TEMPERATURE, &mapped);
        }
    }
    return 2;
}

static void queuePolls(void) {
    sendOnce(base.io, kCPINQ, 30000, CPINResponse);
    sendOnce(base.io, kCMEEQ, 3000, CMEEService);
}

/* One tick of the module. Each call does at most one step and returns without waiting; what a step
   is waiting for is set by the service functions between ticks. Expired power changes are looked
   at first, in every state. */
static void gsm_BaseRoutine(void) {
    gsm_PwrChangeTimeout();
    if (base.runs % 150 == 0) {
        gsm_CallCallBack(CB_BASETICK, NULL);
    }
    uint32_t run = base.runs++;
    switch (base.state) {
        case 0:
            base.state = 1;
            break;
        case 1:
            /* The sync is sent once here; ATSYNCService does the repeating by itself until it
               succeeds or gives up. */
            base.syncAttempts = 10;
            send(base.io, kAT, 5000, ATSYNCService, NULL);
            base.state = 2;
            break;
        case 2:
            if (base.identified) {
                base.state = 3;
            }
            break;
        case 3:
            GSM_INF(GSM_LOG_LEV1, "%s: SIM independ. configuration...", "gsm_SimIndependConfiguration");
            send(base.io, kCMEE1, 5000, NULL, NULL);
            send(base.io, kAT, 1000, NULL, NULL);
            send(base.io, gsm_AtCmd(1), 1000, NULL, NULL);
            gsm_SendAtCommand(base.io, kUDCONF, 10000, 1, NULL, NULL);
            send(base.io, gsm_AtCmd(3), 3000, PowerCheckService, NULL);
            send(base.io, gsm_AtCmd(14), 5000, CCIDService, NULL);
            send(base.io, kCPINQ, 30000, CRP2AService, NULL);
            if (send(base.io, gsm_AtCmd(24), 5000, CRPAService, NULL) <= 0) {
                /* Without the module's templates there is no attempts query to wait for. */
                base.preconfigured = 1;
            }
            base.state = 4;
            break;
        case 4:
            if (base.preconfigured) {
                base.state = 5;
            }
            break;
        case 5:
            /* run counts ticks since InitBase and not since this state began, so the first poll
               can be up to 249 ticks away. */
            if (run % 250 == 0) {
                queuePolls();
            }
            if (base.simState == SIM_READY) {
                base.state = 6;
            }
            break;
        case 6:
            GSM_INF(GSM_LOG_LEV1, "%s: SIM depend. configuration...", "gsm_SimDependConfiguration");
            send(base.io, kCLCKSC, 2000, SIMLOCKService, NULL);
            /* The limit in CNUMService holds per read-out, so a card that comes back gets its
               retries again. */
            base.cnumRetries = 0;
            send(base.io, kCNUM, 10000, CNUMService, NULL);
            send(base.io, kCLCKFD, 2000, FDNLOCKService, NULL);
            base.state = 7;
            break;
        case 7:
        case 8:
            if (base.state == 7 && base.finalconfigured) {
                base.state = 8;
            }
            if (run % 250 == 0) {
                queuePolls();
            }
            /* What was read belongs to a card that is no longer ready, so it is cleared and state
               5 waits for the next ready card; state 6 then reads everything again. SIM_MISSING is
               kept because cpinError uses it to avoid repeating its query, while other states
               become SIM_UNKNOWN. */
            if (base.simState != SIM_READY) {
                int wasMissing = base.simState == SIM_MISSING;
                int32_t keep = base.simState;
                base.finalconfigured = 0;
                simDataReset();
                base.simState = wasMissing ? SIM_MISSING : SIM_UNKNOWN;
                (void)keep;
                base.state = 5;
            }
            break;
        default:
            break;
    }
}

/* ---- start and stop ---- */

void* InitBase(const char* intrface_name) {
    OSW_ASSERT(intrface_name);
    eng_t* eng = eng_GetEngineInstance();
    io_data_t* io = eng_GetModuleInterface("InitBase", intrface_name);
    if (io == NULL) {
        return NULL;
    }
    /* Comes before any field is set and also empties the table of power changes. simDataReset then
       puts the 100 marks in, which zeroing alone would not do. */
    memset(&base, 0, sizeof(base));
    base.clir = 105;
    simDataReset();
    base.powerState = 2;
    base.io = io;
    io_data_t* mux5 = eng_GetIOInterfaceForDesc(eng, "Mux5");
    base.ioPwr = mux5 != NULL ? mux5 : io;
    base.state = 0;
    OSW_ASSERT(NULL != (base.mutex = OSW_MUTEX_INIT()));
    eng_AddService(eng, gsm_BaseRoutine);
    gsm_RegisterHeader(eng->parser, "+UUSTS", OVTempService);
    int32_t normal = 3;
    gsm_CallCallBack(CB_TEMPERATURE, &normal);
    /* Set at the end, when record, mutex and service are ready; until then the public actions
       refuse to work and OVTempService ignores its lines. */
    base.open = 1;
    GSM_INF(GSM_LOG_LEV1, "%s: VERSION: fake pwr switch", "InitBase");
    return &base;
}

void CloseBase(void) {
    eng_t* eng = eng_GetEngineInstance();
    if (eng != NULL) {
        /* Header and service go first, so that no new temperature line or tick works on the record
           while it is being closed. */
        gsm_UnregisterHeader(eng->parser, "+UUSTS", OVTempService);
        eng_RemoveService(eng, gsm_BaseRoutine);
    }
    base.simState = SIM_UNKNOWN;
    base.open = 0;
    base.pinAtt = 100;
    atcmdFreeAll();
    osMutexDestroy(base.mutex);
    base.mutex = NULL;
    /* Owed completions are called with state 1, so their callers do not wait for good. As open is
       already 0, a callback that asks for the next change gets -1 and cannot fill the table again. */
    for (size_t i = 0; i < PWR_CHANGES; ++i) {
        if (base.pwr[i].id != 0) {
            GSM_INF(GSM_LOG_LEV1, "%s: closing pwr change.", "CloseBase");
            answerPower(&base.pwr[i], 1);
        }
    }
}

/* ---- getters ---- */

static int copyText(const char* src, int ready, char* buffer, size_t size) {
    /* The shared results of the text getters: -1 when closed, 1 when the value has not been read
       yet, 0 when copied. The whole buffer is zeroed before the copy, so nothing of its earlier
       content is left behind the text. */
    if (!base.open) {
        return -1;
    }
    if (!ready) {
        return 1;
    }
    osMutexLock(base.mutex);
    memset(buffer, 0, size);
    if (size > 0) {
        gsm_CopyBounded(buffer, size, src);
    }
    osMutexUnLock(base.mutex);
    return 0;
}

int gsm_GetPinState(void) {
    OSW_LIB_LOCK();
    return base.open ? base.simState : 0;
}

int gsm_GetOwnNumber(char* buffer, size_t size) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return -1;
    }
    /* Keeps "not read yet" (1) apart from a card that gave no number (-1). */
    if (!base.finalconfigured) {
        return 1;
    }
    if (base.ownNumber[0] == '\0') {
        return -1;
    }
    return copyText(base.ownNumber, 1, buffer, size);
}

int gsm_GetSimID(char* buffer, size_t size) {
    OSW_LIB_LOCK();
    return copyText(base.simId, base.simIdRead, buffer, size);
}

int gsm_GetModuleIMEI(char* buffer, size_t size) {
    OSW_LIB_LOCK();
    if (base.open && size < 15) {
        return 1;
    }
    return copyText(base.imei, base.identified, buffer, size);
}

int gsm_GetModuleFirmware(char* buffer, size_t size) {
    OSW_LIB_LOCK();
    return copyText(base.firmware, base.identified, buffer, size);
}
int gsm_GetModuleManufacture(char* buffer, size_t size) {
    OSW_LIB_LOCK();
    return copyText(base.manufacturer, base.identified, buffer, size);
}
int gsm_GetModuleModel(char* buffer, size_t size) {
    OSW_LIB_LOCK();
    return copyText(base.model, base.identified, buffer, size);
}

static int getLock(int value, int* out) {
    if (!base.open) {
        return -1;
    }
    if (!base.finalconfigured) {
        return 1;
    }
    *out = value;
    return 0;
}

int gsm_GetSIMLock(int* out) {
    OSW_LIB_LOCK();
    return getLock(base.simLock, out);
}
int gsm_GetFDNLock(int* out) {
    OSW_LIB_LOCK();
    return getLock(base.fdnLock, out);
}

int gsm_GetMaxEnterPinAttempts(uint8_t* out) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return -1;
    }
    if (!base.pinAttRead) {
        return 1;
    }
    *out = (uint8_t)base.pinAtt;
    GSM_DBG(GSM_LOG_LEV3, "%s: PinAtt:%d", "gsm_GetMaxEnterPinAttempts", base.pinAtt);
    return 0;
}

int gsm_GetMaxEnterPin2Attempts(uint8_t* out) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return -1;
    }
    if (!base.pinAttRead) {
        return 1;
    }
    *out = (uint8_t)base.pin2Att;
    GSM_DBG(GSM_LOG_LEV3, "%s: Pin2Att:%d", "gsm_GetMaxEnterPin2Attempts", base.pin2Att);
    return 0;
}

int gsm_GetClir(void) {
    OSW_LIB_LOCK();
    return base.open ? base.clir : 1;
}

int gsm_SetClir(int value) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return 1;
    }
    base.clir = value;
    return 0;
}

int gsm_IsModemPreconfigured(void) {
    OSW_LIB_LOCK();
    return base.open ? base.preconfigured : 0;
}
int gsm_IsModemFinalconfigured(void) {
    OSW_LIB_LOCK();
    return base.open ? base.finalconfigured : 0;
}
int gsm_IsModemIdentified(void) {
    OSW_LIB_LOCK();
    return base.open ? base.identified : 0;
}

/* ---- actions ---- */

/* A caller's completion with a follow-up command queued on the final result. */
typedef struct {
    caller_t caller;
    const char* next;
    uint32_t nextMs;
    eng_cb_t nextCb;
} chain_t;

/* Sends the follow-up whether the operation worked or not, after saving its error so that the
   caller hears about the operation and not about the query. If the follow-up cannot be queued, the
   caller is answered here; otherwise the callback would be lost. */
static int32_t chainFinal(io_data_t* io) {
    if (gsm_IsFinal(io)) {
        chain_t* chain = (chain_t*)io->CurrentCmd->usrp;
        chain->caller.cme = io->cme;
        if (send(base.io, chain->next, chain->nextMs, chain->nextCb, &chain->caller) <= 0 &&
            chain->caller.cb) {
            chain->caller.cb(chain->caller.cme, 0);
        }
    }
    return 2;
}

/* Fills the record before the command goes out, because chainFinal reads it when the command ends.
   The follow-up's service gets a pointer to caller, so nextCb has to treat usrp as a caller_t. */
static int32_t startChain(chain_t* chain, const char* cmd, uint32_t ms, gsm_pin_cb_t cb, const char* next,
                          uint32_t nextMs, eng_cb_t nextCb) {
    chain->caller.cb = cb;
    chain->caller.cme = -1;
    chain->next = next;
    chain->nextMs = nextMs;
    chain->nextCb = nextCb;
    return send(base.io, cmd, ms, chainFinal, chain) > 0 ? 0 : -1;
}

/* CPINResponse goes first, so the callback already finds the SIM state that this answer brought. */
static int32_t CPINThenCaller(io_data_t* io) {
    if (io->CurrentCmd->state == CMD_LINE || io->CurrentCmd->state == CMD_ERROR) {
        CPINResponse(io);
    }
    if (gsm_IsFinal(io)) {
        caller_t* caller = (caller_t*)io->CurrentCmd->usrp;
        if (caller->cb != NULL) {
            caller->cb(caller->cme, 0);
        }
    }
    return 2;
}

typedef struct {
    gsm_pin_cb_t cb;
    const char* cmd;
    int retries;
} pin_entry_t;

static pin_entry_t s_pinEntry;
static void simResetSequence(void);

/* Handles the end of a PIN entry. CME errors 3 and 100 are taken as passing trouble and earn one
   more try; when that is used up the SIM is restarted by simResetSequence. Another error counts as
   a refused PIN. A first error 100 sends the PIN again and returns without the callback, which
   then follows at the end of the second try. */
static int32_t EnterPinService(io_data_t* io) {
    uint32_t st = io->CurrentCmd->state;
    if (st != CMD_ERROR && st != CMD_TIMEOUT && st != CMD_OK) {
        return 2;
    }
    pin_entry_t* rec = (pin_entry_t*)io->CurrentCmd->usrp;
    int cme = io->cme;
    if (st != CMD_OK) {
        if (cme == 3 || cme == 100) {
            if (rec->retries > 0) {
                GSM_WRN(GSM_LOG_LEV1, "%s: Error %d -> try reenter pin", "EnterPinService", cme);
                send(base.io, kEMPTY, 5000, NULL, NULL);
                send(base.io, rec->cmd, 90000, EnterPinService, rec);
            } else {
                GSM_WRN(GSM_LOG_LEV1, "%s: Error %d ->reenter pin does not help -> CFUN=19/1 applied",
                        "EnterPinService", cme);
                /* Otherwise ResetSimFinal would call a callback left over from an earlier
                   gsm_ResetSim. */
                base.resetCb = NULL;
                simResetSequence();
            }
        } else {
            /* A refused PIN must not be presented by the automatic entry, as every wrong try
               brings the card closer to needing its PUK. */
            base.storedPin[0] = '\0';
            if (base.simState == SIM_PIN_VERIFY) {
                setSimState(SIM_WRONG_PIN);
            }
        }
    }
    if (cme == 100 && rec->retries > 0) {
        rec->retries--;
        return 2;
    }
    if (rec->retries > 0) {
        rec->retries--;
    }
    if (rec->cb != NULL) {
        rec->cb(cme, 0);
    }
    return 2;
}

/* Accepts a PIN just while one is asked for. The result comes twice: through the callback with the
   CME error, and as a SIM state when the module reports success or failure. */
int gsm_EnterPin(const char* pin, gsm_pin_cb_t cb) {
    OSW_LIB_LOCK();
    if (!base.open || base.simState != SIM_PIN_REQ || !gsm_IsValidPin(pin, 4, 8)) {
        return -1;
    }
    GSM_INF(GSM_LOG_LEV1, "%s:", "gsm_EnterPin");
    /* Kept for the automatic entry in cpinText, which uses it if gsm_SetAutoPin has been called
       and the card asks again. */
    gsm_CopyBounded(base.storedPin, sizeof(base.storedPin), pin);
    base.autoPin = 0;
    snprintf(s_cmdPin, sizeof(s_cmdPin), "AT+CPIN=\"%s\"\r\n", pin);
    /* Changed before the send: a second call now fails the test above, and cpinText ignores polls
       that still answer SIM PIN. */
    setSimState(SIM_PIN_VERIFY);
    /* The count is out of date once a PIN is tried, so the getters answer 1 until it has been read
       again. */
    base.pinAttRead = 0;
    s_pinEntry.cb = cb;
    s_pinEntry.cmd = s_cmdPin;
    s_pinEntry.retries = 1;
    return send(base.io, s_cmdPin, 90000, EnterPinService, &s_pinEntry) > 0 ? 0 : -1;
}

static caller_t s_pin2Caller;

static int32_t EnterPin2Service(io_data_t* io) {
    if (gsm_IsFinal(io) && s_pin2Caller.cb != NULL) {
        /* Passes the final command state as second argument, where most PIN callbacks get 0. */
        s_pin2Caller.cb(io->cme, (int)io->CurrentCmd->state);
    }
    return 2;
}

int gsm_EnterPin2(const char* pin2, gsm_pin_cb_t cb) {
    OSW_LIB_LOCK();
    if (!base.open || base.simState != SIM_READY || !gsm_IsValidPin(pin2, 4, 8) || gsm_AtCmd(16)[0] == '\0') {
        return -1;
    }
    snprintf(s_cmdPin2, sizeof(s_cmdPin2), gsm_AtCmd(16), pin2);
    s_pin2Caller.cb = cb;
    return send(base.io, s_cmdPin2, 90000, EnterPin2Service, NULL) > 0 ? 0 : -1;
}

static caller_t s_pukCaller;

static int32_t EnterPukService(io_data_t* io) {
    uint32_t st = io->CurrentCmd->state;
    if (!gsm_IsFinal(io)) {
        return 2;
    }
    /* A failure alone changes the state here. After success SIM_PUK_VERIFY stays until an answer
       to AT+CPIN? is worked through by cpinText. */
    if ((st == CMD_ERROR || st == CMD_TIMEOUT) && base.simState == SIM_PUK_VERIFY) {
        setSimState(SIM_WRONG_PUK);
    }
    if (s_pukCaller.cb != NULL) {
        s_pukCaller.cb(io->cme, 0);
    }
    return 2;
}

int gsm_EnterPuk(const char* puk, const char* newPin, gsm_pin_cb_t cb) {
    OSW_LIB_LOCK();
    if (!base.open || base.simState != SIM_PUK_REQ || !gsm_IsValidPin(puk, 8, 8) ||
        !gsm_IsValidPin(newPin, 4, 8)) {
        return -1;
    }
    snprintf(s_cmdPuk, sizeof(s_cmdPuk), "AT+CPIN=\"%s\",\"%s\"\r\n", puk, newPin);
    s_pukCaller.cb = cb;
    /* Keeps a second call out and stops cpinText from asking for the PUK again while this one is
       checked. */
    setSimState(SIM_PUK_VERIFY);
    return send(base.io, s_cmdPuk, 40000, EnterPukService, NULL) > 0 ? 0 : -1;
}

static chain_t s_puk2Chain, s_chPinChain, s_chPin2Chain, s_simLockChain, s_fdnLockChain;

int gsm_EnterPuk2(const char* puk2, const char* newPin2, gsm_pin_cb_t cb) {
    OSW_LIB_LOCK();
    if (!base.open || !gsm_IsValidPin(puk2, 8, 8) || !gsm_IsValidPin(newPin2, 4, 8)) {
        return -1;
    }
    /* The network's unblocking string wants the new PIN2 twice, the second time as confirmation.
       With codes of 8 digits the command takes 39 characters, well within the buffer. */
    snprintf(s_cmdPuk2, sizeof(s_cmdPuk2), "ATD**052*%s*%s*%s#;\r\n", puk2, newPin2, newPin2);
    return startChain(&s_puk2Chain, s_cmdPuk2, 40000, cb, kCPINQ, 30000, CPINThenCaller);
}

int gsm_ChangePin(const char* oldPin, const char* newPin, gsm_pin_cb_t cb) {
    OSW_LIB_LOCK();
    if (!base.open || base.simState != SIM_READY || !gsm_IsValidPin(oldPin, 4, 8) ||
        !gsm_IsValidPin(newPin, 4, 8)) {
        return -1;
    }
    snprintf(s_cmdChPin, sizeof(s_cmdChPin), "AT+CPWD=\"SC\",\"%s\",\"%s\"\r\n", oldPin, newPin);
    /* A wrong old PIN costs an attempt, so the counter is read again before the caller is told. */
    return startChain(&s_chPinChain, s_cmdChPin, 50000, cb, gsm_AtCmd(24), 5000, CRPAService);
}

int gsm_ChangePin2(const char* oldPin2, const char* newPin2, gsm_pin_cb_t cb) {
    OSW_LIB_LOCK();
    if (!base.open || base.simState != SIM_READY || !gsm_IsValidPin(oldPin2, 4, 8) ||
        !gsm_IsValidPin(newPin2, 4, 8)) {
        return -1;
    }
    snprintf(s_cmdChPin2, sizeof(s_cmdChPin2), "AT+CPWD=\"P2\",\"%s\",\"%s\"\r\n", oldPin2, newPin2);
    return startChain(&s_chPin2Chain, s_cmdChPin2, 50000, cb, kCPINQ, 30000, CPINThenCaller);
}

int gsm_SetSIMLock(int mode, const char* pin, gsm_pin_cb_t cb) {
    OSW_LIB_LOCK();
    if (!base.open || base.simState != SIM_READY || (mode != 0 && mode != 1) || !gsm_IsValidPin(pin, 4, 8)) {
        return -1;
    }
    snprintf(s_cmdSimLock, sizeof(s_cmdSimLock), "AT+CLCK=\"SC\",%d,\"%s\"\r\n", mode, pin);
    /* The lock is read back as follow-up, so simLock and its callback follow the module's answer
       and not the requested mode. */
    int r = startChain(&s_simLockChain, s_cmdSimLock, 50000, cb, kCLCKSC, 2000, SIMLOCKService);
    if (r == 0) {
        /* The PIN sent along may have cost an attempt. This query carries no caller, so it just
           updates the counter. */
        send(base.io, gsm_AtCmd(24), 5000, CRPAService, NULL);
    }
    return r;
}

int gsm_SetFDNLock(int mode, const char* pin2, gsm_pin_cb_t cb) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return 1;
    }
    if (base.simState != SIM_READY || (mode != 0 && mode != 1) || !gsm_IsValidPin(pin2, 4, 8)) {
        return -1;
    }
    snprintf(s_cmdFdnLock, sizeof(s_cmdFdnLock), "AT+CLCK=\"FD\",%d,\"%s\"\r\n", mode, pin2);
    int r = startChain(&s_fdnLockChain, s_cmdFdnLock, 50000, cb, kCLCKFD, 2000, FDNLOCKService);
    if (r == 0) {
        /* Refreshes the SIM state too, as a wrong PIN2 can change what AT+CPIN? answers. */
        send(base.io, kCPINQ, 30000, CPINResponse, NULL);
    }
    return r;
}

static caller_t s_pin2StateCaller;

static int32_t PIN2StateService(io_data_t* io) {
    if (io->CurrentCmd->state == CMD_LINE) {
        char line[GSM_LINE_SIZE + 1];
        char text[GSM_LINE_SIZE + 1];
        lineText(io, line, sizeof(line));
        /* Blanks are hidden as in CPINResponse, so that a two-word answer such as "SIM PIN2" is
           scanned in one piece. */
        gsm_ReplaceCharacters(line, ' ', '|');
        if (gsm_sscanf(line, gsm_AtCmd(18), text) == 1) {
            gsm_ReplaceCharacters(text, '|', ' ');
            /* A text other than these three gives 0, so an old value does not survive an answer
               that is not understood. */
            base.pin2State = strcmp(text, "READY") == 0      ? SIM_READY
                             : strcmp(text, "SIM PIN2") == 0 ? SIM_PIN_REQ
                             : strcmp(text, "SIM PUK2") == 0 ? SIM_PUK_REQ
                                                             : 0;
        }
        return 2;
    }
    if (gsm_IsFinal(io) && s_pin2StateCaller.cb != NULL) {
        /* Here the state is the first argument and the CME error the second; the callbacks of the
           PIN entries get the error first. */
        s_pin2StateCaller.cb(base.pin2State, io->cme);
    }
    return 2;
}

int gsm_GetPin2State(gsm_pin_cb_t cb) {
    OSW_LIB_LOCK();
    if (!base.open || base.simState != SIM_READY || gsm_AtCmd(17)[0] == '\0') {
        return 1;
    }
    s_pin2StateCaller.cb = cb;
    return send(base.io, gsm_AtCmd(17), 30000, PIN2StateService, NULL) > 0 ? 0 : 1;
}

int32_t gsm_RefreshPinState(void) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return -1;
    }
    return send(base.io, kCPINQ, 30000, CPINResponse, NULL);
}

int gsm_SetAutoPin(void) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return 1;
    }
    base.autoPin = 1;
    return 0;
}

int gsm_SetSAPConnecting(void) {
    OSW_LIB_LOCK();
    /* Needs step 0, so a second call cannot set a transition that has already seen the busy error
       back to 1. */
    if (!base.open || base.simState != SIM_READY || base.sapTransition != 0) {
        return -1;
    }
    GSM_INF(GSM_LOG_LEV1, "%s: SAP connecting while SIM:REady.", "gsm_SetSAPConnecting");
    base.sapTransition = 1;
    return 0;
}

int gsm_ResetSimState(void) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return -1;
    }
    /* Sends nothing. The flag is used up by the next ready answer that finds the state at
       SIM_READY, which then simulates the missing card. */
    base.reload = 1;
    return 0;
}

static int32_t ResetSimFinal(io_data_t* io) {
    if (gsm_IsFinal(io) && base.resetCb != NULL) {
        base.resetCb(io->cme, 0);
    }
    return 2;
}

/* Restarts the SIM with CFUN=19 and CFUN=1 on the power port. The AT+CPIN? queries on the main
   port between them give CPINResponse a chance to notice the change without waiting for a poll.
   The callback hangs on the last command, so it comes when CFUN=1 has ended. */
static void simResetSequence(void) {
    sendOnce(base.ioPwr, kCFUN19, 180000, NULL);
    for (int i = 0; i < 3; ++i) {
        send(base.io, kCPINQ, 30000, CPINResponse, NULL);
        send(base.io, kEMPTY, 1000, NULL, NULL);
    }
    send(base.io, kCPINQ, 30000, CPINResponse, NULL);
    sendOnce(base.ioPwr, kCFUN1, 180000, ResetSimFinal);
}

int gsm_ResetSim(gsm_pin_cb_t cb) {
    OSW_LIB_LOCK();
    base.resetCb = cb;
    if (base.open) {
        simResetSequence();
    }
    return -1;
}

int gsm_ResetNetwork(void) {
    OSW_LIB_LOCK();
    if (base.open) {
        sendOnce(base.ioPwr, kCFUN4, 180000, NULL);
        send(base.io, kEMPTY, 1000, NULL, NULL);
        sendOnce(base.ioPwr, kCFUN1, 180000, NULL);
    }
    return -1;
}

static int32_t SimShutDownComplete(io_data_t* io) {
    if (gsm_IsFinal(io)) {
        base.shutdownId = 0;
        GSM_INF(GSM_LOG_LEV2, "%s ", "gsm_SimShutDownComplete");
    }
    return 2;
}

int gsm_SimShutDown(void) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return -1;
    }
    GSM_INF(GSM_LOG_LEV1, "%s: ", "gsm_SimShutDown");
    /* While an earlier CFUN=19 is still queued, its entry is replaced and no second one is added.
       SimShutDownComplete clears the id at the end, after which a new command is sent. */
    if (base.shutdownId != 0 && gsm_IsCommandQueued(base.ioPwr, base.shutdownId)) {
        gsm_ReplaceCommandId(base.ioPwr, base.shutdownId, kCFUN19, 180000);
    } else {
        int32_t id = gsm_SendAtCommandIfNotQueued(base.ioPwr, kCFUN19, 180000, 0, SimShutDownComplete, NULL);
        base.shutdownId = id > 0 ? (uint32_t)id : 0;
    }
    return -1;
}

static int32_t SimWakeUpComplete(io_data_t* io) {
    if (gsm_IsFinal(io)) {
        GSM_INF(GSM_LOG_LEV2, "%s ", "gsm_SimWakeUpComplete");
    }
    return 2;
}

int gsm_SimWakeUp(void) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return -1;
    }
    GSM_INF(GSM_LOG_LEV1, "%s: ", "gsm_SimWakeUp");
    send(base.ioPwr, kCFUN1, 180000, SimWakeUpComplete, NULL);
    return -1;
}

/* Frees the entry before its completion runs, which may ask for the next change. */
static void answerPower(pwr_change_t* change, int state) {
    gsm_pin_cb_t cb = change->cb;
    memset(change, 0, sizeof(*change));
    /* cb is not null here, since gsm_SetPwrMode takes an entry just for calls that have a
       callback. */
    cb(state, -1);
}

/* Every tick: a change whose command has not ended within its guard is answered now; the
 * command's late end then answers nobody. */
static void gsm_PwrChangeTimeout(void) {
    uint64_t now = 0;
    for (size_t i = 0; i < PWR_CHANGES; ++i) {
        if (base.pwr[i].id == 0) {
            continue;
        }
        /* The clock is read once per tick at most, and not at all when no change is owed. */
        if (now == 0) {
            now = tarn_time_now_ms();
        }
        if (now >= base.pwr[i].deadline) {
            GSM_WRN(GSM_LOG_LEV1, "%s: expired -> fake closure", "gsm_PwrChangeTimeout");
            answerPower(&base.pwr[i], base.powerState);
        }
    }
}

static int32_t PowerService(io_data_t* io) {
    if (!gsm_IsFinal(io)) {
        return 2;
    }
    const char* cmd = io->CurrentCmd->cmd;
    if (io->CurrentCmd->state == CMD_OK) {
        /* Compares addresses, not texts: it works because gsm_SetPwrMode sends these very arrays
           and the command keeps the pointer. After a failure powerState stays as it was and is
           what the caller gets. */
        base.powerState = cmd == kCFUN1 ? 2 : cmd == kCFUN4 ? 1 : 0;
    }
    for (size_t i = 0; i < PWR_CHANGES; ++i) {
        /* A change asked for without a callback has no entry, so the loop then ends without an
           answer to give. */
        if (base.pwr[i].id == io->CurrentCmd->id) {
            answerPower(&base.pwr[i], base.powerState);
            break;
        }
    }
    return 2;
}

static pwr_change_t* freePowerChange(void) {
    for (size_t i = 0; i < PWR_CHANGES; ++i) {
        if (base.pwr[i].id == 0) {
            return &base.pwr[i];
        }
    }
    return NULL;
}

int gsm_SetPwrMode(int mode, gsm_pin_cb_t cb) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return -1;
    }
    OSW_ASSERT(mode >= 0 && mode <= 2);
    /* Looked up before anything is sent, so that with all 8 entries taken the request is refused
       and no command goes out whose end nobody could be told of. */
    pwr_change_t* change = cb != NULL ? freePowerChange() : NULL;
    if (cb != NULL && change == NULL) {
        GSM_ERR(GSM_LOG_LEV1, "%s: too many power changes under way", "gsm_SetPwrMode");
        return -1;
    }
    const char* cmd = mode == 0 ? kCPWROFF : mode == 1 ? kCFUN4 : kCFUN1;
    int32_t id = send(base.ioPwr, cmd, mode == 0 ? 5000 : 180000, PowerService, NULL);
    if (id <= 0) {
        return -1;
    }
    if (change != NULL) {
        change->id = (uint32_t)id;
        change->cb = cb;
        /* The guard of 150 s, before scaling, is shorter than the 180 s given to the CFUN
           commands, so a caller may get the old power state while the command is still running. */
        change->deadline = tarn_time_now_ms() + tarn_time_scaled_ms(PWR_GUARD_MS);
    }
    return 0;
}

int gsm_Reset(void) {
    OSW_LIB_LOCK();
    if (!base.open) {
        return -1;
    }
    gsm_SetInternalState(9);
    return 0;
}

int gsm_StartFirmwareUpdate(void) {
    OSW_LIB_LOCK();
    GSM_ERR(GSM_LOG_LEV1, "%s: CURRENT CONFIGURATION OF GSM DOES NOT SUPPORT FIRMWARE UPDATE !",
            "gsm_StartFirmwareUpdate");
    return 3;
}

typedef struct atcmd {
    char cmd[ATCMD_SIZE];
    char result[ATCMD_SIZE];
    gsm_atcmd_cb_t cb;
    struct atcmd* next;
} atcmd_t;

/* Records of commands not yet ended; the ones dropped with the queues are freed at close. */
static atcmd_t* s_atcmds;
static pthread_mutex_t s_atcmdMutex = PTHREAD_MUTEX_INITIALIZER;

static void atcmdLink(atcmd_t* rec) {
    pthread_mutex_lock(&s_atcmdMutex);
    rec->next = s_atcmds;
    s_atcmds = rec;
    pthread_mutex_unlock(&s_atcmdMutex);
}

/* Walks along the links themselves, so taking out the first record needs no special case. The
   record is freed after the mutex is released. */
static void atcmdFree(atcmd_t* rec) {
    pthread_mutex_lock(&s_atcmdMutex);
    for (atcmd_t** p = &s_atcmds; *p != NULL; p = &(*p)->next) {
        if (*p == rec) {
            *p = rec->next;
            break;
        }
    }
    pthread_mutex_unlock(&s_atcmdMutex);
    free(rec);
}

static void atcmdFreeAll(void) {
    pthread_mutex_lock(&s_atcmdMutex);
    while (s_atcmds != NULL) {
        atcmd_t* rec = s_atcmds;
        s_atcmds = rec->next;
        free(rec);
    }
    pthread_mutex_unlock(&s_atcmdMutex);
}

/* Each line replaces the one before, so the callback gets the last one. A command that ends with
   OK and no line gives an empty text, as the record starts zeroed. */
static int32_t SendATCmdService(io_data_t* io) {
    atcmd_t* rec = (atcmd_t*)io->CurrentCmd->usrp;
    uint32_t st = io->CurrentCmd->state;
    if (st == CMD_LINE || st == CMD_ERROR) {
        lineText(io, rec->result, sizeof(rec->result));
    } else if (st == CMD_TIMEOUT) {
        snprintf(rec->result, sizeof(rec->result), "TIMEOUT!");
    }
    if (gsm_IsFinal(io)) {
        if (base.open && rec->cb != NULL) {
            /* The text lives in the record, which is freed right after, so the callback has to
               copy what it wants to keep. */
            rec->cb(io->cme, rec->result, (int)strlen(rec->result));
        }
        atcmdFree(rec);
    }
    return 2;
}

int gsm_SendATCmd(const char* cmd, gsm_atcmd_cb_t cb) {
    OSW_LIB_LOCK();
    OSW_ASSERT(cmd);
    if (!base.open || strlen(cmd) < 2 || strncasecmp(cmd, "AT", 2) != 0) {
        return -1;
    }
    /* The line end is ours: a CR or LF inside would smuggle in a second command. */
    if (strpbrk(cmd, "\r\n") != NULL) {
        return -1;
    }
    atcmd_t* rec = (atcmd_t*)calloc(1, sizeof(atcmd_t));
    if (rec == NULL) {
        return -1;
    }
    /* 197 characters, CR, LF and the closing zero fill the 200 bytes exactly; a longer command is
       cut but keeps its line end. */
    snprintf(rec->cmd, sizeof(rec->cmd), "%.197s\r\n", cmd);
    rec->cb = cb;
    uint32_t ms = 180000;
    if (strstr(rec->cmd, "EMPTY=") != NULL) {
        int32_t value = 0;
        /* "AT+EMPTY=500" gets a timeout of 500 ms; zero, a negative number or an unreadable one
           leaves the 180 s. */
        if (gsm_sscanf(rec->cmd, "AT+EMPTY=%d", &value) == 1 && value > 0) {
            ms = (uint32_t)value;
        }
    }
    /* Linked before sending, because the service may end the command and free the record before
       the send call returns. */
    atcmdLink(rec);
    if (gsm_SendAtCommand(base.io, rec->cmd, ms, 0, SendATCmdService, rec) <= 0) {
        atcmdFree(rec);
        return -1;
    }
    return 0;
}
