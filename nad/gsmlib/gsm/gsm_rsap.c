/*
 * Links a SIM access client in the modem with a server on a second port and tracks the state of
 * that connection. The service callback polls both ports and copies messages across, while
 * gsm_SapClientStart and gsm_SapClientStop queue mode commands and leave the outcome to +UUSAP
 * indications and guard timers. All of them share one static record, created by gsm_InitSap and
 * freed by gsm_CloseSap, and its mutex covers the polling and the opening and closing of ports.
 * State changes go through setState, which announces them to the application as callback 16.
 */
#include "nad/gsmlib/gsm/gsm_rsap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/common/serial_interface.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_parser.h"
#include "nad/gsmlib/gsm/gsm_text.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"

#define SAP_CONNECT_REQ 0x00
#define SAP_CONNECT_RESP 0x01
#define SAP_DISCONNECT_REQ 0x02
#define SAP_DISCONNECT_IND 0x04
#define SAP_TRANSFER_APDU_REQ 0x05
#define SAP_POWER_SIM_OFF_REQ 0x09
#define SAP_ERROR_RESP 0x12
#define SAP_SET_TRANSPORT_PROTOCOL_REQ 0x13

/* State of the single client. The sap port leads to the modem and srv to the phone, while mode and
   remote hold the last values the modem indicated. */
typedef struct gsm_sapc {
    io_data_t* io;
    gsm_sap_event_t ev;
    /* Last state announced, kept apart from state so that a repeated state raises no second event. */
    int32_t reported;
    int32_t state;
    int32_t mode;
    int32_t remote;
    /* First byte of the last message in each direction. An answer from the phone is judged by the
       request before it, and a disconnect request by the indication before it. */
    uint8_t lastToPhone;
    uint8_t lastFromPhone;
    port* sap;
    port* srv;
    char sapName[40];
    char srvName[40];
    int apduCount;
    /* 1 while the timer of the same name is pending after a power-off request. */
    int powerOffWatch;
    int indRetries;
    gsm_sap_done_fn startDone;
    gsm_sap_done_fn stopDone;
    uint8_t buf[512];
    os_mutex_t* mutex;
} gsm_sapc_t;

static gsm_sapc_t* sap = NULL;
static const char tag[] = "gsm_rsap";

static const char* stateName(int s) {
    switch (s) {
        case SAP_DISCONNECTED:
            return "CS_Disconnected";
        case SAP_CONNECTED:
            return "CS_Connected";
        case SAP_CONNECTING:
            return "CS_Connecting";
        case SAP_DISCONNECTING:
            return "CS_Disconnecting";
        default:
            return "CS_Unknown";
    }
}

static void setState(int s) {
    /* Stored before the callbacks run, so a callback that asks for the state gets the new one. */
    sap->state = s;
    GSM_INF(GSM_LOG_LEV3, "%s: sap cl. connection state %s", tag, stateName(s));
    if (s == sap->reported) {
        return;
    }
    sap->reported = s;
    if (s == SAP_CONNECTED) {
        int32_t zero = 0;
        /* On connection, callbacks 37 and 36 are called with zero before the state event itself. */
        gsm_CallCallBack(37, &zero);
        gsm_CallCallBack(36, &zero);
    }
    sap->ev.kind = 0;
    sap->ev.value = s;
    gsm_CallCallBack(16, &sap->ev);
}

/* ---- ports ---- */

static void closePort(port** p) {
    if (*p != NULL) {
        /* The handle is null when the open failed; the interface still has to be destroyed.
           Clearing the pointer afterwards makes a second close harmless and lets openPort start
           afresh. */
        if ((*p)->handle != NULL) {
            (*p)->close((*p)->handle);
        }
        gsm_DestroyInterface(*p);
        *p = NULL;
    }
}

static void closePorts(void) {
    osMutexLock(sap->mutex);
    closePort(&sap->sap);
    closePort(&sap->srv);
    osMutexUnLock(sap->mutex);
}

static int openPort(port** p, const char* name) {
    /* A port that is already open is kept and counts as success. */
    if (*p != NULL) {
        return 0;
    }
    *p = gsm_CreateInterface(name);
    if (*p == NULL || ((*p)->handle = (*p)->open(name, 115200)) == NULL) {
        GSM_ERR(GSM_LOG_LEV3, "%s: can not create interface : %s", tag, name);
        closePort(p);
        return -1;
    }
    return 0;
}

