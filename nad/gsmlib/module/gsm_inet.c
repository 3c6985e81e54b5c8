/*
 * Runs the modem's packet-data connection: it prepares the module, stores the access point,
 * attaches and detaches on request and turns modem events into host callbacks. gsm_InitInet queues
 * the set-up commands and adds a routine that waits for modem and SIM before it writes the access
 * point. The +CGEV and +UREG handlers are registered once the detach at start has ended. An
 * accepted activation leads through AT+UIPADDR and AT+CGCONTRDP to the address reports. The static
 * record in holds the session, while pend holds the one connect or disconnect in progress and
 * keeps its count across a restart.
 */
#include "nad/gsmlib/module/gsm_inet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/common/serial_interface.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_check.h"
#include "nad/gsmlib/gsm/gsm_cmd_int.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/gsm/gsm_parser.h"
#include "nad/gsmlib/gsm/gsm_retry.h"
#include "nad/gsmlib/gsm/gsm_text.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_path.h"

_Static_assert(sizeof(gsm_apncfg_t) == 508, "configuration record of the local database");

#define DEVEL_MODE_FILE "/tmp/DEVEL_MODE"

/* gsm_InitInet zeroes this whole record, so a value that must last from one start to the next has
   to live outside it, as pend does. */
typedef struct {
    io_data_t* io;
    io_data_t* paramIo;
    int32_t connected;
    gsm_dynparams_t dyn;
    /* Last radio state taken from +UREG. The start value 8 is reported to the host as connection
       type 0. */
    int32_t psState;
    int step;
    gsm_apncfg_t cfg;
    gsm_conninfo_t info;
    gsm_ipconfig_t ip;
    int cid;
    /* While set, the next activation event is treated as unwanted and answered with a detach. */
    char noData;
    /* An activation arrived before the network registration; gsm_NetStateClbk raises the
       connection event later. */
    char postponed;
    char actFailures;
    /* Outside the record of the data model. */
    volatile int open;
    int headsRegistered;
    int firmware;
    /* Tells whether reportInfo has run since the start. Before that, lastInfo and lastOperator
       hold nothing to compare with. */
    int lastReported;
    gsm_conninfo_t lastInfo;
    char lastOperator[GSM_OPNAME_SIZE];
    int ceerApnMissing;
} gsm_inet_t;

/* The pending connect or disconnect survives a restart of the module. */
typedef struct {
    gsm_inet_cb_t cb;
    char cmd[101];
    /* Nonzero while a request is under way, which blocks a second one. It starts at 2 and drops by
       one with each failed final answer, so it also limits the retries. */
    volatile int counter;
    int detach;
} inet_pending_t;

static gsm_inet_t in;

/* Set by gsm_SetInternetConnection on the caller's thread, read on the gsmlib thread. */
static void setNoData(char value) {
    /* The release store pairs with the acquire load in gsm_InetEventService. */
    __atomic_store_n(&in.noData, value, __ATOMIC_RELEASE);
}
static inet_pending_t pend;
static gsm_apn_reader_t s_reader = gsm_ReadApn;

static const char kATE0[] = "ATE0\r\n";
static const char kCMEE1[] = "AT+CMEE=1\r\n";
static const char kUHSDUPAQ[] = "AT+UHSDUPA?\r\n";
static const char kUREG1[] = "AT+UREG=1\r\n";
static const char kUBMCONFQ[] = "AT+UBMCONF?\r\n";
static const char kUCGATT0[] = "AT+UCGATT=0\r\n";
static const char kCGEREP1[] = "AT+CGEREP=1\r\n";
static const char kCGATT0[] = "AT+CGATT=0\r\n";
static const char kCGATT1[] = "AT+CGATT=1\r\n";
static const char kCGDCONTQ[] = "AT+CGDCONT?\r\n";
static const char kCGACT1[] = "AT+CGACT=1\r\n";
static const char kCFUN4[] = "AT+CFUN=4\r\n";
static const char kCFUN1[] = "AT+CFUN=1\r\n";
static const char kCFUN11[] = "AT+CFUN=1,1\r\n";
static const char kCFUN16[] = "AT+CFUN=16\r\n";
static const char kEMPTY[] = "AT+EMPTY\r\n";
static const char kCEER[] = "AT+CEER\r\n";
static const char kUIPADDR[] = "AT+UIPADDR=\r\n";
static const char kCGCONTRDP[] = "AT+CGCONTRDP\r\n";

static int32_t send(const char* cmd, uint32_t ms, uint32_t queue, eng_cb_t cb, void* usrp) {
    /* Without an interface the result is 0. Callers take only a value above 0 as queued, so this
       case runs through the same path as a refused command. */
    return in.io != NULL ? gsm_SendAtCommand(in.io, cmd, ms, queue, cb, usrp) : 0;
}

static int registered(void) {
    int s = gsm_GetNetStat();
    /* State 1 is the home network and state 5 is roaming. */
    return s == 1 || s == 5;
}

void gsm_InetSetApnReader(gsm_apn_reader_t reader) {
    OSW_LIB_LOCK();
    /* Passing NULL brings back the default, so s_reader can be called without a check. */
    s_reader = reader != NULL ? reader : gsm_ReadApn;
}

/* ---- address texts ---- */

static int countChar(const char* s, char c) {
    int n = 0;
    for (; *s != '\0'; ++s) {
        n += *s == c;
    }
    return n;
}

/* Turns an IPv6 address written as sixteen decimal octets into eight hex groups; octets 32 and 1
   at the start become the group 2001. It returns 0 and leaves out untouched when the text has
   another shape, which lets ipv6Form keep IPv4 texts as they are. */
int gsm_DottedToIpv6(const char* in_, char* out, size_t size) {
    if (countChar(in_, '.') != 15) {
        return 0;
    }
    int32_t b[16];
    char fmt[64] = "%d";
    /* The finished format has 2 + 15 * 3 = 47 characters, which fits the 64 bytes with its
       terminator. */
    for (int i = 1; i < 16; ++i) {
        strcat(fmt, ".%d");
    }
    if (gsm_sscanf(in_, fmt, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10],
                   &b[11], &b[12], &b[13], &b[14], &b[15]) != 16) {
        return 0;
    }
    snprintf(out, size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
             b[0] & 0xff, b[1] & 0xff, b[2] & 0xff, b[3] & 0xff, b[4] & 0xff, b[5] & 0xff, b[6] & 0xff,
             b[7] & 0xff, b[8] & 0xff, b[9] & 0xff, b[10] & 0xff, b[11] & 0xff, b[12] & 0xff, b[13] & 0xff,
             b[14] & 0xff, b[15] & 0xff);
    return 1;
}

/* Packs a server address into 32 bits with the first octet highest: octets 1, 2, 3, 4 give
   0x01020304. Of an IPv6 text only the last two groups are kept. It must have all eight groups
   written out; a text shortened with a double colon gives 0, as does any other text that does not
   match. */
uint32_t gsm_DnsValue(const char* text) {
    int32_t a, b, c, d;
    /* The dots are counted first because the scan alone would also accept the first four numbers
       of a longer dotted text. */
    if (countChar(text, '.') == 3 && gsm_sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) == 4) {
        return ((uint32_t)(a & 0xff) << 24) | ((uint32_t)(b & 0xff) << 16) | ((uint32_t)(c & 0xff) << 8) |
               (uint32_t)(d & 0xff);
    }
    if (countChar(text, ':') == 7) {
        unsigned int g[8];
        if (sscanf(text, "%x:%x:%x:%x:%x:%x:%x:%x", &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6], &g[7]) ==
            8) {
            uint32_t v = ((uint32_t)(g[6] & 0xffff) << 16) | (g[7] & 0xffff);
            GSM_DBG(GSM_LOG_LEV3,
                    "%s only last 4 bytes of IpV6 converted as dns4bytes: 0x%x (wcc): ", "gsm_DnsValue", v);
            return v;
        }
    }
    return 0;
}

