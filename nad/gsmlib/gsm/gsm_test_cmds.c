/* Test shell command handlers: read the arguments, call one library function, print. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/common/serial_interface.h"
#include "nad/gsmlib/gsm/gsm_audio.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_check.h"
#include "nad/gsmlib/gsm/gsm_clbook.h"
#include "nad/gsmlib/gsm/gsm_mas.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/gsmlib/gsm/gsm_rsap.h"
#include "nad/gsmlib/gsm/gsm_sms.h"
#include "nad/gsmlib/gsm/gsm_test_int.h"
#include "nad/gsmlib/gsm/gsm_test_print.h"
#include "nad/gsmlib/module/gsm_inet.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"

/* Turns typed command lines into calls of the library, one handler per command. A handler normally
   lets tst_Begin log and split the line, fetches its arguments with tst_Text and INT_ARG, and
   makes the call only if they were accepted; a refused argument has then already been logged. The
   immediate result is printed here, while requests that finish later get one of the test_
   callbacks to report their outcome. Handlers return 0 whatever happens, so success or failure
   shows only in the log. Little is shared between them: a DTMF request counter and one static APN
   record. */
#define CB_TEST 40
/* Holds 49 characters and the terminator; tst_Text refuses anything longer. */
#define TST_NUM_SIZE 50
#define TST_SMS_DEST "+491701234567"
#define TST_REF_MSG                                                                                      \
    "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nTYPE:SMS_GSM\r\nFOLDER:telecom/msg/outbox\r\n"        \
    "BEGIN:BENV\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:Test\r\nTEL:+491701234567\r\nEND:VCARD\r\n"           \
    "BEGIN:BBODY\r\nLENGTH:34\r\nBEGIN:MSG\r\nreference message\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\n" \
    "END:BMSG\r\n"

/* Number of the last DTMF request; it lives as long as the process, so numbers do not repeat from
   one command to the next. */
static int s_dtmfRequest;

/* Reads one number argument; logs and returns -1 when it is not one. */
#define INT_ARG(name, a, i, min, max, out) (tst_Int((name), (a), (i), (min), (max), 10, (out)) == 0)

/* Fits the three-argument completion of the SMS module to the one-argument callback of the other
   commands. Only the CMS code is passed on, with -1 meaning success; the phase, and with it the
   difference between error and time-out, is lost. */
static void smsDone(int cms, void* arg, int phase) {
    (void)arg;
    (void)phase;
    test_StdApiClbk(cms);
}

/* Dials and, depending on the immediate result, records the number. A bare "dial=" passes an empty
   number to gsm_Dial, since tst_Text accepts a missing argument. */
int32_t test_Dial(io_data_t* io) {
    static const char name[] = "test_Dial";
    tst_args_t a;
    char number[TST_NUM_SIZE];
    tst_Begin(name, io, &a, 1);
    if (tst_Text(name, &a, 0, number, sizeof(number), tst_IsNumber) != 0) {
        return 0;
    }
    int rc = gsm_Dial(number, test_StdApiClbk);
    tst_PrintResult(name, rc);
    /* Raised whatever gsm_Dial returned, so listeners cannot take it as a sign that a call was
       started. */
    gsm_CallCallBack(CB_TEST, NULL);
    /* Only result 5 enters the number in the dialled list; with any other result the list stays as
       it was. */
    if (rc == 5) {
        gsm_Add2DialledCallList(number);
    }
    return 0;
}

/* Takes no argument; tst_Begin is called just to log the command. */
int32_t test_gsm_RejectCall(io_data_t* io) {
    tst_args_t a;
    tst_Begin("test_gsm_RejectCall", io, &a, 1);
    tst_PrintResult("test_gsm_RejectCall", gsm_RejectCall(test_StdApiClbkWithS32Param));
    return 0;
}

/* A handler reading one number and calling fn(value, completion). */
#define ONE_INT_CMD(handler, min, max, call)          \
    int32_t handler(io_data_t* io) {                  \
        static const char name[] = #handler;          \
        tst_args_t a;                                 \
        long v;                                       \
        tst_Begin(name, io, &a, 1);                   \
        if (INT_ARG(name, &a, 0, (min), (max), &v)) { \
            tst_PrintResult(name, call);              \
        }                                             \
        return 0;                                     \
    }