/* ---- timers ---- */

static void sendModeOff(void) {
    gsm_SendAtCommand(sap->io, "AT+USAPMODE=0\r\n", 20000, 0, NULL, NULL);
}

/* Ends a start that has not reached the connected state 15 s after the mode command finished. In
   any other state it does nothing, so a late expiry does no harm. */
static void startGuard(void) {
    if (sap != NULL && sap->state == SAP_CONNECTING) {
        sendModeOff();
        closePorts();
        setState(SAP_DISCONNECTED);
    }
}

static void stopGuard(void) {
    if (sap != NULL && sap->state == SAP_DISCONNECTING) {
        /* Mode still 1 means the modem has not reported leaving SIM access, so the command is sent
           once more before the state is given up as disconnected. */
        if (sap->mode == 1) {
            sendModeOff();
        }
        setState(SAP_DISCONNECTED);
    }
}

/* Fires 30 s into a disconnect. If the SIM still counts as ready and mode is 0, the SIM state is
   reset; modulesReloaded then completes the disconnect when its callback comes. */
static void simReload(void) {
    if (sap != NULL && sap->state == SAP_DISCONNECTING && sap->mode == 0 && gsm_GetPinState() == SIM_READY) {
        gsm_ResetSimState();
    }
}

static void refreshLater(void) {
    gsm_RefreshPinState();
}

static int32_t onCfun15(io_data_t* io) {
    /* Command processing is held only after the restart was accepted; an error or timeout leaves
       the queue running. */
    if (io->CurrentCmd->state == CMD_OK) {
        eng_LockCommandProcessing(5000);
    }
    return 2;
}

/* Expires 15 s after connecting unless fromModem has counted more than 10 APDU requests by then,
   in which case the timer was stopped. A connection with too little SIM traffic is treated as
   dead. */
static void apduWatch(void) {
    if (sap == NULL || sap->state != SAP_CONNECTED) {
        return;
    }
    if (sap->mode != 0) {
        GSM_WRN(GSM_LOG_LEV3, "%s: workar: -> disconnect SAP client while missing APDU requests", tag);
        sendModeOff();
        GSM_WRN(GSM_LOG_LEV3, "%s: -> reset gsm firm/stack wo.sim", tag);
        gsm_SendAtCommand(sap->io, "AT+CFUN=15\r\n", 10000, 0, onCfun15, NULL);
    }
    setState(SAP_DISCONNECTED);
}

static void powerOffWatch(void) {
    if (sap == NULL) {
        return;
    }
    /* The timer has run out, so the flag is cleared even when the state no longer matters. */
    sap->powerOffWatch = 0;
    if (sap->state != SAP_CONNECTED) {
        return;
    }
    if (sap->mode != 0) {
        GSM_WRN(GSM_LOG_LEV3, "%s: workar: -> disconnect SAP client after sim_power_off", tag);
        sendModeOff();
    }
    /* The error is set only for this one event. The event structure is reused, so it goes back to
       0 at once. */
    sap->ev.error = 10;
    setState(SAP_DISCONNECTED);
    sap->ev.error = 0;
}

/* ---- commands and indications ---- */

static void sendUsapind(void);

static int32_t onUsapind(io_data_t* io) {
    uint32_t phase = io->CurrentCmd->state;
    if (sap == NULL) {
        return 2;
    }
    /* Kind 2 with value 1 announces that the client can be used; gsm_CloseSap sends the same kind
       with value 0. */
    if (phase == CMD_OK) {
        sap->ev.kind = 2;
        sap->ev.value = 1;
        GSM_INF(GSM_LOG_LEV3, "%s: sap ready : %d ", tag, 1);
        gsm_CallCallBack(16, &sap->ev);
    } else if (phase == CMD_ERROR && io->cme == 3 && sap->indRetries-- > 0) {
        GSM_WRN(GSM_LOG_LEV3, "%s: sap urc activation postponed: 10 sec", tag);
        eng_StartSingleTimer(10000, sendUsapind);
    }
    return 2;
}

static void sendUsapind(void) {
    if (sap != NULL) {
        gsm_SendAtCommand(sap->io, "AT+USAPIND=1\r\n", 10000, 1, onUsapind, NULL);
    }
}