/* ---- reports ---- */

static void raiseConnState(void) {
    gsm_CallCallBack(CB_CONNSTATE, &in.connected);
}

/* Rebuilds in.info from the current operator, SIM and radio state and sends it to the host. With
   undefined set the connection type is forced to 0. The copies in lastInfo and lastOperator are
   what gsm_NetStateClbk later compares against to decide whether a new report is due. */
static void reportInfo(const gsm_apncfg_t* cfg, int undefined) {
    char code[GSM_OPCODE_SIZE] = "";
    char name[GSM_OPNAME_SIZE] = "";
    gsm_GetOperCode(code, sizeof(code));
    gsm_GetOperName(name, sizeof(name));
    memset(&in.info, 0, sizeof(in.info));
    in.info.mcc = (uint16_t)gsm_GetMCC(code);
    in.info.mnc = (uint16_t)gsm_GetMNC(code);
    int sim = gsm_GetPinState();
    in.info.simPresent = sim != SIM_UNKNOWN && sim != SIM_MISSING;
    in.info.roaming = gsm_GetNetStat() == 5;
    if (cfg != NULL) {
        /* downReport and gsm_NetStateClbk pass in.cfg itself, which needs no copy. */
        if (cfg != &in.cfg) {
            in.cfg = *cfg;
        }
        in.info.flag = cfg->apn[0] != '\0' ? cfg->flags[0] : 0;
        /* The last byte of the dns2 field is read as a value of its own. A server text long enough
           to fill the field overwrites it with the terminator. */
        in.info.cfgByte = cfg->dns2[sizeof(cfg->dns2) - 1];
        gsm_CopyBounded(in.cfg.operatorName, sizeof(in.cfg.operatorName), name);
        /* The host is given the module's own copy, because readConfiguration and
           gsm_CGCONTRDPService pass a record that lives on their stack. */
        in.info.cfg = &in.cfg;
    } else {
        in.info.cfgByte = 1;
    }
    if (undefined) {
        in.info.conType = 0;
    } else if (gsm_GetNetRAT() == 0) {
        in.info.conType = 1;
    } else {
        /* With a nonzero radio technology the last +UREG value is passed on, so 7 is reported as
           7, while the start value 8 becomes 0. gsm_NetStateClbk computes the same value and must
           follow any change made here. */
        in.info.conType = in.psState == 8 ? 0 : in.psState;
    }
    in.lastInfo = in.info;
    gsm_CopyBounded(in.lastOperator, sizeof(in.lastOperator), name);
    in.lastReported = 1;
    gsm_CallCallBack(CB_CONNINFO, &in.info);
}

static void clearIpConfig(void) {
    memset(&in.ip, 0, sizeof(in.ip));
    gsm_CallCallBack(CB_IPCONFIG, &in.ip);
}

/* ---- pending connect/disconnect ---- */

static void gsm_RefreshConnectionState(void);
static void gsm_DelayedDetach(void);
static void gsm_StartupLockRelease(void);

/* Ends the pending request, if there is one. The record is cleared before the callback runs, so
   the callback can start a new request at once instead of being refused as already in progress. An
   error of -1 stands for success: the event handler passes it when the expected PDN line arrives. */
static void pendingDone(int error) {
    gsm_inet_cb_t cb = pend.cb;
    pend.cb = NULL;
    pend.counter = 0;
    if (cb != NULL) {
        cb(error);
    }
}

static int32_t gsm_SetInternetConnectionService(io_data_t* io);

static void ceerApnMissingDone(void) {
    pendingDone(in.ceerApnMissing ? 1551 : 100);
}

/* Reads the extended error report asked for after error 2000. The flag is cleared when the command
   goes out, set by a line that names the access point, and turned into the result 1551 or 100 with
   the final answer. */
static int32_t ceerApnService(io_data_t* io) {
    if (io->CurrentCmd->state == CMD_SENT) {
        in.ceerApnMissing = 0;
    } else if (io->CurrentCmd->state == CMD_LINE) {
        if (strstr(io->buffer, "Missing or unknown APN") != NULL) {
            in.ceerApnMissing = 1;
        }
    } else if (gsm_IsFinal(io)) {
        ceerApnMissingDone();
    }
    return 2;
}

/* Judges the final answer to an attach or detach. An OK does not finish the request: the callback
   waits for the +CGEV line, or for gsm_RefreshConnectionState after 120 seconds. An error is
   retried, translated or handed to the callback, depending on its code and on the direction of the
   request. */
static int32_t gsm_SetInternetConnectionService(io_data_t* io) {
    static const char tag[] = "gsm_SetInternetConnectionService";
    if (!gsm_IsFinal(io)) {
        return 2;
    }
    if (io->CurrentCmd->state == CMD_OK) {
        in.actFailures = 0;
        /* A successful detach clears the flag too; otherwise the next activation would be
           rejected. */
        setNoData(0);
        eng_StopTimer(gsm_StartupLockRelease);
        eng_StopTimer(gsm_RefreshConnectionState);
        eng_StartSingleTimer(120000, gsm_RefreshConnectionState);
        return 2;
    }
    /* The count before the decrement is 2 at the first failure and 1 at the second. */
    int was = pend.counter;
    pend.counter--;
    int error = io->cme;
    /* Error 100 earns one repeat of the same command, at the first failure only. If the repeat
       cannot be queued, control falls through to the end and the error is reported. */
    if (error == 100 && was == 2) {
        GSM_WRN(GSM_LOG_LEV1, "%s: postpone action !", tag);
        send(kEMPTY, 5000, 0, NULL, NULL);
        if (send(pend.cmd, 150000, 0, gsm_SetInternetConnectionService, NULL) > 0) {
            return 2;
        }
    } else if (error == 133 && pend.counter > 0) {
        GSM_WRN(GSM_LOG_LEV1, "%s: try to connect by CGATT !", tag);
        send(kCEER, 181000, 0, NULL, NULL);
        send(kEMPTY, 5000, 0, NULL, NULL);
        gsm_CopyBounded(pend.cmd, sizeof(pend.cmd), kCGATT1);
        if (send(pend.cmd, 180000, 0, gsm_SetInternetConnectionService, NULL) > 0) {
            return 2;
        }
    } else if (error == 148 && pend.detach) {
        GSM_WRN(GSM_LOG_LEV1,
                "%s: error 148 for detach ! => fake OK result instead of ublox worrkarround "
                "COPS=2/CGATT=0/COPS=0",
                tag);
        /* The detach is reported as successful. If the state still says connected although radio
           access is gone, no event may follow, so the disconnect lines are produced here to bring
           the state back in step. */
        pendingDone(-1);
        if (in.connected && in.psState == 0) {
            GSM_WRN(GSM_LOG_LEV1,
                    "%s Detach error & missing PDN notification while inconsistent connection state "
                    "[connected]  & "
                    "connection type [unregistered] -> simulate disconnection event",
                    tag);
            gsm_SimulateDisconnectedPDN();
        }
        return 2;
    } else if (error == 2000 && !pend.detach) {
        /* The request stays pending while the reason is fetched; ceerApnService ends it. Only when
           that query cannot be queued is the plain 100 reported here. */
        if (send(kCEER, 180000, 0, ceerApnService, NULL) > 0) {
            return 2;
        }
        pendingDone(100);
        return 2;
    } else if (error == 30 && !pend.detach) {
        /* The first three of these failures are only reported. The fourth starts the count again
           and, when radio state 7 is shown without a connection, resets the module before the
           error goes to the callback. */
        if (++in.actFailures > 3) {
            in.actFailures = 0;
            if (!in.connected && in.psState == 7) {
                GSM_WRN(GSM_LOG_LEV1,
                        "%s inconsistent connection state [disconnected]  & connection type [lte] after "
                        "failed attach "
                        "request -> reset of gsm module",
                        tag);
                gsm_ResetSim(NULL);
            }
        }
        pendingDone(30);
        return 2;
    }
    in.actFailures = 0;
    pendingDone(error);
    return 2;
}