/* The last macro argument is an expression that uses v, the macro's own local variable. It is
   expanded inside the INT_ARG test, so the library is called only after the number was accepted.
   The limits are those given here: "pwrm=3" is logged as a bad number and goes no further, while a
   bare "pwrm=" calls gsm_SetPwrMode with 0. */
ONE_INT_CMD(test_gsm_SetPwrMode, 0, 2, gsm_SetPwrMode((int)v, test_StdApiClbkWithS32Param))
ONE_INT_CMD(test_gsm_PbLoad, 0, 7, gsm_PbLoad((int)v, test_PbLoadClbk))
ONE_INT_CMD(test_gsm_lPbLoad, 0, 7, gsm_lPbLoad((int)v, test_lPbLoadClbk))
ONE_INT_CMD(test_gsm_SetSideTon, 0, 1, gsm_SetSideTone((int)v, test_StdApiClbk))
ONE_INT_CMD(test_gsm_SetCLIR, 0, 2, gsm_SetCLIR((int)v, test_StdApiClbk))
ONE_INT_CMD(test_gsm_GetS32NVParam, 0, 0x7fffffff, gsm_GetS32NVParam((int)v, test_StdApiClbkWithU32Param))
ONE_INT_CMD(test_gsm_SmsLoad, 0, 7, gsm_SmsLoad((int)v, test_SmsLoadClbk))
ONE_INT_CMD(test_gsm_GetStrNVParam, 0, 0x7fffffff, gsm_GetStrNVParam((int)v, test_StdApiClbkWithS8String))
ONE_INT_CMD(test_gsm_GetNameOfOperator, 0, 999999, gsm_GetNameOfOperator(v, test_StdApiClbkWithS8String))
ONE_INT_CMD(test_gsm_SetSamplingRate, 0, 1, gsm_SetSamplingRate((int)v, test_StdApiClbk))
ONE_INT_CMD(test_gsm_CallManage, 0, 99, gsm_CallManage((int)v, 0, test_StdApiClbk))

int32_t test_gsm_SendATCmd(io_data_t* io) {
    static const char name[] = "test_gsm_SendATCmd";
    tst_args_t a;
    char cmd[100];
    /* Split without commas, because AT commands contain "," and "=" themselves. A blank still ends
       the command, and what follows it is ignored. */
    tst_Begin(name, io, &a, 0);
    if (tst_Text(name, &a, 0, cmd, sizeof(cmd), tst_IsPrintable) != 0) {
        return 0;
    }
    tst_PrintResult(name, gsm_SendATCmd(cmd, SendATCmdResult));
    return 0;
}

/* The first number is a sum of the bits in the help text, the second a single preferred one:
   "srat=6,4" allows UMTS and LTE and prefers LTE. Whether the preferred one is among those allowed
   is not compared here. */
int32_t test_gsm_SetRAT(io_data_t* io) {
    static const char name[] = "test_gsm_SetRAT";
    tst_args_t a;
    long rats, pref;
    tst_Begin(name, io, &a, 1);
    if (INT_ARG(name, &a, 0, 0, 7, &rats) && INT_ARG(name, &a, 1, 0, 4, &pref)) {
        tst_PrintResult(name, gsm_SetRAT((int)rats, (int)pref, test_StdApiClbk));
    }
    return 0;
}

int32_t test_gsm_GetRAT(io_data_t* io) {
    tst_args_t a;
    tst_Begin("test_gsm_GetRAT", io, &a, 1);
    tst_PrintResult("test_gsm_GetRAT", gsm_GetRAT(test_StdApiClbkWithU32Param));
    return 0;
}

int32_t test_gsm_NetworkSearch(io_data_t* io) {
    tst_args_t a;
    tst_Begin("test_gsm_NetworkSearch", io, &a, 1);
    tst_PrintResult("test_gsm_NetworkSearch", gsm_NetworkSearch(test_NetSearchClbk));
    return 0;
}