static int32_t onModeOn(io_data_t* io) {
    uint32_t phase = io->CurrentCmd->state;
    if (sap != NULL && (phase == CMD_OK || phase == CMD_ERROR || phase == CMD_TIMEOUT)) {
        /* The guard starts after a failed command too. Such a start therefore stays in connecting
           for 15 s and is then ended by startGuard. */
        eng_StartSingleTimer(15000, startGuard);
        if (sap->startDone != NULL) {
            /* Success is passed on as -1, failure as the modem's error code. */
            sap->startDone(phase == CMD_OK ? -1 : io->cme);
        }
    }
    return 2;
}

static int32_t onModeOff(io_data_t* io) {
    uint32_t phase = io->CurrentCmd->state;
    if (sap != NULL && (phase == CMD_OK || phase == CMD_ERROR || phase == CMD_TIMEOUT)) {
        /* Waits up to 60 s for the indication that really ends the connection; stopGuard closes
           the state if none comes. */
        eng_StartSingleTimer(60000, stopGuard);
        if (sap->stopDone != NULL) {
            sap->stopDone(phase == CMD_OK ? -1 : io->cme);
        }
    }
    return 2;
}

static int32_t onUusap(io_data_t* io) {
    if (sap == NULL) {
        return 2;
    }
    int value = 0;
    GSM_INF(GSM_LOG_LEV3, "%s: ind: %s", tag, io->buffer);
    /* One indication changes only one of the two values, and the decisions below use the pair.
       With mode 1 arriving first and remote 1 second, only the second line connects. */
    if (gsm_sscanf(io->buffer, "+UUSAPMODE: %d", &value) == 1) {
        sap->mode = value;
    } else if (gsm_sscanf(io->buffer, "+UUSAPREMOTE: %d", &value) == 1) {
        sap->remote = value;
    } else {
        return 2;
    }
    GSM_INF(GSM_LOG_LEV3, "%s: mode %d, sapremote:%d", tag, (int)sap->mode, (int)sap->remote);
    if (sap->remote == 1 && sap->mode == 1) {
        /* Repeated indications while connected must not restart the APDU watch or reset its count. */
        if (sap->state != SAP_CONNECTED) {
            eng_StopTimer(startGuard);
            setState(SAP_CONNECTED);
            /* A SIM that is ready at this very moment gets its state refresh 10 s later; in any
               other state it is refreshed at once. */
            if (gsm_GetPinState() == SIM_READY) {
                GSM_INF(GSM_LOG_LEV3,
                        "%s: PIN OK immediately after SAP connected -> delay request for refresh sim state",
                        tag);
                eng_StartSingleTimer(10000, refreshLater);
            } else {
                gsm_RefreshPinState();
            }
            sap->apduCount = 0;
            eng_StartSingleTimer(15000, apduWatch);
        }
        return 2;
    }
    /* During a start, a half-complete pair is left to startGuard. Mode 1 without a remote is no
       end either, so past this point mode is no longer 1. */
    if (sap->state == SAP_CONNECTING || (sap->remote != 1 && sap->mode == 1)) {
        return 2;
    }
    if (sap->state == SAP_DISCONNECTED) {
        return 2;
    }
    /* The remote SIM is gone. */
    gsm_RefreshPinState();
    closePorts();
    eng_StopTimer(apduWatch);
    eng_StopTimer(powerOffWatch);
    /* With the SIM still counted as ready, the disconnect stays open until the modules have
       reloaded, and simReload steps in after 30 s. Otherwise there is nothing to wait for and it
       ends here. */
    if (gsm_GetPinState() == SIM_READY) {
        /* Only the log depends on this test: a disconnect not already under way was not asked for
           through gsm_SapClientStop. */
        if (sap->state != SAP_DISCONNECTING) {
            GSM_INF(GSM_LOG_LEV3, "%s: disconnect triggered by SapClient", tag);
        }
        setState(SAP_DISCONNECTING);
        GSM_INF(GSM_LOG_LEV3, "%s: wait for reloading submodules", tag);
        eng_StartSingleTimer(30000, simReload);
    } else {
        eng_StopTimer(stopGuard);
        setState(SAP_DISCONNECTED);
    }
    return 2;
}

/* Registered as internal callback by gsm_InitSap; it completes a disconnect that was waiting for
   the reload. The null check matters because gsm_CloseSap does not withdraw the registration. */