/* A command that cannot be queued drops the request without calling its callback.
   gsm_SetInternetConnection passes the -1 on to its caller as the answer. */
static int queuePending(void) {
    if (send(pend.cmd, 181000, 0, gsm_SetInternetConnectionService, NULL) <= 0) {
        pend.cb = NULL;
        pend.counter = 0;
        return -1;
    }
    return 0;
}

/* Either this state change or the 20 second timer releases a postponed detach. Whichever comes
   first cancels the other, so that the command is not queued twice. */
static void extStateClbk(void* data) {
    GSM_DBG(GSM_LOG_LEV2, "%s:ExtNetworkStat:%d", "gsm_ExtNetStateClbk", data != NULL ? *(int32_t*)data : -1);
    GSM_INF(GSM_LOG_LEV1, "%s execute delayed detach", "gsm_ExtNetStateClbk");
    gsm_UnregisterCallBack(CB_EXTNETSTATE);
    eng_StopTimer(gsm_DelayedDetach);
    queuePending();
}

static void gsm_DelayedDetach(void) {
    GSM_WRN(GSM_LOG_LEV1, "%s timeout for ext net state change -> try to detach now", "gsm_DelayedDetach");
    gsm_UnregisterCallBack(CB_EXTNETSTATE);
    queuePending();
}

/* Frees the count that a request left behind before a restart. There is no callback to run,
   because releaseRequests has already ended it with GSM_RESULT_CLOSED. */
static void gsm_StartupLockRelease(void) {
    pend.counter = 0;
    pend.cb = NULL;
    GSM_INF(GSM_LOG_LEV1, "%s released prev. connect session -> there is possible connect internet from now",
            "gsm_StartupLockRelease");
}

/* Starts a connect (1) or disconnect (0). The answer 0 means that the request was accepted and its
   outcome goes to cb; 6 means already connected, and -1 means refused, in which case cb is not
   kept. */
int gsm_SetInternetConnection(int connect, gsm_inet_cb_t cb) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_SetInternetConnection";
    if (!in.open || (connect != 0 && connect != 1)) {
        return -1;
    }
    if (pend.counter != 0) {
        GSM_WRN(GSM_LOG_LEV1, "%s: already in progress !", tag);
        return -1;
    }
    if (connect == 0) {
        GSM_INF(GSM_LOG_LEV1, "%s : disconnect requested !", tag);
        /* Set before the test for a connection, so even a disconnect refused for lack of one makes
           the next activation event end in a detach. */
        setNoData(1);
        if (!in.connected) {
            return -1;
        }
        int s = gsm_GetNetStat();
        /* In registration states 0 and 2 there is no network to detach from, so the radio is
           switched off with AT+CFUN=4 and on again with AT+CFUN=1. Only the second command is
           watched for the result. */
        if (s != 0 && s != 2) {
            gsm_CopyBounded(pend.cmd, sizeof(pend.cmd), kCGATT0);
        } else {
            send(kCFUN4, 50000, 0, NULL, NULL);
            send(kEMPTY, 5000, 0, NULL, NULL);
            gsm_CopyBounded(pend.cmd, sizeof(pend.cmd), kCFUN1);
        }
        pend.detach = 1;
        pend.cb = cb;
        /* Set before a possible wait, so that further requests are refused while the detach is
           still postponed. */
        pend.counter = 2;
        int ext = gsm_GetExtNetStat();
        /* In these four extended states AT+CGATT=0 is held back until CB_EXTNETSTATE fires or 20
           seconds pass. The radio restart chosen for states 0 and 2 is sent without waiting. */
        if (strcmp(pend.cmd, kCGATT0) == 0 && (ext == 6 || ext == 7 || ext == 9 || ext == 10)) {
            GSM_WRN(GSM_LOG_LEV1, "%s : PDN detach postponed until extended network state change ", tag);
            gsm_RegisterCallBack(CB_EXTNETSTATE, extStateClbk, 0);
            eng_StopTimer(gsm_DelayedDetach);
            eng_StartSingleTimer(20000, gsm_DelayedDetach);
            return 0;
        }
        return queuePending();
    }
    if (!registered()) {
        GSM_WRN(GSM_LOG_LEV1, "%s : network  not registered", tag);
        return -1;
    }
    if (in.connected) {
        return 6;
    }
    gsm_apncfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    /* The settings are read only as a condition for connecting. AT+CGACT=1 carries no access point
       and relies on the context written earlier by gsm_SetInternetConnectionParam. */
    if (s_reader(&cfg) != 0) {
        GSM_WRN(GSM_LOG_LEV1, "%s: could not read settings for current sim !", tag);
        return -1;
    }
    if (cfg.apn[0] == '\0') {
        GSM_WRN(GSM_LOG_LEV1, "%s: aborted - there is missing connection params for curr sim card", tag);
        return -1;
    }
    GSM_INF(GSM_LOG_LEV1, "%s: start connection with stored apn ", tag);
    gsm_CopyBounded(pend.cmd, sizeof(pend.cmd), kCGACT1);
    /* Without this the activation caused by this very request would be taken as unwanted and
       detached. */
    setNoData(0);
    pend.detach = 0;
    pend.cb = cb;
    pend.counter = 2;
    return queuePending();
}

/* ---- access point ---- */

typedef struct {
    gsm_inet_cb_t cb;
    /* Keeps the finished command so that it can be sent again after an error without the settings
       it was built from. */
    char cmd[72];
    int repeats;
    int used;
} apn_rec_t;

/* Records of access-point requests in flight. Static, so that a request whose command is
 * dropped with its interface (the module died, the library restarts) loses nothing; the
 * pool is free again after every close. */
static apn_rec_t s_apnRecs[4];

/* Returns NULL when all four records are taken. The text of the previous request stays in cmd, so
   the caller must write it before sending. */
static apn_rec_t* apnRecTake(void) {
    for (size_t i = 0; i < sizeof(s_apnRecs) / sizeof(s_apnRecs[0]); ++i) {
        /* The library thread and the host may both ask. */
        if (__sync_bool_compare_and_swap(&s_apnRecs[i].used, 0, 1)) {
            s_apnRecs[i].cb = NULL;
            s_apnRecs[i].repeats = 0;
            return &s_apnRecs[i];
        }
    }
    return NULL;
}

