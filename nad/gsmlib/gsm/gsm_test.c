/* Test shell: one-line commands on an input port (normally "stdin"), each calling one
 * library function and printing its results through the log. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nad/gsmlib/gsm/gsm_check.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_parser.h"
#include "nad/gsmlib/gsm/gsm_test_int.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/platform/os_wrapp.h"

/* Collects characters from a port into lines and hands finished lines to a command parser, which
   picks a handler by the word that opens the line. gsm_InitTest builds the state behind the static
   pointer test, registers the command table and adds test_InputService to the engine; from then on
   that service reads the port and handleLine passes the lines on. Handlers split their line with
   tst_Begin, then check and copy single arguments with tst_Text and tst_Int. gsm_CloseTest undoes
   the set-up, beginning with the service, so that no input arrives while the rest is taken down. */
#define TST_SLOTS 60
#define TST_READ_MAX 511

/* One command: word and handler go to the parser, while help is only printed by test_Help. */
typedef struct {
    int32_t (*handler)(io_data_t* io);
    /* Five characters in every entry of kCommands, the same number that tst_Begin skips. A
       four-letter word is filled up with "=" or, when it takes no argument, with the '\r' that
       ends the line. */
    const char* word;
    const char* help;
} tst_slot_t;

typedef struct {
    /* Owned by the shell together with its port until gsm_CloseTest; its buffer keeps an
       unfinished line from one run of the service to the next. */
    io_data_t* io;
    at_prs_t* parser;
    /* Must have room for all of kCommands: gsm_InitTest copies that array whole without comparing
       sizes, so raise TST_SLOTS before the list grows past 60. */
    tst_slot_t table[TST_SLOTS];
    int count;
} gsm_test_t;

/* NULL while the shell is closed. test_InputService and gsm_CloseTest check for that; handleLine
   and test_Help rely on it being set. */
static gsm_test_t* test;