static void modulesReloaded(uint32_t started) {
    GSM_INF(GSM_LOG_LEV3, "%s: %d ->modules reloaded", tag, (int)started);
    if (sap != NULL && sap->state == SAP_DISCONNECTING) {
        setState(SAP_DISCONNECTED);
    }
}

/* ---- message copy ---- */

int gsm_SapRewriteFromPhone(const uint8_t* msg, int len, uint8_t lastRequest, uint8_t* out) {
    static const uint8_t kNotSupported[12] = {0x14, 0x01, 0x00, 0x00, 0x02, 0x00,
                                              0x00, 0x01, 0x07, 0x00, 0x00, 0x00};
    /* An error answer to a set-protocol request is replaced by a fixed 12-byte response, whatever
       its own length: 4 bytes in still give 12 out. The caller's buffer must therefore hold 12
       bytes or len, whichever is larger. Other messages are copied unchanged. */
    if (len > 0 && msg[0] == SAP_ERROR_RESP && lastRequest == SAP_SET_TRANSPORT_PROTOCOL_REQ) {
        GSM_WRN(GSM_LOG_LEV3, "SIMAP<: ERROR_RESP ->SET_PROTOCOL_RESP changed !");
        memcpy(out, kNotSupported, sizeof(kNotSupported));
        return (int)sizeof(kNotSupported);
    }
    if (len > 0) {
        memcpy(out, msg, (size_t)len);
    }
    return len;
}

static const char* messageName(uint8_t id) {
    /* Indexed by the message id, so the order is fixed: 0x12 is entry 18, ERROR_RESP. Ids from 21
       up read as UNKNOWN. */
    static const char* const kNames[] = {"CONNECT_REQ",
                                         "CONNECT_RESP",
                                         "DISCONNECT_REQ",
                                         "DISCONNECT_RESP",
                                         "DISCCONNECT_IND",
                                         "TRANSFER_APDU_REQ",
                                         "TRANSFER_APDU_RESP",
                                         "TRANSFER_ATR_REQ",
                                         "TRANSFER_ATR_RESP",
                                         "POWER_SIM_OFF_REQ",
                                         "POWER_SIM_OFF_RESP",
                                         "POWER_SIM_ON_REQ",
                                         "POWER_SIM_ON_RESP",
                                         "RESET_SIM_REQ",
                                         "RESET_SIM_RESP",
                                         "TRANSFER_CARD_READER_STATUS_REQ",
                                         "TRANSFER_CARD_READER_STATUS_RESP",
                                         "STATUS_IND",
                                         "ERROR_RESP",
                                         "SET_TRANSPORT_PROTOCOL_REQ",
                                         "SET_TRANSPORT_PROTOCOL_RESP"};
    return id < sizeof(kNames) / sizeof(kNames[0]) ? kNames[id] : "UNKNOWN";
}

static void fromModem(void) {
    /* What one read returns, up to 512 bytes, is handled as one message per pass. */
    int n = sap->sap->read(sap->sap->handle, (char*)sap->buf, (int)sizeof(sap->buf));
    if (n <= 0) {
        return;
    }
    uint8_t id = sap->buf[0];
    GSM_DBG(GSM_LOG_LEV3, "SIMAP>: %s", messageName(id));
    gsm_DebugMemDump(sap->buf, (uint32_t)n);
    if (id == SAP_CONNECT_REQ) {
        /* A new connect request starts the APDU count over, so requests from before it do not
           satisfy the watch. */
        sap->apduCount = 0;
    } else if (id == SAP_TRANSFER_APDU_REQ && ++sap->apduCount > 10) {
        eng_StopTimer(apduWatch);
    } else if (id == SAP_DISCONNECT_REQ && n > 1 && sap->buf[1] == 0) {
        GSM_INF(GSM_LOG_LEV3, "____DISCONECTED BY GSM CL !");
    }
    /* This text is no protocol message. It is dropped before lastToPhone changes, so the next
       answer is still matched to the real request. */
    if (n >= 13 && memcmp(sap->buf, "Unofficial SW", 13) == 0) {
        GSM_WRN(GSM_LOG_LEV3, "%s: skiped  unsupported SAP frame: \"%.*s\"", tag, n, (const char*)sap->buf);
        return;
    }
    sap->lastToPhone = id;
    int w = sap->srv->write(sap->srv->handle, (const char*)sap->buf, n);
    /* After an incomplete write the timers and the state stay as they were. */
    if (w != n) {
        GSM_ERR(GSM_LOG_LEV3, "%s: CNWBD %d", tag, w);
        return;
    }
    /* A power-off request gives the modem 20 s to send something further. The next message of
       another kind passed to the phone cancels the watch. */
    if (id == SAP_POWER_SIM_OFF_REQ) {
        sap->powerOffWatch = 1;
        eng_StartSingleTimer(20000, powerOffWatch);
    } else if (sap->powerOffWatch) {
        sap->powerOffWatch = 0;
        eng_StopTimer(powerOffWatch);
    }
    /* The modem confirms a disconnect that the phone announced. The state moves to disconnecting
       now, and the +UUSAP indication or simReload carries it on. */
    if (id == SAP_DISCONNECT_REQ && sap->lastFromPhone == SAP_DISCONNECT_IND) {
        setState(SAP_DISCONNECTING);
        eng_StartSingleTimer(30000, simReload);
    }
}