static int32_t gsm_SetInternetConnectionParamService(io_data_t* io) {
    if (!gsm_IsFinal(io)) {
        return 2;
    }
    apn_rec_t* r = (apn_rec_t*)io->CurrentCmd->usrp;
    /* Two repeats are allowed, which makes three attempts in all: repeats goes from 0 to 1 to 2,
       and the third error is reported. If a repeat cannot be queued, the error is reported at
       once. */
    if (io->CurrentCmd->state != CMD_OK && r->repeats < 2) {
        r->repeats++;
        GSM_WRN(GSM_LOG_LEV1, "%s: postpone action !", "gsm_SetInternetConnectionParamService");
        send(kEMPTY, 5000, 0, NULL, NULL);
        if (send(r->cmd, 10000, 0, gsm_SetInternetConnectionParamService, r) > 0) {
            return 2;
        }
    }
    /* The callback is copied out first, because another caller may claim and overwrite the record
       as soon as used is 0. */
    gsm_inet_cb_t cb = r->cb;
    __atomic_store_n(&r->used, 0, __ATOMIC_RELEASE);
    if (cb != NULL) {
        cb(io->cme);
    }
    return 2;
}

/* Replaces the context cid: detach, delete, set the default bearer, define the context. cb hears
   only about the last command, the results of the others are not watched. The settings are not
   kept after the call, since the command text is all a repeat needs. */
int gsm_SetInternetConnectionParam(int cid, const gsm_apncfg_t* cfg, gsm_inet_cb_t cb) {
    OSW_LIB_LOCK();
    /* Indexed by pdpType. Entry 0 only fills the place, as values outside 1 to 3 are refused
       before the table is used. */
    static const char* const kTypes[] = {"", "IP", "IPV4V6", "IPV6"};
    if (!in.open || cfg == NULL) {
        return -1;
    }
    /* One byte larger than the field, so a field filled to its end without a terminator is copied
       whole and still ends properly. */
    char apn[sizeof(cfg->apn) + 1];
    gsm_CopyBounded(apn, sizeof(apn), cfg->apn);
    /* The name is placed between quotes in two commands below, so it has to pass this check before
       either text is built. */
    if (!gsm_IsValidApn(apn, sizeof(cfg->apn) - 1)) {
        GSM_WRN(GSM_LOG_LEV1, "%s: refused apn", "gsm_SetInternetConnectionParam");
        return -1;
    }
    static char s_cgdel[32];
    static char s_dflt[80];
    snprintf(s_cgdel, sizeof(s_cgdel), "AT+CGDEL=%d\r\n", cid);
    send(kCGATT0, 181000, 0, NULL, NULL);
    send(s_cgdel, 20000, 0, NULL, NULL);
    if (cfg->pdpType < 1 || cfg->pdpType > 3) {
        return -1;
    }
    apn_rec_t* r = apnRecTake();
    if (r == NULL) {
        return -1;
    }
    r->cb = cb;
    snprintf(s_dflt, sizeof(s_dflt), "AT+UCGDFLT=1,\"%s\",\"%s\"\r\n", kTypes[cfg->pdpType], apn);
    snprintf(r->cmd, sizeof(r->cmd), "AT+CGDCONT=%d,\"%s\",\"%s\"\r\n", cid, kTypes[cfg->pdpType], apn);
    send(s_dflt, 180000, 0, NULL, NULL);
    if (send(r->cmd, 30000, 0, gsm_SetInternetConnectionParamService, r) <= 0) {
        __atomic_store_n(&r->used, 0, __ATOMIC_RELEASE);
        return -1;
    }
    /* From here on an activation that the host has not asked for is detached again, until
       gsm_SetInternetConnection clears the flag for a connect. */
    setNoData(1);
    return 0;
}

/* ---- events ---- */

static void gsm_NwDeactWait(void);
static void gsm_PsCheck(void);

/* Tells the host that the link is gone in a fixed order: empty addresses, connection info, then
   the state. The stored settings are repeated if the last report carried them. */
static void downReport(void) {
    clearIpConfig();
    reportInfo(in.lastReported && in.info.cfg != NULL ? &in.cfg : NULL, 0);
    raiseConnState();
}

/* Runs 60 seconds after the network dropped a context. If a new activation has arrived meanwhile,
   connected is set again and nothing is reported. */
static void gsm_NwDeactWait(void) {
    if (!in.open || in.connected) {
        return;
    }
    send(kCGATT0, 181000, 0, NULL, NULL);
    downReport();
}

static int32_t gsm_UIPADDRService(io_data_t* io);

/* Follows the context events of the modem. The line "+CGEV: NW PDN DEACT 1" gives the originator
   NW, the action DEACT and cid 1; lines of another shape, or with cid 0, are ignored. An
   activation starts the address queries, and any other action counts as the loss of the
   connection. */
static int32_t gsm_InetEventService(io_data_t* io) {
    static const char tag[] = "gsm_InetEventService";
    if (!in.open) {
        return 2;
    }
    char line[GSM_LINE_SIZE + 1];
    gsm_CopyBounded(line, sizeof(line), io->buffer);
    line[strcspn(line, "\r\n")] = '\0';
    char orig[16] = "";
    char action[16] = "";
    int32_t cid = 0;
    if (gsm_sscanf(line, "+CGEV: %15s PDN %15s %d", orig, action, &cid) != 3) {
        return 2;
    }
    GSM_DBG(GSM_LOG_LEV2, "%s act.orginator: %s cid: %d %s", tag, orig, (int)cid, action);
    if (cid == 0) {
        return 2;
    }
    in.cid = cid;
    if (strcmp(action, "ACT") == 0) {
        if (__atomic_load_n(&in.noData, __ATOMIC_ACQUIRE)) {
            GSM_WRN(GSM_LOG_LEV1, "unexpected data connection -> disconnect");
            send(kCGATT0, 181000, 0, NULL, NULL);
            /* One detach answers one unwanted activation; the flag is then used up. */
            setNoData(0);
            return 2;
        }
        send(kCGDCONTQ, 10000, 0, NULL, NULL);
        send(kUIPADDR, 10000, 0, gsm_UIPADDRService, NULL);
        /* gsm_UIPADDRService goes on to the address details only while this is set. */
        in.connected = 1;
        if (cid == 4) {
            eng_StopTimer(gsm_NwDeactWait);
        }
        /* Without registration the host is not told yet. A running refresh timer is deliberately
           left alone in that case and limits the wait. */
        if (registered()) {
            eng_StopTimer(gsm_RefreshConnectionState);
            raiseConnState();
        } else {
            GSM_WRN(GSM_LOG_LEV1, "%s : network  not registered => postpone connection event", tag);
            in.postponed = 1;
        }
    } else {
        in.connected = 0;
        eng_StopTimer(gsm_RefreshConnectionState);
        eng_StopTimer(gsm_PsCheck);
        /* A loss started on the device side is final and reported at once, and so is one while no
           local SIM is present and the SAP state is 1. When the network is the origin, a new
           context may follow, so the report waits for gsm_NwDeactWait. */
        if (strcmp(orig, "ME") == 0 || strcmp(orig, "AP") == 0 ||
            (!gsm_IsLocalSimPresent() && gsm_GetSapConState() == 1)) {
            downReport();
        } else if (strcmp(orig, "NW") == 0) {
            GSM_WRN(GSM_LOG_LEV1, "network changed cid -> wait for connection ");
            eng_StopTimer(gsm_NwDeactWait);
            eng_StartSingleTimer(60000, gsm_NwDeactWait);
        }
    }
    /* Either kind of event completes the request. A count left from before a restart has no
       callback; it is not touched here but released by its own timer. */
    if (pend.counter != 0 && pend.cb != NULL) {
        pendingDone(-1);
    }
    return 2;
}

/* All conditions are tested again, because radio access or the context may have changed during the
   25 seconds before this runs. */