/* Prints no result, as the library call is not asked for one. */
int32_t test_gsm_BreakNetworkSearch(io_data_t* io) {
    tst_args_t a;
    tst_Begin("test_gsm_BreakNetworkSearch", io, &a, 1);
    gsm_BreakNetworkSearch();
    return 0;
}

/* Selects a network and also stores the choice as the provider setting. With "nsel=0" the missing
   code becomes 0. */
int32_t test_gsm_NetworkSelect(io_data_t* io) {
    static const char name[] = "test_gsm_NetworkSelect";
    tst_args_t a;
    long mode, code;
    tst_Begin(name, io, &a, 1);
    if (INT_ARG(name, &a, 0, 0, 2, &mode) && INT_ARG(name, &a, 1, 0, 999999, &code)) {
        int32_t prov[2] = {(int32_t)mode, (int32_t)code};
        /* Stored before the request is made, so the setting changes even if the selection then
           fails. The array lives only in this block, so the callee must not keep its address. */
        gsm_SetProvSettings(prov);
        tst_PrintResult(name, gsm_NetworkSelect((int)mode, code, test_StdApiClbk));
    }
    return 0;
}

int32_t test_gsm_CallForwardingControl(io_data_t* io) {
    static const char name[] = "test_gsm_CallForwardingControl";
    tst_args_t a;
    long action, reason, delay;
    char number[TST_NUM_SIZE];
    tst_Begin(name, io, &a, 1);
    /* Arguments are checked from left to right and the first bad one ends the chain, so at most
       one complaint is logged. A forgotten number makes the delay move into its place, because
       tst_Begin does not keep empty fields. */
    if (INT_ARG(name, &a, 0, 0, 4, &action) && INT_ARG(name, &a, 1, 0, 5, &reason) &&
        tst_Text(name, &a, 2, number, sizeof(number), tst_IsNumber) == 0 &&
        INT_ARG(name, &a, 3, 0, 30, &delay)) {
        tst_PrintResult(name, gsm_CallForwardingControl((int)action, (int)reason, number, (int)delay,
                                                        test_CallForwardingComplete));
    }
    return 0;
}

int32_t test_gsm_SetInternetConnection(io_data_t* io) {
    static const char name[] = "test_gsm_SetInternetConnection";
    tst_args_t a;
    long v;
    tst_Begin(name, io, &a, 1);
    /* Wider limits than the help text names, because 2 has a meaning of its own below. Other
       values are dropped without a message, and a bare "sinet" counts as 0. */
    if (!INT_ARG(name, &a, 0, -0x7fffffffL, 0x7fffffffL, &v)) {
        return 0;
    }
    if (v == 0 || v == 1) {
        tst_PrintResult(name, gsm_SetInternetConnection((int)v, test_StdApiClbk));
    } else if (v == 2) {
        /* Goes through no completion callback and prints no result. */
        gsm_SimulateDisconnectedPDN();
    }
    return 0;
}

int32_t test_gsm_SetS32NVParam(io_data_t* io) {
    static const char name[] = "test_gsm_SetS32NVParam";
    tst_args_t a;
    long id, value;
    tst_Begin(name, io, &a, 1);
    if (INT_ARG(name, &a, 0, 0, 0x7fffffffL, &id) &&
        INT_ARG(name, &a, 1, -0x7fffffffL, 0x7fffffffL, &value)) {
        tst_PrintResult(name, gsm_SetS32NVParam((int)id, (int)value, test_StdApiClbk));
    }
    return 0;
}

/* Body of the thread that test_gsm_BoxLoad starts. It takes nothing from arg: the box and the
   range from 0 with 100 items are fixed here. */
static void* inboxThread(void* arg) {
    (void)arg;
    /* Called before anything else, so that the new thread is announced before it enters the
       library. */
    OSW_debugThreadBegin();
    int rc = gsm_BoxLoad(gsm_GetBox("inbox"), 0, 100, test_BoxLoadClbk);
    GSM_TST(GSM_LOG_LEV1, "%s: result:%d", "test_Thread", rc);
    return NULL;
}