static const tst_slot_t kCommands[] = {
    {test_Dial, "dial=", "dial=<number> ; dials a number"},
    {test_gsm_RejectCall, "crej\r", "crej ; rejects or hangs up the call"},
    {test_gsm_SetPwrMode, "pwrm=", "pwrm=<mode> ; sets power mode (0-2)"},
    {test_gsm_SendATCmd, "ecmd=", "ecmd=<\"ATCommand\"> e.g. AT+CPIN?"},
    {test_gsm_PbLoad, "gpbl=", "gpbl=<kind> ; loads SIM phonebook (0-7)"},
    {test_gsm_lPbLoad, "lpbl=", "lpbl=<kind> ; loads local phonebook (0-7)"},
    {test_gsm_SetSideTon, "ssdt=", "ssdt=<mode> ; sets side tone (0-1)"},
    {test_gsm_SetRAT, "srat=", "srat=<rats,preferred> ; sets RAT (1 GSM, 2 UMTS, 4 LTE)"},
    {test_gsm_GetRAT, "grat\r", "grat ; gets RAT"},
    {test_gsm_NetworkSearch, "nlist", "nlist ; get network providers list"},
    {test_gsm_BreakNetworkSearch, "brlst", "brlst ; breaks network search"},
    {test_gsm_NetworkSelect, "nsel=", "nsel=<mode,opcode> ; selects network (0 auto, 1 manual, 2 detach)"},
    {test_gsm_CallForwardingControl, "cfor=", "cfor=<action,reason,number,delay> ; call forwarding"},
    {test_gsm_SetInternetConnection, "sinet",
     "sinet=<action>; activates/deactivates internet connection; action<0-1>"},
    {test_gsm_SetCLIR, "clir=", "clir=<mode> ; sets CLIR (0-2)"},
    {test_Help, "help\r", "help ->shows this help"},
    {test_gsm_SetS32NVParam, "sn32=", "sn32=<id,value> ; sets number NV parameter"},
    {test_gsm_GetS32NVParam, "gn32=", "gn32=<id> ; gets number NV parameter"},
    {test_gsm_SmsLoad, "gsml=", "gsml=<mode> ; loads SMS from SIM"},
    {test_gsm_BoxLoad, "boxl=", "boxl=<boxname,start,items> where boxname: inbox "},
    {test_gsm_BoxReLoad, "boxr=", "boxr=<boxname> ; reloads box"},
    {test_gsm_SetStrNVParam, "snst=", "snst=<id,text> ; sets string NV parameter"},
    {test_gsm_GetStrNVParam, "gnst=", "gnst=<id> ; gets string NV parameter"},
    {test_gsm_Reset, "reset", "reset ; resets gsm library & module"},
    {test_gsm_SetInternetConnectionParam, "sapn=", "sapn=<cid,apn> ; sets APN of a context"},
    {test_gsm_WriteApn,
     "wapn=", "wapn=<pdptype><apnname>; write pdp type & APN to NV mem, pdp: 1-IPv4; 2-IPv4v6; 3-IPv6 "},
    {test_gsm_GetNameOfOperator, "gopn=", "gopn=<opcode> ; gets operator name"},
    {test_gsm_GetSamplingRate, "gsrat", "gsrat ; gets sampling rate"},
    {test_gsm_SetSamplingRate, "ssrat", "ssrat=<rate> ; sets sampling rate (0 8kHz, 1 16kHz)"},
    {test_gsm_SapClientStart, "sap1\r", "sap1 ; starts remote SIM"},
    {test_gsm_SapClientStop, "sap0\r", "sap0 ; stops remote SIM"},
    {test_gsm_SendDtmf, "dtmf=", "send dtmf"},
    {test_gsm_EnterPin, "epin=", "epin=<pin> ; enters PIN"},
    {test_gsm_SMSSend, "ssms=", "ssms=<text> ; sends sms"},
    {test_gsm_SMSSendB, "ssmb=", "ssmb=<text> ; sends sms in binary format"},
    {test_gsm_SetLogLev, "slog=", "slog=<hexmask> ; sets log mask"},
    {test_gsm_PushMsg, "pmsg=", "pmsg=<tel,text,box> ; pushes message to specified folder"},
    {test_gsm_PushMsgR, "pmsr\r",
     "pmsr  ; pushes reference message to outbox (sending for multiple recipient)"},
    {test_gsm_DeleteMessage, "dmsg=", "dmsg=<msgId> ;  deletes specified message"},
    {test_gsm_GetNumberForIndex, "gnid=", "gnid=<Id> ;  gets number for specified id in SM mem"},
    {test_gsm_CallManage, "calm=", "calm=<action> ; manages calls"},
    {test_gsm_DeleteCallListForLinkAddress, "dcll=", "dcll=<address> ; deletes call lists of a link"},
    {test_gsm_DeleteSimDataForLinkedAddress, "dsim=", "dsim=<address> ; deletes SIM data of a link"},
    {test_gsm_SetLinkAddress, "slad=", "slad=<address> ; sets link address"},
    {test_gsm_GetLastDialedNumber, "gldn\r", "gldn ;  gets last dialed number from local dialed list"},
    {test_set_SimHWState, "ssst=", "ssst=<state> ; sets simulated SIM hardware state"},
    {test__gsm_addCall2List, "adcl=", "adcl=<number> ; adds number to dialled list"},
    {test_gsm_SetExtNetState, "sens=", "sens=<state> ; sets extended network state (1-10)"},
    {test_set_PSState, "setps", "setps=<state> ; sets PS state () (0-7)"},
    {test_set_SAPConnecting, "setsc", "setsc ; marks remote SIM as connecting"},
    {test_gsm_Lock, "lock=", "lock=<msec> ; locks output processing"},
};

/* The line with a PIN argument hidden. */
static void maskLine(const char* line, char* out, size_t size) {
    /* A PIN must not reach the log, so a fixed text replaces the argument and hides its length as
       well. */
    if (strncmp(line, "epin=", 5) == 0) {
        snprintf(out, size, "epin=****");
        return;
    }
    gsm_MaskForLog(line, out, size);
}

/* Logs the masked line and splits a private copy of it, leaving io->buffer untouched. The entries
   of a->arg point into a->copy, so they last only as long as a does, and a structure copy of it
   would still point into the first one. */