static void fromPhone(void) {
    uint8_t in[1024];
    /* As large as the input, so an unchanged message always fits, and the 12-byte replacement too. */
    uint8_t out[1024];
    int n = sap->srv->read(sap->srv->handle, (char*)in, (int)sizeof(in));
    if (n <= 0) {
        return;
    }
    GSM_DBG(GSM_LOG_LEV3, "%s rec %d bytes", tag, n);
    GSM_DBG(GSM_LOG_LEV3, "SIMAP<: %s", messageName(in[0]));
    gsm_DebugMemDump(in, (uint32_t)n);
    sap->lastFromPhone = in[0];
    /* The length test comes first because byte 8 is read. Both branches only log; the message is
       forwarded either way. */
    if (in[0] == SAP_CONNECT_RESP && n > 8 && in[4] == 0x01 && in[8] == 1) {
        GSM_WRN(GSM_LOG_LEV3, "Unable to establish connection => workarround");
    } else if (in[0] == SAP_DISCONNECT_IND && n > 8 && in[1] == 1) {
        GSM_INF(GSM_LOG_LEV3, in[8] == 1 ? "DISCONECT IMMEDIATE REQ!" : "DISCONECT GRACEFUL REQ!");
    }
    int len = gsm_SapRewriteFromPhone(in, n, sap->lastToPhone, out);
    int w = sap->sap->write(sap->sap->handle, (const char*)out, len);
    if (w != len) {
        GSM_ERR(GSM_LOG_LEV3, "%s: Error while data writing", tag);
        GSM_ERR(GSM_LOG_LEV3, "remained unprocessed serv data !");
    } else {
        GSM_DBG(GSM_LOG_LEV3, "%s: %d bytes writen to SAP CLient", tag, len);
    }
}

static void service(void) {
    if (sap == NULL) {
        return;
    }
    osMutexLock(sap->mutex);
    /* Copying needs both ends, so nothing is read until both ports are open. */
    if (sap->sap != NULL && sap->srv != NULL) {
        fromModem();
        fromPhone();
    }
    osMutexUnLock(sap->mutex);
}

/* ---- life cycle ---- */

void* gsm_InitSap(const char* atifacename, const char* sapclifacename, const char* sapsrvifacename) {
    OSW_ASSERT(atifacename);
    OSW_ASSERT(sapclifacename);
    OSW_ASSERT(sapsrvifacename);
    io_data_t* io = eng_GetModuleInterface("gsm_InitSap", atifacename);
    if (io == NULL) {
        return NULL;
    }
    /* A repeated call reuses the record and its mutex and only takes over the new interface and
       names. */
    if (sap == NULL) {
        OSW_ASSERT(NULL != (sap = (gsm_sapc_t*)calloc(1, sizeof(gsm_sapc_t))));
        OSW_ASSERT(NULL != (sap->mutex = osMutexCreate(1)));
    }
    sap->io = io;
    snprintf(sap->sapName, sizeof(sap->sapName), "%s", sapclifacename);
    snprintf(sap->srvName, sizeof(sap->srvName), "%s", sapsrvifacename);
    gsm_SetInternalClbk(modulesReloaded);
    gsm_RegisterHeader(eng_GetEngineInstance()->parser, "+UUSAP", onUusap);
    eng_AddService(eng_GetEngineInstance(), service);
    sap->state = SAP_DISCONNECTED;
    /* Set together with state, so the initial disconnected state is not announced as a change. */
    sap->reported = SAP_DISCONNECTED;
    sap->indRetries = 3;
    sendUsapind();
    return sap;
}