/* Exact, case-sensitive search; names must end with a NULL entry, which is what stops the loop. */
static int isOneOf(const char* box, const char* const* names) {
    for (; *names != NULL; ++names) {
        if (strcmp(box, *names) == 0) {
            return 1;
        }
    }
    return 0;
}

/* Folders are loaded directly in the calling thread, boxes by way of inboxThread. A name in
   neither list does nothing and logs nothing beyond the command itself. */
int32_t test_gsm_BoxLoad(io_data_t* io) {
    static const char name[] = "test_gsm_BoxLoad";
    static const char* const kFolders[] = {"telecom", "msg", "root", NULL};
    static const char* const kBoxes[] = {"inbox", "outbox", "sent", "draft", "simbox", "ussd", "combo", NULL};
    tst_args_t a;
    char box[16];
    long first, count;
    tst_Begin(name, io, &a, 1);
    if (tst_Text(name, &a, 0, box, sizeof(box), NULL) != 0 || !INT_ARG(name, &a, 1, 0, 0xffff, &first) ||
        !INT_ARG(name, &a, 2, 0, 0xffff, &count)) {
        return 0;
    }
    if (isOneOf(box, kFolders)) {
        tst_PrintResult(name, gsm_BoxLoad(gsm_GetBox(box), (int)first, (int)count, test_BoxLoadClbk));
    } else if (isOneOf(box, kBoxes)) {
        pthread_t t;
        /* A separate thread lets the handler return to the input service while the load is
           running. It is detached because nobody joins it, so its resources are released when it
           ends. */
        if (pthread_create(&t, NULL, inboxThread, NULL) == 0) {
            pthread_detach(t);
        }
    }
    return 0;
}

int32_t test_gsm_BoxReLoad(io_data_t* io) {
    static const char name[] = "test_gsm_BoxReLoad";
    tst_args_t a;
    char box[16];
    tst_Begin(name, io, &a, 1);
    if (tst_Text(name, &a, 0, box, sizeof(box), NULL) == 0) {
        ma_box_t* b = gsm_GetBox(box);
        /* An unknown box name yields NULL and is reported as -1 without entering the library. */
        tst_PrintResult(name, b != NULL ? gsm_BoxReLoad(b, test_StdApiClbk) : -1);
    }
    return 0;
}

int32_t test_gsm_SetStrNVParam(io_data_t* io) {
    static const char name[] = "test_gsm_SetStrNVParam";
    tst_args_t a;
    long id;
    /* Takes up to 29 characters. The line is split at blanks, commas and "=", so "snst=5,hello
       world" stores just "hello". */
    char text[30];
    tst_Begin(name, io, &a, 1);
    if (INT_ARG(name, &a, 0, 0, 0x7fffffffL, &id) &&
        tst_Text(name, &a, 1, text, sizeof(text), tst_IsPlain) == 0) {
        tst_PrintResult(name, gsm_SetStrNVParam((int)id, text, test_StdApiClbk));
    }
    return 0;
}

/* gsm_Reset takes no callback, so the printed result is all this command reports. */
int32_t test_gsm_Reset(io_data_t* io) {
    tst_args_t a;
    tst_Begin("test_gsm_Reset", io, &a, 1);
    tst_PrintResult("test_gsm_Reset", gsm_Reset());
    return 0;
}

int32_t test_gsm_SetInternetConnectionParam(io_data_t* io) {
    static const char name[] = "test_gsm_SetInternetConnectionParam";
    tst_args_t a;
    long cid;
    /* Static, so the address handed to the library stays valid after the handler has returned. The
       next sapn= command clears and refills the same record. */
    static gsm_apncfg_t cfg;
    tst_Begin(name, io, &a, 1);
    memset(&cfg, 0, sizeof(cfg));
    /* The limit is a plain 30 here, not the size of the field, so cfg.apn must never become
       shorter than that. */
    if (INT_ARG(name, &a, 0, 1, 16, &cid) && tst_Text(name, &a, 1, cfg.apn, 30, tst_IsApn) == 0) {
        /* Fixed at 1, the value the wapn= help lists as IPv4; this command offers no other type. */
        cfg.pdpType = 1;
        tst_PrintResult(name, gsm_SetInternetConnectionParam((int)cid, &cfg, test_StdApiClbk));
    }
    return 0;
}