void tst_Begin(const char* name, const io_data_t* io, tst_args_t* a, int commas) {
    char shown[GSM_LINE_SIZE + 1];
    maskLine(io->buffer, shown, sizeof(shown));
    GSM_TST(GSM_LOG_LEV1, "%s: cmd:%s", name, shown);
    memset(a, 0, sizeof(*a));
    snprintf(a->copy, sizeof(a->copy), "%s", io->buffer);
    size_t len = strlen(a->copy);
    /* A line of fewer than five characters leaves p on the terminator, which gives no arguments
       instead of a read past the end. */
    char* p = a->copy + (len < 5 ? len : 5);
    /* Words without "=" (such as "setps") are followed by it. */
    if (*p == '=') {
        ++p;
    }
    /* With commas set to 0 only blanks and line ends separate, which keeps an AT command such as
       AT+COPS=0,2 in one piece. */
    const char* seps = commas ? " ,=\r\n" : " \r\n";
    char* save = NULL;
    /* strtok_r takes a run of separators as one, so an empty field vanishes and later ones move
       up: "cfor=1,2,,20" yields the three arguments 1, 2 and 20. Arguments beyond TST_ARGS_MAX are
       dropped. */
    for (char* t = strtok_r(p, seps, &save); t != NULL && a->count < TST_ARGS_MAX;
         t = strtok_r(NULL, seps, &save)) {
        a->arg[a->count++] = t;
    }
}

/* Copies argument i to out and returns 0, or logs the reason and returns -1. A missing argument is
   no error: out becomes an empty string and check is not asked, so a handler that needs a value
   has to test for that itself. */
int tst_Text(const char* name, const tst_args_t* a, int i, char* out, size_t size,
             int (*check)(const char*)) {
    const char* t = i < a->count ? a->arg[i] : "";
    /* Equal length is refused too, because the terminator needs a byte; out is left unwritten in
       this case. */
    if (strlen(t) >= size) {
        GSM_TST(GSM_LOG_LEV1, "%s: argument %d too long", name, i + 1);
        return -1;
    }
    memcpy(out, t, strlen(t) + 1);
    if (check != NULL && out[0] != '\0' && !check(out)) {
        GSM_TST(GSM_LOG_LEV1, "%s: argument %d not accepted", name, i + 1);
        /* The refused text is removed so that a caller cannot go on to use it by mistake. */
        out[0] = '\0';
        return -1;
    }
    return 0;
}

/* Reads argument i as a number in the given base, with both limits included. A missing argument
   counts as 0 and succeeds without the range test, so 0 can come back even where min is above it. */
int tst_Int(const char* name, const tst_args_t* a, int i, long min, long max, int base, long* out) {
    *out = 0;
    if (i >= a->count) {
        return 0;
    }
    char* end = NULL;
    long v = strtol(a->arg[i], &end, base);
    /* The whole argument must be a number: "12x" stops at x and is refused, as is text without a
       leading digit or sign. */
    if (end == a->arg[i] || *end != '\0' || v < min || v > max) {
        GSM_TST(GSM_LOG_LEV1, "%s: bad number:%.20s", name, a->arg[i]);
        return -1;
    }
    *out = v;
    return 0;
}

int32_t test_Help(io_data_t* io) {
    (void)io;
    GSM_TST(GSM_LOG_LEV1, "%s: possible cmds are:", "test_Help");
    for (int i = 0; i < test->count; ++i) {
        GSM_TST(GSM_LOG_LEV1, "%s", test->table[i].help);
    }
    return 0;
}

/* Registered under the NULL word as the fallback for lines that match no command. */
static int32_t test_UnrecognisedCmd(io_data_t* io) {
    char shown[GSM_LINE_SIZE + 1];
    maskLine(io->buffer, shown, sizeof(shown));
    GSM_TST(GSM_LOG_LEV1, "%s: unknown cmd:%s", "test_UnrecognisedCmd", shown);
    return 0;
}

static void handleLine(io_data_t* io) {
    char shown[GSM_LINE_SIZE + 1];
    maskLine(io->buffer, shown, sizeof(shown));
    GSM_TST(GSM_LOG_ATPRS, "<InpServ:CmdPrs(%s)len[%d],Cmd:\"%s\"", io->port->sdesc, (int)io->inbcnt, shown);
    gsm_CommandParse(test->parser, io);
}

/* Runs from the engine. One read may hold part of a line or several lines, so characters are
   gathered one by one and inbcnt carries the state over to the next call. */