void gsm_CloseSap(void) {
    if (sap == NULL) {
        return;
    }
    /* Service, header and timers all lead to functions that use the record, so they are removed
       before it is freed. */
    eng_RemoveService(eng_GetEngineInstance(), service);
    gsm_UnregisterHeader(eng_GetEngineInstance()->parser, "+UUSAP", onUusap);
    eng_StopTimer(startGuard);
    eng_StopTimer(stopGuard);
    eng_StopTimer(apduWatch);
    eng_StopTimer(powerOffWatch);
    eng_StopTimer(simReload);
    eng_StopTimer(refreshLater);
    eng_StopTimer(sendUsapind);
    if (sap->state != SAP_DISCONNECTED) {
        /* The client, starting or connected, ends with the module: its end is announced here. */
        GSM_INF(GSM_LOG_LEV3, "%s: sap client closed with the module", tag);
        setState(SAP_DISCONNECTED);
    }
    /* The module is reported as not ready while the record still exists, because the event
       structure lives inside it. */
    sap->ev.kind = 2;
    sap->ev.value = 0;
    GSM_INF(GSM_LOG_LEV3, "%s: sap ready : %d ", tag, 0);
    gsm_CallCallBack(16, &sap->ev);
    closePorts();
    osMutexDestroy(sap->mutex);
    free(sap);
    sap = NULL;
}

/* Returns 0 when already connected, 2 when a start is under way, 4 when one was begun and -1
   otherwise, which includes a disconnect in progress. done is kept only with 4 and is called when
   the mode command finishes, not when the connection stands. */
int gsm_SapClientStart(gsm_sap_done_fn done) {
    OSW_LIB_LOCK();
    if (sap == NULL) {
        return -1;
    }
    osMutexLock(sap->mutex);
    int r;
    if (sap->state == SAP_CONNECTED) {
        r = 0;
    } else if (sap->state == SAP_CONNECTING) {
        r = 2;
    } else if (sap->state != SAP_DISCONNECTED) {
        r = -1;
    } else if (openPort(&sap->sap, sap->sapName) != 0 || openPort(&sap->srv, sap->srvName) != 0) {
        /* The first port may have opened before the second failed, so both are closed. */
        closePort(&sap->sap);
        closePort(&sap->srv);
        r = -1;
    } else {
        /* A remote value of 1 left from an earlier session would let the first mode 1 indication
           pass as a connection. */
        sap->remote = 0;
        sap->startDone = done;
        gsm_SendAtCommand(sap->io, "AT+USAPMODE=1\r\n", 20000, 0, onModeOn, NULL);
        gsm_RefreshPinState();
        setState(SAP_CONNECTING);
        r = 4;
    }
    osMutexUnLock(sap->mutex);
    return r;
}

/* Uses the same result codes as the start, with 0 for already disconnected. A start still in
   progress cannot be stopped here and gives -1. */
int gsm_SapClientStop(gsm_sap_done_fn done) {
    OSW_LIB_LOCK();
    if (sap == NULL) {
        return -1;
    }
    osMutexLock(sap->mutex);
    int r;
    if (sap->state == SAP_DISCONNECTED) {
        r = 0;
    } else if (sap->state == SAP_DISCONNECTING) {
        r = 2;
    } else if (sap->state != SAP_CONNECTED) {
        r = -1;
    } else {
        sap->stopDone = done;
        gsm_SendAtCommand(sap->io, "AT+USAPMODE=0\r\n", 20000, 0, onModeOff, NULL);
        /* The ports stay open for the closing messages; onUusap closes them when the modem has
           left the mode. */
        setState(SAP_DISCONNECTING);
        r = 4;
    }
    osMutexUnLock(sap->mutex);
    return r;
}

int gsm_GetSapConState(void) {
    OSW_LIB_LOCK();
    return sap != NULL ? sap->state : 0;
}

/* Cancels the pending SIM reset of simReload and returns the result of stopping that timer.
   Without a client, value comes back unchanged. */
int gsm_PinStateChanged(int value) {
    OSW_LIB_LOCK();
    if (sap == NULL) {
        return value;
    }
    return eng_StopTimer(simReload);
}