/* Unlike sapn=, works on a local record, since gsm_WriteApn has no completion that could need it
   later. */
int32_t test_gsm_WriteApn(io_data_t* io) {
    static const char name[] = "test_gsm_WriteApn";
    tst_args_t a;
    long type;
    gsm_apncfg_t cfg;
    tst_Begin(name, io, &a, 1);
    /* tst_Text writes only the name and its terminator, so clearing first keeps stack contents out
       of the other fields and the rest of the name. */
    memset(&cfg, 0, sizeof(cfg));
    if (!INT_ARG(name, &a, 0, -0x7fffffffL, 0x7fffffffL, &type)) {
        return 0;
    }
    /* Checked here and not through INT_ARG's limits, which gives a message of its own and also
       catches a missing type: it reads as 0 and is refused. */
    if (type < 1 || type > 3) {
        GSM_TST(GSM_LOG_LEV1, "%s: Wrong pdp param %d !", name, (int)type);
        return 0;
    }
    if (tst_Text(name, &a, 1, cfg.apn, sizeof(cfg.apn), tst_IsApn) == 0) {
        cfg.pdpType = (int32_t)type;
        tst_PrintResult(name, gsm_WriteApn(&cfg));
    }
    return 0;
}

int32_t test_gsm_GetSamplingRate(io_data_t* io) {
    static const char name[] = "test_gsm_GetSamplingRate";
    tst_args_t a;
    /* Starts at 0 so that the line below prints a defined value even if the call fails without
       setting it. */
    int rate = 0;
    tst_Begin(name, io, &a, 1);
    tst_PrintResult(name, gsm_GetSamplingRate(&rate));
    GSM_TST(GSM_LOG_LEV1, "%s: Sampling rate :%d", name, rate);
    return 0;
}

int32_t test_gsm_SapClientStart(io_data_t* io) {
    tst_args_t a;
    tst_Begin("test_gsm_SapClientStart", io, &a, 1);
    tst_PrintResult("test_gsm_SapClientStart", gsm_SapClientStart(test_StdApiClbk));
    return 0;
}

int32_t test_gsm_SapClientStop(io_data_t* io) {
    tst_args_t a;
    tst_Begin("test_gsm_SapClientStop", io, &a, 1);
    tst_PrintResult("test_gsm_SapClientStop", gsm_SapClientStop(test_StdApiClbk));
    return 0;
}

int32_t test_gsm_SendDtmf(io_data_t* io) {
    static const char name[] = "test_gsm_SendDtmf";
    tst_args_t a;
    char digits[30];
    tst_Begin(name, io, &a, 1);
    if (tst_Text(name, &a, 0, digits, sizeof(digits), tst_IsDtmf) == 0) {
        /* Incremented before use, so the first request is number 1. Digits that were refused do
           not use up a number. */
        tst_PrintResult(name, gsm_SendDtmf(++s_dtmfRequest, digits, 500, test_StdApiClbkWithS8Param));
    }
    return 0;
}

/* The PIN is hidden in the log by tst_Begin, and the local copies are cleared before returning. */
int32_t test_gsm_EnterPin(io_data_t* io) {
    static const char name[] = "test_gsm_EnterPin";
    tst_args_t a;
    char pin[12];
    tst_Begin(name, io, &a, 1);
    if (tst_Text(name, &a, 0, pin, sizeof(pin), tst_IsPin) == 0) {
        tst_PrintResult(name, gsm_EnterPin(pin, test_StdApiClbkWithS32Param));
    }
    /* Both are cleared on every path: a.copy still holds the typed line even when tst_Text refused
       the PIN and never filled pin. */
    memset(pin, 0, sizeof(pin));
    memset(&a, 0, sizeof(a));
    return 0;
}

/* Common part of the two send commands, which differ only in flags. The text ends at the first
   blank, comma or "=", so "ssms=hello world" sends "hello". */