static void gsm_PsCheck(void) {
    if (in.open && in.psState == 0 && in.connected && registered()) {
        GSM_WRN(GSM_LOG_LEV1, "%s PDN context still active without radio access -> detach", "gsm_PsCheck");
        send(kCGATT0, 181000, 0, NULL, NULL);
    }
}

int gsm_SetPSState(int state) {
    OSW_LIB_LOCK();
    /* The host hears only of changes. As the record starts with 8, a first value of 0 is reported
       too. */
    if (state != in.psState) {
        in.psState = state;
        gsm_CallCallBack(CB_PSSTATE, &in.psState);
    }
    return 0;
}

static int32_t gsm_PSRadioCapEventService(io_data_t* io) {
    static const char tag[] = "gsm_PSRadioCapEventService";
    int32_t v;
    if (!in.open || gsm_sscanf(io->buffer, "+UREG:%d", &v) != 1) {
        return 2;
    }
    GSM_DBG(GSM_LOG_LEV2, "%s contype: %d", tag, (int)v);
    gsm_SetPSState(v);
    /* A context that is still active without radio access gets 25 seconds to recover before
       gsm_PsCheck detaches it. Any other combination cancels a check already running. */
    if (in.psState == 0 && in.connected && registered()) {
        GSM_WRN(GSM_LOG_LEV1,
                "%s :PDN context active while undefined radio access -> start timer for PDN context change",
                tag);
        eng_StopTimer(gsm_PsCheck);
        eng_StartSingleTimer(25000, gsm_PsCheck);
    } else {
        eng_StopTimer(gsm_PsCheck);
    }
    return 2;
}

/* Runs when no PDN event followed an accepted command within 120 seconds. It queues a detach, ends
   the request with -1 so that new ones are possible, and then either produces the missing
   disconnect or repeats the current state to the host. */
static void gsm_RefreshConnectionState(void) {
    static const char tag[] = "gsm_RefreshConnectionState";
    if (!in.open) {
        return;
    }
    send(kCGATT0, 181000, 0, NULL, NULL);
    pendingDone(-1);
    if (in.connected && in.psState == 0) {
        GSM_WRN(
            GSM_LOG_LEV1,
            "%s missing PDN notification while inconsistent connection state [connected]  & connection type "
            "[unregistered] -> simulate disconnection event",
            tag);
        gsm_SimulateDisconnectedPDN();
    } else {
        raiseConnState();
    }
}

/* Writes the lines the modem would send itself, for contexts 4 and 1. With AP as originator,
   gsm_InetEventService takes them as a final loss and sends the usual reports, so no second
   clean-up path is needed. */
int gsm_SimulateDisconnectedPDN(void) {
    OSW_LIB_LOCK();
    mux_write_data(4, "+CGEV: AP PDN DEACT 4\r\n");
    mux_write_data(4, "+CGEV: AP PDN DEACT 1\r\n");
    return 0;
}

/* ---- addresses ---- */

/* The line with quotes and commas read as blanks. */
static void blankLine(const char* buffer, char* out, size_t size) {
    gsm_CopyBounded(out, size, buffer);
    out[strcspn(out, "\r\n")] = '\0';
    gsm_ReplaceCharacters(out, '"', ' ');
    gsm_ReplaceCharacters(out, ',', ' ');
}

/* Separates an address from the mask joined to it by a dot. Seven dots mean IPv4: of eight numbers
   the first four go to addr and the last four to mask. Thirty-one dots mean IPv6 with sixteen
   octets for each half. With any other count both outputs keep what the caller put there. */