static void test_InputService(void) {
    if (test == NULL) {
        return;
    }
    io_data_t* in = test->io;
    char rbuf[TST_READ_MAX + 1];
    int n = in->port->read(in->port->handle, rbuf, TST_READ_MAX);
    /* A read result of 0 or below skips the loop and leaves a partly gathered line as it is. */
    for (int i = 0; i < n; ++i) {
        in->buffer[in->inbcnt++] = rbuf[i];
        /* At this point inbcnt is at most GSM_LINE_SIZE, so the buffer needs one byte more than
           that for the terminator. */
        in->buffer[in->inbcnt] = '\0';
        int complete = rbuf[i] == '\r';
        /* A '>' directly after the '\r' marks a line with a second part. It is recognised only if
           both characters came in the same read. */
        if (complete && i + 1 < n && rbuf[i + 1] == '>') {
            /* The rest of this read belongs to the line. */
            while (++i < n && in->inbcnt < GSM_LINE_SIZE) {
                in->buffer[in->inbcnt++] = rbuf[i];
            }
            in->buffer[in->inbcnt] = '\0';
        }
        if (complete) {
            /* The '\r' is counted, so a bare Enter has length 1 and is ignored. */
            if (in->inbcnt >= 2) {
                handleLine(in);
            }
            in->inbcnt = 0;
            in->buffer[0] = '\0';
        } else if (in->inbcnt >= GSM_LINE_SIZE) {
            /* No '\r' came before the buffer was full: the gathered text is dropped and the next
               character starts a new line. */
            GSM_TST(GSM_LOG_LEV1, "in->inbcnt = 0!!!");
            in->inbcnt = 0;
            in->buffer[0] = '\0';
        }
    }
}

/* Sets up the state, opens the port named by intrface_name, fills the parser and returns the state
   as an opaque pointer. */
void* gsm_InitTest(const char* intrface_name) {
    const char* desc = intrface_name;
    io_data_t* io;
    OSW_ASSERT(intrface_name);
    OSW_ASSERT(desc);
    if (test == NULL) {
        /* The allocation is part of the assertion's argument, as are the opening calls below, so
           OSW_ASSERT has to evaluate its argument in every build. */
        OSW_ASSERT(NULL != (test = (gsm_test_t*)OSW_MALLOC(sizeof(gsm_test_t))));
        memset(test, 0, sizeof(*test));
    }
    OSW_ASSERT(NULL != (io = (io_data_t*)OSW_MALLOC(sizeof(io_data_t))));
    memset(io, 0, sizeof(*io));
    OSW_ASSERT(NULL != (io->port = gsm_CreateInterface(desc)));
    OSW_ASSERT(NULL != (io->port->handle = io->port->open(desc, 115200)));
    test->io = io;
    OSW_ASSERT(NULL != (test->parser = gsm_ParserInit(5)));
    test->count = (int)(sizeof(kCommands) / sizeof(kCommands[0]));
    memcpy(test->table, kCommands, sizeof(kCommands));
    gsm_RegisterHeader(test->parser, NULL, test_UnrecognisedCmd);
    for (int i = 0; i < test->count; ++i) {
        gsm_RegisterHeader(test->parser, test->table[i].word, test->table[i].handler);
    }
    /* Added last, because test_InputService checks only that test is set and would otherwise meet
       a missing port or parser. */
    eng_AddService(eng_GetEngineInstance(), test_InputService);
    return test;
}

void gsm_CloseTest(void) {
    if (test == NULL) {
        return;
    }
    /* Removed first, so that the service cannot run on a port or parser that is already gone. */
    eng_RemoveService(eng_GetEngineInstance(), test_InputService);
    for (int i = 0; i < test->count; ++i) {
        gsm_UnregisterHeader(test->parser, test->table[i].word, test->table[i].handler);
    }
    gsm_UnregisterHeader(test->parser, NULL, NULL);
    /* Kept in a local because the port must be closed through its own function before
       gsm_DestroyInterface takes it, and test->io is freed after that. */
    port* p = test->io->port;
    p->close(p->handle);
    gsm_DestroyInterface(p);
    OSW_FREE(test->io);
    gsm_ParserDeinit(test->parser);
    OSW_FREE(test);
    /* Makes a second close return at once and lets a later gsm_InitTest allocate anew. */
    test = NULL;
}