static void sendSms(const char* name, io_data_t* io, int flags) {
    tst_args_t a;
    char text[1000];
    uc_char_t* wide = NULL;
    tst_Begin(name, io, &a, 1);
    /* The text is UTF-8, as for the library's own message API. */
    if (tst_Text(name, &a, 0, text, sizeof(text), tst_IsPlainUtf8) != 0) {
        return;
    }
    /* On success the converter hands over an allocated UTF-16 string that this function has to
       free. */
    if (uc_conv_utf82utf16(text, &wide) != 0 || wide == NULL) {
        tst_PrintResult(name, -1);
        return;
    }
    tst_PrintResult(name, gsm_SMSSend(TST_SMS_DEST, wide, 300, flags, smsDone));
    /* Freed as soon as gsm_SMSSend returns and before the message completes, so that function must
       not hold on to the pointer. */
    free(wide);
}

int32_t test_gsm_SMSSend(io_data_t* io) {
    sendSms("test_gsm_SMSSend", io, SMS_SEND_AUTO);
    return 0;
}

int32_t test_gsm_SMSSendB(io_data_t* io) {
    sendSms("test_gsm_SMSSendB", io, SMS_SEND_8BIT);
    return 0;
}

/* Packs a mask typed with one hexadecimal digit per level into one bit per level, and replaces the
   old mask as a whole. */
int32_t test_gsm_SetLogLev(io_data_t* io) {
    static const char name[] = "test_gsm_SetLogLev";
    tst_args_t a;
    long v;
    tst_Begin(name, io, &a, 1);
    if (tst_Int(name, &a, 0, 0, 0x7fffffffL, 16, &v) != 0) {
        return 0;
    }
    uint32_t mask = 0;
    for (int n = 0; n < 6; ++n) {
        /* Digit n, counted from the right, sets bit n if its lowest bit is 1: "slog=101" gives
           bits 0 and 2, a mask of 5, and "slog=111111" gives 3f. A digit 2 therefore counts as
           off. */
        mask |= (uint32_t)((v >> (4 * n)) & 1) << n;
    }
    /* Both lines are logged before the change, so they still go by the old mask. */
    GSM_TST(GSM_LOG_LEV1, "%s: log:%x", name, (unsigned)v);
    GSM_TST(GSM_LOG_LEV1, "%s: new log lev :%x", name, mask);
    /* The mask belongs to the log object; while there is none, the command only prints what it
       worked out. */
    if (__aphgsm != NULL) {
        __aphgsm->mask = mask;
    }
    return 0;
}

/* Stores one copy of a message in box and logs it. */
static uint32_t push(const char* name, const char* number, const char* text, const char* box) {
    /* The message text is logged in full, so this suits test messages only. */
    GSM_TST(GSM_LOG_LEV1, "%s: number:%s text :%s box: %s", name, number, text, box);
    uint32_t handle = gsm_PushMsg(number, text, box);
    /* Handle 0 stands for failure. */
    GSM_TST(GSM_LOG_LEV1, "%s: success:%d", name, handle != 0);
    return handle;
}

int32_t test_gsm_PushMsg(io_data_t* io) {
    static const char name[] = "test_gsm_PushMsg";
    io_data_t* line = io;
    /* Blanks of the text survive the split as '|'. */
    for (char* p = line->buffer; *p != '\0'; ++p) {
        if (*p == ' ') {
            *p = '|';
        }
    }
    tst_args_t a;
    char number[20], text[1000], box[20];
    tst_Begin(name, io, &a, 1);
    if (tst_Text(name, &a, 0, number, sizeof(number), tst_IsNumber) != 0 ||
        tst_Text(name, &a, 1, text, sizeof(text), NULL) != 0 ||
        tst_Text(name, &a, 2, box, sizeof(box), tst_IsLinkAddress) != 0) {
        return 0;
    }
    /* Only the text is turned back. A '|' that was typed as such also comes out as a blank, and a
       comma in the text still splits it. */
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '|') {
            *p = ' ';
        }
    }
    GSM_TST(GSM_LOG_LEV1, "%s: tel:%s, text: %s, box:%s", name, number, text, box);
    uint32_t handle = gsm_PushMsg(number, text, box);
    GSM_TST(GSM_LOG_LEV1, "%s push result %d ", name, (int)handle);
    return 0;
}