static void splitAddress(const char* text, char* addr, char* mask, size_t size) {
    int dots = countChar(text, '.');
    GSM_DBG(GSM_LOG_LEV3, "%s dots:%d  ", "gsm_CGCONTRDPService", dots);
    int32_t b[32];
    if (dots == 7 && gsm_sscanf(text, "%d.%d.%d.%d.%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                                &b[6], &b[7]) == 8) {
        snprintf(addr, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        snprintf(mask, size, "%d.%d.%d.%d", b[4], b[5], b[6], b[7]);
    } else if (dots == 31) {
        const char* p = text;
        for (int i = 0; i < 32; ++i) {
            b[i] = atoi(p);
            const char* dot = strchr(p, '.');
            /* After the last number no dot is left and the pointer stays where it is. */
            p = dot != NULL ? dot + 1 : p;
        }
        char half[80];
        for (int part = 0; part < 2; ++part) {
            char* out = part == 0 ? addr : mask;
            const int32_t* v = b + part * 16;
            snprintf(half, sizeof(half),
                     "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", v[0] & 0xff,
                     v[1] & 0xff, v[2] & 0xff, v[3] & 0xff, v[4] & 0xff, v[5] & 0xff, v[6] & 0xff,
                     v[7] & 0xff, v[8] & 0xff, v[9] & 0xff, v[10] & 0xff, v[11] & 0xff, v[12] & 0xff,
                     v[13] & 0xff, v[14] & 0xff, v[15] & 0xff);
            gsm_CopyBounded(out, size, half);
        }
    }
}

/* Converts in place through a separate buffer, since the text is still the source while the result
   is built. Texts that are not sixteen octets stay unchanged. */
static void ipv6Form(char* text, size_t size) {
    char out[80];
    if (gsm_DottedToIpv6(text, out, sizeof(out))) {
        gsm_CopyBounded(text, size, out);
    }
}

/* Takes an address line of AT+CGCONTRDP. in.dyn receives what the network assigned, in.ip what is
   to be used after the stored settings are applied. The host gets the parameters first, then the
   addresses, then the connection info. */
static int32_t gsm_CGCONTRDPService(io_data_t* io) {
    static const char tag[] = "gsm_CGCONTRDPService";
    if (!in.open || io->CurrentCmd->state != CMD_LINE) {
        return 2;
    }
    char line[GSM_LINE_SIZE + 1];
    blankLine(io->buffer, line, sizeof(line));
    int32_t cid = 0, bearer = 0;
    char apn[GSM_LINE_SIZE + 1], local[GSM_LINE_SIZE + 1], gw[GSM_LINE_SIZE + 1], d1[GSM_LINE_SIZE + 1],
        d2[GSM_LINE_SIZE + 1];
    /* Quotes and commas have become blanks, so an empty field disappears, the count falls below 7
       and the line is ignored. The widths of 512 require that GSM_LINE_SIZE is not smaller than
       that. */
    if (gsm_sscanf(line, "+CGCONTRDP: %d %d %512s %512s %512s %512s %512s", &cid, &bearer, apn, local, gw, d1,
                   d2) != 7 ||
        cid == 0) {
        return 2;
    }
    gsm_dynparams_t* dyn = &in.dyn;
    memset(dyn, 0, sizeof(*dyn));
    dyn->cid = cid;
    dyn->bearer = bearer;
    gsm_CopyBounded(dyn->apn, sizeof(dyn->apn), apn);
    gsm_CopyBounded(dyn->localAddrMask, sizeof(dyn->localAddrMask), local);
    gsm_CopyBounded(dyn->gateway, sizeof(dyn->gateway), gw);
    gsm_CopyBounded(dyn->dns1, sizeof(dyn->dns1), d1);
    gsm_CopyBounded(dyn->dns2, sizeof(dyn->dns2), d2);
    GSM_DBG(GSM_LOG_LEV2, "%s apn: %s ;", tag, dyn->apn);
    /* The local address is not converted here, because splitAddress has to count the dots of the
       raw text. */
    ipv6Form(dyn->gateway, sizeof(dyn->gateway));
    ipv6Form(dyn->dns1, sizeof(dyn->dns1));
    ipv6Form(dyn->dns2, sizeof(dyn->dns2));
    GSM_DBG(GSM_LOG_LEV2, "%s priDNS: %s ; secDNS: %s; locadrwithm:%s", tag, dyn->dns1, dyn->dns2,
            dyn->localAddrMask);
    gsm_apncfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    int haveCfg = s_reader(&cfg) == 0;
    gsm_CopyBounded(cfg.apn, sizeof(cfg.apn), dyn->apn);
    GSM_DBG(GSM_LOG_LEV2, "%s autoDNS=%d", tag, cfg.autoDns);
    /* The network's name servers are used when the settings ask for it or could not be read;
       otherwise the stored ones stay. */
    if (cfg.autoDns || !haveCfg) {
        gsm_CopyBounded(cfg.dns1, sizeof(cfg.dns1), dyn->dns1);
        gsm_CopyBounded(cfg.dns2, sizeof(cfg.dns2), dyn->dns2);
    }
    char addr[80] = "", mask[80] = "";
    splitAddress(dyn->localAddrMask, addr, mask, sizeof(addr));
    in.ip.cid = cid;
    gsm_CopyBounded(in.ip.gateway, sizeof(in.ip.gateway), dyn->gateway);
    gsm_CopyBounded(in.ip.dns1, sizeof(in.ip.dns1), cfg.dns1);
    gsm_CopyBounded(in.ip.dns2, sizeof(in.ip.dns2), cfg.dns2);
    gsm_CopyBounded(in.ip.local, sizeof(in.ip.local), addr);
    gsm_CopyBounded(in.ip.mask, sizeof(in.ip.mask), mask);
    /* The numbers follow the servers chosen above, while the texts in dyn remain those of the
       network. With stored servers the two therefore differ. */
    dyn->dns1Value = gsm_DnsValue(cfg.dns1);
    dyn->dns2Value = gsm_DnsValue(cfg.dns2);
    gsm_CallCallBack(CB_DYNPARAMS, dyn);
    GSM_DBG(GSM_LOG_LEV2, "%s IPCONF: locddr: %s", tag, in.ip.local);
    GSM_DBG(GSM_LOG_LEV2, "%s IPCONF: netmask:%s", tag, in.ip.mask);
    GSM_DBG(GSM_LOG_LEV2, "%s IPCONF: gwaddr:%s", tag, in.ip.gateway);
    GSM_DBG(GSM_LOG_LEV2, "%s IPCONF: dnspriaddr:%s, dnssecaddr:%s", tag, in.ip.dns1, in.ip.dns2);
    GSM_DBG(GSM_LOG_LEV2, "%s IPCONF: ptpaddr:%s", tag, in.ip.ptp);
    gsm_CallCallBack(CB_IPCONFIG, &in.ip);
    reportInfo(&cfg, 0);
    return 2;
}

/* The answer line supplies the peer address, which must be in in.ip before the full set is
   reported. The details are requested only after the OK, and not at all if the connection was lost
   in between. */
static int32_t gsm_UIPADDRService(io_data_t* io) {
    static const char tag[] = "gsm_UIPADDRService";
    if (!in.open) {
        return 2;
    }
    uint32_t st = io->CurrentCmd->state;
    if (st == CMD_LINE) {
        char line[GSM_LINE_SIZE + 1];
        blankLine(io->buffer, line, sizeof(line));
        GSM_DBG(GSM_LOG_LEV3, "%s io: %s ;", tag, line);
        int32_t cid = 0;
        char ifname[GSM_LINE_SIZE + 1], addr[GSM_LINE_SIZE + 1];
        if (gsm_sscanf(line, "+UIPADDR: %d %512s %512s", &cid, ifname, addr) == 3) {
            in.ip.cid = cid;
            gsm_CopyBounded(in.ip.ptp, sizeof(in.ip.ptp), addr);
            GSM_DBG(GSM_LOG_LEV2, "%s: ifaceid:%s, ifaceaddr:%s -> ptpaddr:%s", tag, ifname, addr, in.ip.ptp);
        }
    } else if (st == CMD_OK && in.connected) {
        send(kCGCONTRDP, 180000, 0, gsm_CGCONTRDPService, NULL);
    }
    return 2;
}

/* ---- provider changes ---- */

static void gsm_NetStateClbk(void* data) {
    static const char tag[] = "gsm_NetStateClbk";
    const gsm_provider_t* p = (const gsm_provider_t*)data;
    if (!in.open || p == NULL) {
        return;
    }
    GSM_DBG(GSM_LOG_LEV2, "%s: ********** PROVIDER **********", tag);
    GSM_DBG(GSM_LOG_LEV2, "%s:Name:%s", tag, p->name);
    GSM_DBG(GSM_LOG_LEV2, "%s:Code:%s", tag, p->code);
    GSM_DBG(GSM_LOG_LEV2, "%s:Stat:%d", tag, p->regState);
    GSM_DBG(GSM_LOG_LEV2, "%s:RegMode:%s", tag, p->regMode ? "manual" : "auto");
    GSM_DBG(GSM_LOG_LEV2, "%s: ********************", tag);
    int sim = gsm_GetPinState();
    /* The loss of the SIM is not reported from here; closeStep does that. */
    if (sim == SIM_UNKNOWN || sim == SIM_MISSING) {
        return;
    }
    int reg = p->regState == 1 || p->regState == 5;
    if (in.postponed && reg) {
        in.postponed = 0;
        GSM_INF(GSM_LOG_LEV1, "%s : network  registered => notify postponed connection state", tag);
        eng_StopTimer(gsm_RefreshConnectionState);
        raiseConnState();
    }
    if (!in.lastReported) {
        return;
    }
    int mcc = gsm_GetMCC(p->code), mnc = gsm_GetMNC(p->code);
    int conType = gsm_GetNetRAT() == 0 ? 1 : (in.psState == 8 ? 0 : in.psState);
    /* After a report without an access point the type stays 0, so that the radio state alone does
       not count as a change. */
    if (in.lastInfo.conType == 0 && in.info.cfg == NULL) {
        conType = 0;
    }
    const char* name = reg ? p->name : "";
    if (mcc != in.lastInfo.mcc || mnc != in.lastInfo.mnc || (p->regState == 5) != in.lastInfo.roaming ||
        conType != in.lastInfo.conType || strcmp(name, in.lastOperator) != 0) {
        reportInfo(in.info.cfg != NULL ? &in.cfg : NULL, in.info.cfg == NULL);
    }
}

/* ---- module preparation ---- */

static int develMode(void) {
    /* A path that cannot be built counts as the mode being off. */
    char path[512];
    return tarn_path(path, sizeof(path), DEVEL_MODE_FILE) >= 0 && access(path, F_OK) == 0;
}

static int32_t cfun16Service(io_data_t* io) {
    char id[8];
    if (io->CurrentCmd->state == CMD_OK && GetProductId(id) < 0) {
        gsm_SetInternalState(9);
    }
    return 2;
}

/* The first value is skipped, so "+UHSDUPA: 1,24" gives category 24. Only this one is rewritten to
   14; after the restart the answer no longer matches, which keeps the module from restarting again
   and again. */
static int32_t uhsdupaService(io_data_t* io) {
    int32_t cat;
    if (io->CurrentCmd->state == CMD_LINE && gsm_sscanf(io->buffer, "+UHSDUPA: %*d,%d", &cat) == 1 &&
        cat == 24) {
        GSM_WRN(GSM_LOG_LEV1, "%s switch cat %d to 14 && reboot", "gsm_UHSDUPAService", (int)cat);
        send("AT+UHSDUPA=1,14,1,6\r\n", 30000, 0, NULL, NULL);
        send(kCFUN16, 5000, 0, cfun16Service, NULL);
    }
    return 2;
}

static int32_t uusbconfService(io_data_t* io) {
    static const char tag[] = "gsm_UUSBCONFService";
    int32_t mode;
    if (io->CurrentCmd->state != CMD_LINE || gsm_sscanf(io->buffer, "+UUSBCONF: %d", &mode) != 1) {
        return 2;
    }
    int devel = develMode();
    int wanted = devel ? 12 : 13;
    /* The restart is tied to a difference, so a module that already has the wanted mode is left
       running. */
    if (mode != wanted) {
        if (devel) {
            GSM_WRN(GSM_LOG_LEV1, "%s USB mode & development mode %d -> switch to :12 & reboot", tag,
                    (int)mode);
        } else {
            GSM_WRN(GSM_LOG_LEV1, "%s USB mode %d -> switch to :13 & reboot", tag, (int)mode);
        }
        send(devel ? "AT+UUSBCONF=12\r\n" : "AT+UUSBCONF=13\r\n", 10000, 0, NULL, NULL);
        send(kCFUN11, 10000, 0, NULL, NULL);
    }
    return 2;
}

static int firmwareNumber(void) {
    char fw[64];
    int32_t major, minor;
    if (gsm_GetModuleFirmware(fw, sizeof(fw)) != 0 || gsm_sscanf(fw, "%d.%d", &major, &minor) != 2) {
        return -1;
    }
    GSM_INF(GSM_LOG_LEV1, "Firmware: %d.%d", (int)major, (int)minor);
    /* Version 16.3 becomes 1603, which makes versions comparable as long as the minor number stays
       below 100. An unreadable version gives -1 and thus counts as older firmware. */
    return major * 100 + minor;
}

static int32_t ubmconfService(io_data_t* io) {
    int32_t mode;
    if (io->CurrentCmd->state != CMD_LINE || gsm_sscanf(io->buffer, "+UBMCONF: %d", &mode) != 1) {
        return 2;
    }
    int fw = firmwareNumber();
    int isNew = fw >= 1603;
    /* With boot mode 2 in place only the USB mode remains to be checked, and only from firmware
       16.3 on. Otherwise both are written and the module restarts once. The value 13 is written
       even in development mode; the next start then finds boot mode 2, and uusbconfService changes
       it to 12. */
    if (mode == 2) {
        if (isNew) {
            send("AT+UUSBCONF?\r\n", 10000, 0, uusbconfService, NULL);
        }
        return 2;
    }
    GSM_WRN(GSM_LOG_LEV1, "%s Boot Mode %d -> switch to : 2 & reboot", "gsm_UBMCONFService", (int)mode);
    send("AT+UBMCONF=2\r\n", 10000, 0, NULL, NULL);
    if (isNew) {
        send("AT+UUSBCONF=13\r\n", 10000, 0, NULL, NULL);
    }
    send(kCFUN11, 10000, 0, NULL, NULL);
    return 2;
}

/* ---- routine ---- */

static void registerHeads(void) {
    if (!in.headsRegistered) {
        at_prs_t* prs = eng_GetEngineInstance()->parser;
        gsm_RegisterHeader(prs, "+CGEV:", gsm_InetEventService);
        gsm_RegisterHeader(prs, "+UREG:", gsm_PSRadioCapEventService);
        in.headsRegistered = 1;
    }
}

static int32_t detachAtStartService(io_data_t* io) {
    /* The handlers are registered only when the detach at start has its final answer, whether OK
       or error. Context events that come earlier are not processed by this module. */
    if (in.open && gsm_IsFinal(io)) {
        registerHeads();
    }
    return 2;
}

/* Runs once per start, after the local SIM is ready. With an access point the module is updated
   and the settings are reported; without one an empty record is stored and reported as undefined.
   If reading fails, nothing is sent. */
static void readConfiguration(void) {
    gsm_apncfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    if (s_reader(&cfg) != 0) {
        return;
    }
    if (cfg.apn[0] != '\0') {
        GSM_INF(GSM_LOG_LEV1, "%s found apn for curr sim: %s  -> update module ", "gsm_InetRoutine", cfg.apn);
        gsm_SetInternetConnectionParam(1, &cfg, NULL);
        reportInfo(&cfg, 0);
    } else {
        GSM_INF(GSM_LOG_LEV1, "undefined IAP for curr. sim card -> notify empty iap");
        cfg.autoDns = 1;
        gsm_WriteApn(&cfg);
        reportInfo(&cfg, 1);
        /* Cleared after the report, so that later reports from gsm_NetStateClbk also go out as
           undefined. */
        in.info.cfg = NULL;
    }
}

static void closeStep(void) {
    int sim = gsm_GetPinState();
    /* Acts only if the last report still showed a SIM. The new report records it as absent, so a
       repeated call does nothing. */
    if ((sim == SIM_UNKNOWN || sim == SIM_MISSING) && in.lastReported && in.info.simPresent) {
        if (in.connected) {
            in.connected = 0;
            raiseConnState();
        }
        reportInfo(NULL, 0);
    }
}

/* Called repeatedly by the engine and moves at most one step per call. It waits for the modem
   configuration, then for the PIN, then for the local SIM; step 3 is the resting state in which
   events do the work. */
static void gsm_InetRoutine(void) {
    switch (in.step) {
        case 0:
            if (gsm_IsModemFinalconfigured()) {
                in.step = 1;
            }
            break;
        case 1:
            if (gsm_GetPinState() == SIM_READY) {
                send(kUCGATT0, 10000, 1, NULL, NULL);
                send(kCGEREP1, 10000, 1, NULL, NULL);
                send(kCGATT0, 181000, 0, detachAtStartService, NULL);
                in.step = 2;
            }
            break;
        case 2:
            if (gsm_lSIMisReady()) {
                send(kCGDCONTQ, 10000, 1, NULL, NULL);
                readConfiguration();
                in.step = 3;
            }
            break;
        case 3:
            break;
        case 4:
            closeStep();
            break;
        default:
            OSW_ASSERT(in.step <= 4);
            break;
    }
}

void* gsm_InitInet(const char* intrface_name) {
    static const char tag[] = "gsm_InitInet";
    OSW_ASSERT(intrface_name);
    memset(&in, 0, sizeof(in));
    /* Differs from every state that matters to the checks for lost radio access, so these stay
       quiet until the first +UREG line. */
    in.psState = 8;
    in.io = eng_GetModuleInterface(tag, intrface_name);
    if (in.io == NULL) {
        return NULL;
    }
    in.paramIo = (io_data_t*)gsm_lPbGetIoInterface();
    /* Must be set before answers and events arrive, because the event handlers return at once
       while it is 0. */
    in.open = 1;
    send(kATE0, 3000, 0, NULL, NULL);
    send(kCMEE1, 5000, 0, NULL, NULL);
    send(kUHSDUPAQ, 30000, 0, uhsdupaService, NULL);
    send(kUREG1, 10000, 1, NULL, NULL);
    send(kUBMCONFQ, 10000, 0, ubmconfService, NULL);
    eng_AddService(eng_GetEngineInstance(), gsm_InetRoutine);
    gsm_RegisterCallBack(CB_PROVIDER, gsm_NetStateClbk, 0);
    /* An earlier session may still be running in the module. New requests are refused until the 90
       seconds are over or until a late OK stops this timer. */
    if (pend.counter != 0) {
        GSM_WRN(GSM_LOG_LEV1, "%s prev. attach session not finished yet -> lock new attempts for 1,5 min ",
                tag);
        eng_StartSingleTimer(90000, gsm_StartupLockRelease);
    }
    return &in;
}

/* Picks out the commands that carry a host request. Others queued on the same interface are kept. */
static eng_owner_t ownCommand(const eng_cmd_t* cmd, void* arg) {
    (void)arg;
    const int owned =
        cmd->cb == gsm_SetInternetConnectionService || cmd->cb == gsm_SetInternetConnectionParamService;
    return owned ? ENG_DROP : ENG_KEEP;
}

static void releaseCommand(const eng_cmd_t* cmd, void* arg) {
    (void)arg;
    /* Only access-point requests are ended here. The callback of a connect or disconnect lives in
       pend and is called by releaseRequests, so it does not run twice. */
    if (cmd->cb == gsm_SetInternetConnectionParamService && cmd->usrp != NULL) {
        apn_rec_t* r = (apn_rec_t*)cmd->usrp;
        gsm_inet_cb_t cb = r->cb;
        r->cb = NULL;
        __atomic_store_n(&r->used, 0, __ATOMIC_RELEASE);
        if (cb != NULL) {
            cb(GSM_RESULT_CLOSED);
        }
    }
}

/* Requests still under way end here with an error, and their commands go with the module. A
 * connect or disconnect keeps its count: the next start waits for a session the module may still
 * run. */
static void releaseRequests(void) {
    gsm_RetryRelease(in.paramIo, &in, GSM_RESULT_CLOSED);
    eng_ReleaseCommands(in.io, ownCommand, releaseCommand, NULL);
    gsm_inet_cb_t cb = pend.cb;
    pend.cb = NULL;
    if (cb != NULL) {
        cb(GSM_RESULT_CLOSED);
    }
}

/* Requests are ended first, while the interface is still set. Services and timers follow, so that
   none of them runs on a closed module, and closeStep can still report a SIM that has gone. A
   second call returns at once. */
void gsm_CloseInet(void) {
    if (!in.open) {
        return;
    }
    releaseRequests();
    gsm_UnregisterCallBack(CB_PROVIDER);
    gsm_UnregisterCallBack(CB_EXTNETSTATE);
    eng_RemoveService(eng_GetEngineInstance(), gsm_InetRoutine);
    eng_StopTimer(gsm_StartupLockRelease);
    eng_StopTimer(gsm_PsCheck);
    eng_StopTimer(gsm_DelayedDetach);
    eng_StopTimer(gsm_NwDeactWait);
    eng_StopTimer(gsm_RefreshConnectionState);
    closeStep();
    if (in.headsRegistered) {
        at_prs_t* prs = eng_GetEngineInstance()->parser;
        gsm_UnregisterHeader(prs, "+CGEV:", gsm_InetEventService);
        gsm_UnregisterHeader(prs, "+UREG:", gsm_PSRadioCapEventService);
    }
    os_sleep(100);
    in.open = 0;
    in.io = NULL;
    for (size_t i = 0; i < sizeof(s_apnRecs) / sizeof(s_apnRecs[0]); ++i) {
        __atomic_store_n(&s_apnRecs[i].used, 0, __ATOMIC_RELEASE);
    }
}

/* ---- per-SIM parameters ---- */

static void errDone(gsm_retry_t* r, int error) {
    if (r->cb != NULL) {
        ((gsm_inet_cb_t)r->cb)(error);
    }
}

static void intDone(gsm_retry_t* r, int error) {
    if (r->cb != NULL) {
        ((gsm_inet_int_cb_t)r->cb)(r->value, error);
    }
}

static void textDone(gsm_retry_t* r, int error) {
    if (r->cb != NULL) {
        ((gsm_inet_text_cb_t)r->cb)(r->text, error);
    }
}

static void cnvrLine(gsm_retry_t* r, const char* line) {
    int32_t a, b, v;
    /* The line "+CNVR: 1,5,42" stores 42; a NULL or differing line leaves the value as it was. */
    if (line != NULL && gsm_sscanf(line, "+CNVR: %d,%d,%d", &a, &b, &v) == 3) {
        r->value = v;
    }
}

static void csrcLine(gsm_retry_t* r, const char* line) {
    /* A NULL line clears the text, so that an old value is not handed to the callback as a new
       one. */
    if (line == NULL) {
        r->text[0] = '\0';
        return;
    }
    char text[31];
    if (gsm_sscanf(line, "+CSRC: %30s", text) == 1) {
        gsm_CopyBounded(r->text, sizeof(r->text), text);
    }
}

/* Gives NULL while the module is closed, when no parameter interface was found or when no retry
   record could be had; the callers turn this into -1. */
static gsm_retry_t* paramRecord(gsm_retry_done_t done, void* cb, const char* tag) {
    if (!in.open || in.paramIo == NULL) {
        return NULL;
    }
    gsm_retry_t* r = gsm_RetryNew(in.paramIo, 10000, tag);
    if (r != NULL) {
        r->onDone = done;
        r->cb = cb;
        /* The mark by which gsm_RetryRelease finds these records when the module closes. */
        r->owner = &in;
    }
    return r;
}

int gsm_SetS32NVParam(int index, int value, gsm_inet_cb_t cb) {
    OSW_LIB_LOCK();
    gsm_retry_t* r = paramRecord(errDone, (void*)cb, "gsm_SetS32NVParam");
    if (r == NULL) {
        return -1;
    }
    snprintf(r->cmd, 101, "AT+CNVR=0,%d,%d\r\n", index, value);
    return gsm_RetrySend(r);
}

int gsm_GetS32NVParam(int index, gsm_inet_int_cb_t cb) {
    OSW_LIB_LOCK();
    gsm_retry_t* r = paramRecord(intDone, (void*)cb, "gsm_GetS32NVParam");
    if (r == NULL) {
        return -1;
    }
    r->onLine = cnvrLine;
    snprintf(r->cmd, 101, "AT+CNVR=1,%d\r\n", index);
    return gsm_RetrySend(r);
}

int gsm_SetStrNVParam(int index, const char* text, gsm_inet_cb_t cb) {
    OSW_LIB_LOCK();
    OSW_ASSERT(text);
    /* The text goes into the command without quotes. A line end or semicolon would cut the command
       short, and 30 characters is also the most that csrcLine reads back. */
    if (strpbrk(text, "\r\n\";") != NULL || strlen(text) > 30) {
        return -1;
    }
    gsm_retry_t* r = paramRecord(errDone, (void*)cb, "gsm_SetStrNVParam");
    if (r == NULL) {
        return -1;
    }
    snprintf(r->cmd, 101, "AT+CSRC=0,%d,%s\r\n", index, text);
    return gsm_RetrySend(r);
}

int gsm_GetStrNVParam(int index, gsm_inet_text_cb_t cb) {
    OSW_LIB_LOCK();
    gsm_retry_t* r = paramRecord(textDone, (void*)cb, "gsm_GetStrNVParam");
    if (r == NULL) {
        return -1;
    }
    r->onLine = csrcLine;
    snprintf(r->cmd, 101, "AT+CSRC=1,%d\r\n", index);
    return gsm_RetrySend(r);
}

int gsm_GetConnectionStatus(void) {
    OSW_LIB_LOCK();
    /* After a close the field may still hold its last value, so it counts only while the module is
       open. */
    return in.open ? in.connected : 0;
}