/* Takes recipients and text from the fixed TST_REF_MSG instead of the command line, and pushes one
   copy to the outbox for each TEL entry its loop finds. */
int32_t test_gsm_PushMsgR(io_data_t* io) {
    static const char name[] = "test_gsm_PushMsgR";
    GSM_TST(GSM_LOG_LEV1, "%s: cmd:%s; send ref msg:%s", name, io->buffer, TST_REF_MSG);
    const char* msg = TST_REF_MSG;
    const char* body = strstr(msg, "BEGIN:MSG\r\n");
    char text[1101] = "";
    if (body != NULL) {
        body += strlen("BEGIN:MSG\r\n");
        /* Only the first line of the body is used: strcspn counts up to the line end, which for
           the reference message gives its 17 characters. */
        size_t n = strcspn(body, "\r\n");
        /* The precision caps the copy at 1100 characters, one less than the buffer. Without a
           body, text stays empty and the messages are pushed all the same. */
        snprintf(text, sizeof(text), "%.*s", (int)(n < 1100 ? n : 1100), body);
    }
    /* Searching on from v + 1 steps past the card just handled; from v itself the same card would
       be found for ever. The present message has one card, so one copy is pushed. */
    for (const char* v = strstr(msg, "BEGIN:VCARD"); v != NULL; v = strstr(v + 1, "BEGIN:VCARD")) {
        const char* tel = strstr(v, "TEL:");
        if (tel == NULL) {
            break;
        }
        tel += 4;
        char number[49];
        size_t n = strcspn(tel, "\r\n");
        snprintf(number, sizeof(number), "%.*s", (int)(n < 48 ? n : 48), tel);
        push(name, number, text, "outbox");
    }
    return 0;
}

int32_t test_gsm_DeleteMessage(io_data_t* io) {
    static const char name[] = "test_gsm_DeleteMessage";
    tst_args_t a;
    long uid;
    tst_Begin(name, io, &a, 1);
    /* Read as hexadecimal, unlike most numbers of the shell: "dmsg=10" asks for message 16.
       Identifiers above 7fffffff are refused. */
    if (tst_Int(name, &a, 0, 0, 0x7fffffffL, 16, &uid) == 0) {
        GSM_TST(GSM_LOG_LEV1, "%s: result:%d", name, gsm_DeleteMessage((uint32_t)uid));
    }
    return 0;
}

int32_t test_gsm_GetNumberForIndex(io_data_t* io) {
    static const char name[] = "test_gsm_GetNumberForIndex";
    tst_args_t a;
    long index;
    tst_Begin(name, io, &a, 1);
    if (INT_ARG(name, &a, 0, 0, 0xffff, &index)) {
        const char* number = gsm_GetNumberForIndex((int)index);
        /* No number may come back as NULL or as an empty string; both print as "empty", which also
           keeps NULL away from %s. */
        GSM_TST(GSM_LOG_LEV1, "%s: result:%s", name, number != NULL && number[0] != '\0' ? number : "empty");
    }
    return 0;
}

/* A handler reading one link address and calling fn with it. */
#define LINK_CMD(handler, fn)                                                          \
    int32_t handler(io_data_t* io) {                                                   \
        static const char name[] = #handler;                                           \
        tst_args_t a;                                                                  \
        char address[TST_NUM_SIZE];                                                    \
        tst_Begin(name, io, &a, 1);                                                    \
        if (tst_Text(name, &a, 0, address, sizeof(address), tst_IsLinkAddress) == 0) { \
            tst_PrintResult(name, fn(address));                                        \
        }                                                                              \
        return 0;                                                                      \
    }

/* The three functions take the address alone and return a result at once, with no callback. The
   address sits on the handler's stack, so they must not keep the pointer. A command without an
   argument passes an empty address. */
LINK_CMD(test_gsm_DeleteCallListForLinkAddress, gsm_DeleteCallListForLinkAddress)
LINK_CMD(test_gsm_DeleteSimDataForLinkedAddress, gsm_DeleteSimDataForLinkedAddress)
LINK_CMD(test_gsm_SetLinkAddress, gsm_SetLinkAddress)

int32_t test_gsm_GetLastDialedNumber(io_data_t* io) {
    static const char name[] = "test_gsm_GetLastDialedNumber";
    tst_args_t a;
    /* Initialised because it is printed whatever the call returned. */
    char number[TST_NUM_SIZE] = "";
    tst_Begin(name, io, &a, 1);
    int rc = gsm_GetLastDialedNumber(number, sizeof(number));
    GSM_TST(GSM_LOG_LEV1, "%s: result:%d number:%s ", name, rc, number);
    return 0;
}

int32_t test_set_SimHWState(io_data_t* io) {
    static const char name[] = "test_set_SimHWState";
    tst_args_t a;
    long v;
    tst_Begin(name, io, &a, 1);
    /* Any value that is not negative gets through; which states exist is left to
       gsm_SetSimulState. */
    if (INT_ARG(name, &a, 0, 0, 0x7fffffffL, &v)) {
        GSM_TST(GSM_LOG_LEV1, "%s: ssst :%d", name, (int)v);
        gsm_SetSimulState((int)v);
    }
    return 0;
}

/* Makes the same entry that test_Dial makes after a dial with result 5, but places no call. */
int32_t test__gsm_addCall2List(io_data_t* io) {
    static const char name[] = "test__gsm_addCall2List";
    tst_args_t a;
    char number[TST_NUM_SIZE];
    tst_Begin(name, io, &a, 1);
    if (tst_Text(name, &a, 0, number, sizeof(number), tst_IsNumber) == 0) {
        gsm_Add2DialledCallList(number);
    }
    return 0;
}

int32_t test_gsm_SetExtNetState(io_data_t* io) {
    static const char name[] = "test_gsm_SetExtNetState";
    tst_args_t a;
    long v;
    tst_Begin(name, io, &a, 1);
    /* A number above 10 is logged by tst_Int as bad and leaves the state alone. */
    if (INT_ARG(name, &a, 0, 1, 10, &v)) {
        gsm_SetExtNetStat((int)v);
        GSM_TST(GSM_LOG_LEV1, "%s: set ext net state :%d", name, (int)v);
    }
    return 0;
}

/* Parses with wide limits and then checks the range itself, so "setps=9" is answered with a
   message naming the range, not with the general one about a bad number. */
int32_t test_set_PSState(io_data_t* io) {
    static const char name[] = "test_set_PSState";
    tst_args_t a;
    long v;
    tst_Begin(name, io, &a, 1);
    if (!INT_ARG(name, &a, 0, -0x7fffffffL, 0x7fffffffL, &v)) {
        return 0;
    }
    if (v < 0 || v > 7) {
        GSM_TST(GSM_LOG_LEV1, "%s: ps out of range :%d !", name, (int)v);
        return 0;
    }
    GSM_TST(GSM_LOG_LEV1, "%s: set ps :%d", name, (int)v);
    gsm_SetPSState((int)v);
    return 0;
}

/* Only sets the state; there is no argument to read and no result to print. */
int32_t test_set_SAPConnecting(io_data_t* io) {
    tst_args_t a;
    tst_Begin("test_set_SAPConnecting", io, &a, 1);
    gsm_SetSAPConnecting();
    return 0;
}

int32_t test_gsm_Lock(io_data_t* io) {
    static const char name[] = "test_gsm_Lock";
    tst_args_t a;
    long ms;
    tst_Begin(name, io, &a, 1);
    /* The limit of 600000 msec keeps a mistyped value from blocking output for more than ten
       minutes. */
    if (INT_ARG(name, &a, 0, 0, 600000, &ms)) {
        GSM_TST(GSM_LOG_LEV1, "%s:output processing locked for  %d msec.", name, (int)ms);
        eng_LockCommandProcessing((uint32_t)ms);
    }
    return 0;
}
