/*
 * Tracks the mobile network for the rest of the library: registration, operator, signal strength,
 * IMSI and serving cell, and runs operator search, operator selection and a few network settings.
 * The engine calls net_ServiceRoutine, which steps through the start-up commands and then polls;
 * the answers come back to the *Service functions, which update the one static record net and
 * raise callbacks when something changed. InitNetwork must come before the other calls, since they
 * refuse or return defaults while net.open is 0. Search and selection exclude each other through
 * flags in net and hold back the polling while they run. The CLIR, radio mode and operator name
 * requests go through gsm_retry_t objects owned by net, so that CloseNetwork can end them.
 */
#include "nad/gsmlib/gsm/gsm_network.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/gsm/gsm_retry.h"
#include "nad/gsmlib/gsm/gsm_text.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "util/tarn_path.h"

#define CELL_LOG_DIR "/var/log/"
#define CELL_LINE_SIZE 200
#define IMSI_SIZE 32

/* State of the open network module, zeroed whole by InitNetwork. The record's address is what
   CB_RSSI passes and InitNetwork returns, and it is also the address of rssi, because rssi is the
   first member: keep it first. */
typedef struct {
    int rssi;
    /* Last 3G level in dBm from +CESQ. The cell log uses it as the signal of a 3G cell. */
    int rscp;
    char csq;
    /* 0 for automatic and 1 for any other operator selection mode. This is the master copy;
       raiseProvider and gsm_GetProvider copy it into the provider record. */
    char regMode;
    gsm_provider_t provider;
    volatile char searching;
    volatile char selecting;
    volatile char breaking;
    /* Set around a manual selection or a deregistration and cleared once a plain AT queued behind
       it has finished, so polling stays off a little longer than selecting alone would keep it. */
    volatile char changing;
    gsm_netlist_t list;
    io_data_t* io;
    /* Set by a dialled code; net_ServiceRoutine then adds one more query to its cell polling. */
    char monitor;
    int mcc;
    int clir;
    int ratMode;
    char imsi[IMSI_SIZE];
    unsigned int lac;
    unsigned int cid;
    int step;
    /* Outside the record of the data model. */
    volatile int open;
    /* Counts the polling runs of step 7 and wraps at 65536. It stands still while a search or
       selection holds polling back. */
    uint16_t runs;
    /* Whether the SIM files were ready when the operator was last read after registering. While 0,
       cregLine reads the operator once more as soon as they are. */
    int filesReadyAtRead;
    gsm_netlist_cb_t searchCb;
    gsm_err_cb_t selectCb;
    int selectMode;
    int selectRepeats;
    /* Text of the selection command, kept here because selectService sends the same text again on
       a retry. It must not change while selecting is set. */
    char selectCmd[48];
    int cellTech;
    int cellService;
    /* Position in the +UCGED answer: 0 nothing yet, 1 header seen, 2 technology line read, 3 cell
       line read and further lines ignored. */
    int cellLine;
    int cellLac;
    int cellCid;
    int cellSignal;
    int cellOther;
    /* The CSV row being built: the technology line puts in the first two columns, the cell line
       appends the rest. */
    char cellText[CELL_LINE_SIZE];
} gsm_net_t;

static gsm_net_t net;
/* Access class of the last measurable +CESQ answer; it selects the bar table. InitNetwork resets
   it, but not the signal history below. */
static int s_techClass;
/* Last valid results, returned again when a new value is unknown, so that a display does not drop
   to zero on one missing reading. */
static int s_lastBars;
static int s_lastSignal;
/* The last eight +CSQ values, for gsm_CSQFilter; s_ringPos is the slot written next. */
static int s_ring[8];
static int s_ringPos;
/* Last average logged. It starts at -1, which no average of valid values can be, so the first one
   is logged. */
static int s_average = -1;

static const char kAT[] = "AT\r\n";
static const char kATE0[] = "ATE0\r\n";
static const char kCMEE1[] = "AT+CMEE=1\r\n";
static const char kUCGED2[] = "AT+UCGED=2\r\n";
static const char kUCGEDQ[] = "AT+UCGED?\r\n";
static const char kCIMI[] = "AT+CIMI\r\n";
static const char kCOPS32[] = "AT+COPS=3,2\r\n";
static const char kCOPS30[] = "AT+COPS=3,0\r\n";
static const char kCOPSQ[] = "AT+COPS?\r\n";
static const char kCOPST[] = "AT+COPS=?\r\n";
static const char kCOPS0[] = "AT+COPS=0\r\n";
static const char kCOPS2[] = "AT+COPS=2\r\n";
static const char kCREG2[] = "AT+CREG=2\r\n";
static const char kCREGQ[] = "AT+CREG?\r\n";
static const char kCESQ[] = "AT+CESQ\r\n";
static const char kCSQ[] = "AT+CSQ\r\n";
static const char kEMPTY[] = "AT+EMPTY\r\n";
static const char kCFUN4[] = "AT+CFUN=4\r\n";
static const char kCFUN1[] = "AT+CFUN=1\r\n";

/* Five digits of operator code followed directly by the name to show; gsm_CorrectPlmnName relies
   on the name starting at offset 5. */
static const char* const kPlmnCorrections[] = {"26002T-Mobile PL", "26006Play", "99999T-Test"};
/* Indexed by the access technology number of +COPS, so the order is fixed: 0 is GSM, 7 is LTE. */
static const char* const kActNames[] = {"GSM", "GPRS", "UMTS", "EDGE", "HSDPA", "HSUPA", "HSPA", "LTE"};

/* State 1 is the home network and 5 is roaming. mapRegState folds the other registered states into
   these two, so this test is enough. */
static int registered(void) {
    return net.provider.regState == 1 || net.provider.regState == 5;
}

/* Returns 0 when the module has no interface. Callers that care treat any result of 0 or less as
   not queued. */
static int32_t send(const char* cmd, uint32_t ms, uint32_t queue, eng_cb_t cb, void* usrp) {
    return net.io != NULL ? gsm_SendAtCommand(net.io, cmd, ms, queue, cb, usrp) : 0;
}

/* For the periodic queries: a slow module would otherwise collect several copies of the same
   command. */
static int32_t sendOnce(const char* cmd, uint32_t ms, uint32_t queue, eng_cb_t cb) {
    return net.io != NULL ? gsm_SendAtCommandIfNotQueued(net.io, cmd, ms, queue, cb, NULL) : 0;
}

/* Hands the callback a copy on the stack, so a receiver cannot alter net.provider; the pointer is
   good for the duration of the call. */
static void raiseProvider(void) {
    gsm_provider_t copy = net.provider;
    copy.regMode = net.regMode;
    net.provider.regMode = net.regMode;
    gsm_CallCallBack(CB_PROVIDER, &copy);
}

/* Gives an empty string for a number outside the table, which leaves the column of the cell log
   blank. */
static const char* actName(int act) {
    return act >= 0 && act < (int)(sizeof(kActNames) / sizeof(kActNames[0])) ? kActNames[act] : "";
}

/* Copies the current line without CR/LF. */
static void lineOf(const char* buffer, char* out, size_t size) {
    gsm_CopyBounded(out, size, buffer);
    out[strcspn(out, "\r\n")] = '\0';
}

/* ---- decoders ---- */

static int convert(int v, int lowIn, int lowOut, int highIn, int highOut, int offset, int div) {
    /* Raw 0 and the top raw value are the open ends of a scale and get fixed results. Values
       between follow (v - offset) / div, with C division rounding towards zero: rxlev 30 gives 30
       - 111 = -81, ecno 20 gives (20 - 48) / 2 = -14. */
    if (v == 0) {
        return lowOut;
    }
    if (v == highIn) {
        return highOut;
    }
    if (v >= lowIn && v < highIn) {
        return (v - offset) / div;
    }
    /* Values off the scale pass unchanged, which lets the markers 99 and 255 reach known(). */
    return v;
}

/* Turns the six raw +CESQ numbers into dB and dBm. The bit error rate stays raw, and unknown
   values keep their marker of 99 or 255. */
gsm_cesq_t gsm_CesqToDbm(const int raw[6]) {
    gsm_cesq_t v;
    v.rxlev = convert(raw[0], 1, -111, 63, -48, 111, 1);
    v.ber = raw[1];
    v.rscp = convert(raw[2], 1, -121, 96, -25, 121, 1);
    v.ecno = convert(raw[3], 1, -24, 49, 0, 48, 2);
    v.rsrq = convert(raw[4], 1, -19, 34, -3, 40, 2);
    v.rsrp = convert(raw[5], 1, -141, 97, -44, 141, 1);
    return v;
}

static int known(int v) {
    return v != 99 && v != 255;
}

/* Picks the technology that has both of its values known, trying 2G, then 3G, then 4G. Returns its
   class with the level in rssi, or 0 with rssi 99 when none is measurable. */
int gsm_CesqChoose(const gsm_cesq_t* v, int* rssi) {
    if (known(v->rxlev) && known(v->ber)) {
        *rssi = v->rxlev;
        return GSM_SIG_2G;
    }
    if (known(v->rscp) && known(v->ecno)) {
        *rssi = v->rscp;
        return GSM_SIG_3G;
    }
    /* For 4G the level is derived: rsrp -91 and rsrq -10 give -91 + 10 = -81, which is what the 4G
       bar table is compared with. */
    if (known(v->rsrp) && known(v->rsrq)) {
        *rssi = v->rsrp - v->rsrq;
        return GSM_SIG_4G;
    }
    *rssi = 99;
    return 0;
}

/* Counts the thresholds the level reaches, from 0 to 5. In 2G, -90 passes -111, -102 and -95 but
   not -86, so it shows 3 bars. Returns -1 for an unknown class or level, which is different from 0
   bars. */
int gsm_RssiBarsForClass(int techClass, int rssi) {
    /* Lowest RSSI of bars 1 to 5. */
    static const int k2G[5] = {-111, -102, -95, -86, -77};
    static const int k3G[5] = {-111, -104, -97, -87, -77};
    static const int k4G[5] = {-115, -110, -105, -95, -86};
    const int* t = techClass == GSM_SIG_2G   ? k2G
                   : techClass == GSM_SIG_3G ? k3G
                   : techClass == GSM_SIG_4G ? k4G
                                             : NULL;
    if (t == NULL || rssi == 99) {
        return -1;
    }
    int bars = 0;
    /* Stops at the first threshold not reached, so each table must stay in ascending order. */
    while (bars < 5 && rssi >= t[bars]) {
        bars++;
    }
    return bars;
}

int gsm_Rssi2iPhoneBars(int rssi) {
    /* The host's threads ask too; the access class and the last bars are the gsmlib thread's. */
    OSW_LIB_LOCK();
    int bars = gsm_RssiBarsForClass(s_techClass, rssi);
    /* An unknown level leaves the last bars standing. */
    if (bars >= 0) {
        s_lastBars = bars;
    }
    return s_lastBars;
}

/* Maps the +CSQ value to 0 to 5: 12 gives 2, 20 gives 3, 21 gives 4. The unknown value 99 repeats
   the previous result. */
int gsm_Rssi2Signal(int csq) {
    if (csq == 99) {
        return s_lastSignal;
    }
    s_lastSignal = csq < 4 ? 0 : csq < 9 ? 1 : csq < 15 ? 2 : csq <= 20 ? 3 : csq < 27 ? 4 : 5;
    return s_lastSignal;
}

/* Averages the seven values before the newest one; the newest counts from the next call on. The
   ring starts with zeros, so a steady 20 gives 0 on the first call, 2 on the second (20 / 7) and
   20 from the eighth. An unknown 99 counts as 0. */
int gsm_CSQFilter(int csq) {
    s_ring[s_ringPos] = csq == 99 ? 0 : csq;
    int newest = s_ringPos;
    s_ringPos = (s_ringPos + 1) % 8;
    int sum = 0;
    for (int i = 0; i < 8; ++i) {
        if (i != newest) {
            sum += s_ring[i];
        }
    }
    int avg = sum / 7;
    /* The stored average serves to log changes; the return value does not depend on it. */
    if (avg != s_average) {
        s_average = avg;
        GSM_DBG(GSM_LOG_LEV3, "%s: avg.signal:%d", "gsm_CSQFilter", avg);
    }
    return avg;
}

/* Replaces name when the table has an entry for the code, for example "26006" gives "Play".
   Without a code or an entry name stays as it was, so callers fill in the module's own name first. */
void gsm_CorrectPlmnName(const char* code, char* name, size_t size) {
    if (code == NULL || code[0] == '\0') {
        return;
    }
    for (size_t i = 0; i < sizeof(kPlmnCorrections) / sizeof(kPlmnCorrections[0]); ++i) {
        if (strstr(kPlmnCorrections[i], code) != NULL) {
            char fixed[31];
            gsm_CopyBounded(fixed, sizeof(fixed), kPlmnCorrections[i] + 5);
            gsm_CopyBounded(name, size, fixed);
            return;
        }
    }
}

/* Returns 0 when added, 1 when the code is already listed and -1 when the list is full. The code
   alone is the key: an operator offered in two technologies keeps the entry that came first. */
int gsm_AddNetToList(gsm_netlist_t* list, const gsm_netentry_t* entry) {
    for (int i = 0; i < list->count; ++i) {
        if (list->entries[i].code == entry->code) {
            return 1;
        }
    }
    if (list->count >= GSM_NETLIST_MAX) {
        GSM_WRN(GSM_LOG_LEV2, "%s: Black network List is full", "gsm_AddNetToList");
        return -1;
    }
    list->entries[list->count] = *entry;
    list->entries[list->count].zero = 0;
    list->count++;
    return 0;
}

/* Resets the count and leaves the old entries in memory, so readers must stop at count. */
void gsm_ClearNetList(gsm_netlist_t* list) {
    list->count = 0;
}

/* The 5-digit code in quotes at the end of a group ("...,\"26201\"" or "...,\"26201\",7"). */
static int groupCode(const char* g, size_t len, long* code) {
    /* The code is found from the end of the group, because names before it may have any length. In
       2,"Name","Nm","26201",7 the trailing 7 and its comma are skipped, and end then lies just
       behind the closing quote. */
    size_t end = len;
    /* Skip a trailing technology number. */
    size_t i = len;
    while (i > 0 && isdigit((unsigned char)g[i - 1])) {
        i--;
    }
    if (i < len && i > 0 && g[i - 1] == ',') {
        end = i - 1;
    }
    /* The quotes must be exactly five characters apart and end must be at least 7, which also
       keeps the indexes below inside the group. A code of another length is refused. */
    if (end < 7 || g[end - 1] != '"' || g[end - 7] != '"') {
        return 0;
    }
    char digits[6];
    for (int k = 0; k < 5; ++k) {
        char c = g[end - 6 + (size_t)k];
        if (!isdigit((unsigned char)c)) {
            return 0;
        }
        digits[k] = c;
    }
    digits[5] = '\0';
    *code = strtol(digits, NULL, 10);
    return 1;
}

/* True for an empty string as well, so operatorName checks the length first. */
static int isUpperHex(const char* s) {
    for (; *s != '\0'; ++s) {
        if (!isdigit((unsigned char)*s) && !(*s >= 'A' && *s <= 'F')) {
            return 0;
        }
    }
    return 1;
}

/* An operator name as the module gives it: on a channel switched to UCS2 the name arrives
 * as hexadecimal UTF-16 and is turned back into text; out gets at most size - 1 bytes. */
static void operatorName(char* out, size_t size, const char* text, size_t len) {
    char raw[GSM_LINE_SIZE + 1];
    if (len > GSM_LINE_SIZE) {
        len = GSM_LINE_SIZE;
    }
    memcpy(raw, text, len);
    raw[len] = '\0';
    /* Hexadecimal text needs four digits per character, and at least eight are asked for here:
       "00540065" becomes "Te". A lower-case letter, a blank or a shorter text means a plain name. */
    if (len > 7 && isUpperHex(raw)) {
        char ascii[GSM_LINE_SIZE + 1];
        gsm_ucs2toasci(ascii, sizeof(ascii), raw);
        gsm_CopyBounded(out, size, ascii);
    } else {
        gsm_CopyBounded(out, size, raw);
    }
}

/* The access technology of a group: its last field when that is an unquoted number. */
static int groupAct(const char* g, size_t len) {
    const char* comma = NULL;
    for (size_t i = 0; i < len; ++i) {
        if (g[i] == ',') {
            comma = g + i;
        }
    }
    /* No comma, or nothing behind the last one, gives 0, the same number as GSM. */
    if (comma == NULL || comma + 1 >= g + len) {
        return 0;
    }
    int act = 0;
    for (const char* c = comma + 1; c < g + len; ++c) {
        /* A quote, as around an operator code, ends the search with 0. The bound on act is tested
           before multiplying, so a long row of digits cannot overflow. */
        if (!isdigit((unsigned char)*c) || act > 100) {
            return 0;
        }
        act = act * 10 + (*c - '0');
    }
    return act;
}

/* Adds the operators of one +COPS answer line to list and returns how many were new. It does not
   clear the list, so an answer spread over several lines adds up; searchService clears it when the
   command is sent. */
int gsm_ParseNetworkList(const char* line, gsm_netlist_t* list) {
    int added = 0;
    const char* p = line;
    while ((p = strchr(p, '(')) != NULL) {
        const char* close = strchr(p, ')');
        if (close == NULL) {
            break;
        }
        const char* g = p + 1;
        size_t len = (size_t)(close - g);
        p = close + 1;
        /* The operators are followed by groups of supported modes and formats. A short one such as
           (0-4) ends the parsing here; a longer one such as (0,1,2,3,4) passes but has no quoted
           code, so groupCode skips it. */
        if (len < 7) {
            break;
        }
        int status = 0;
        if (!isdigit((unsigned char)g[0])) {
            break;
        }
        status = atoi(g);
        if (status > 3) {
            break;
        }
        gsm_netentry_t e;
        memset(&e, 0, sizeof(e));
        e.status = status;
        const char* q1 = memchr(g, '"', len);
        if (q1 != NULL) {
            const char* q2 = memchr(q1 + 1, '"', (size_t)(close - q1 - 1));
            if (q2 != NULL) {
                operatorName(e.name, sizeof(e.name), q1 + 1, (size_t)(q2 - q1 - 1));
            }
        }
        long code = 0;
        /* A group without a usable code is passed over and parsing goes on with the next one. */
        if (!groupCode(g, len, &code)) {
            continue;
        }
        e.code = (int)code;
        e.act = groupAct(g, len);
        if (code != 0) {
            char text[8];
            /* The number has lost its leading zeros; five digits are needed again to look it up in
               the corrections. */
            snprintf(text, sizeof(text), "%05ld", code);
            gsm_CorrectPlmnName(text, e.name, sizeof(e.name));
        }
        if (gsm_AddNetToList(list, &e) == 0) {
            added++;
            GSM_DBG(GSM_LOG_LEV2, "%s:NETSTAT=:%d", "gsm_NetworkSearchService", e.status);
            GSM_DBG(GSM_LOG_LEV2, "%s:OP_NAME_=:%s ", "gsm_NetworkSearchService", e.name);
            GSM_DBG(GSM_LOG_LEV2, "%s:OP_CODE=:%ld ", "gsm_NetworkSearchService", code);
        }
    }
    return added;
}

/* First three digits of an operator code or an IMSI, "26201" gives 262. Null or fewer than five
   characters give 0. */
int gsm_GetMCC(const char* code) {
    if (code == NULL || strnlen(code, 5) < 5) {
        return 0;
    }
    char d[4] = {code[0], code[1], code[2], '\0'};
    return atoi(d);
}

/* Number behind the three country digits; "26201" gives 1, so a leading zero is not kept. */
int gsm_GetMNC(const char* code) {
    if (code == NULL || strnlen(code, 5) < 5) {
        return 0;
    }
    char d[4];
    gsm_CopyBounded(d, sizeof(d), code + 3);
    return atoi(d);
}

/* ---- operator reading ---- */

static void clearOperator(void) {
    net.provider.name[0] = '\0';
    net.provider.code[0] = '\0';
}

static int32_t COPSNumericService(io_data_t* io);
static int32_t COPSAlphanumericService(io_data_t* io);

/* Asks for the operator twice, first as a number and then as text, setting the answer format
   before each query. The numeric answer comes first so that the code is stored before the name is
   handled. The module is left in the text format. */
static void readOperator(void) {
    send(kCOPS32, 10000, 0, NULL, NULL);
    send(kCOPSQ, 3000, 0, COPSNumericService, NULL);
    send(kCOPS30, 10000, 0, NULL, NULL);
    send(kCOPSQ, 3000, 0, COPSAlphanumericService, NULL);
}

/* The answer line with blanks as '|' and quotes as blanks. */
static void copsLine(const io_data_t* io, char* out, size_t size) {
    /* An operator name may contain blanks, but %s stops at one. Blanks therefore become '|' and
       quotes become blanks: "Some Net" turns into Some|Net between two blanks and is read as one
       word. Blanks must go first, or the former quotes would be turned into '|' too. */
    lineOf(io->buffer, out, size);
    gsm_ReplaceCharacters(out, ' ', '|');
    gsm_ReplaceCharacters(out, '"', ' ');
}

static int32_t COPSNumericService(io_data_t* io) {
    static const char tag[] = "COPSNumericService";
    if (io->CurrentCmd->state != CMD_LINE || !net.open) {
        return 2;
    }
    char line[GSM_LINE_SIZE + 1];
    char oper[GSM_LINE_SIZE + 1];
    copsLine(io, line, sizeof(line));
    int32_t mode = 0;
    int32_t format = 0;
    int n = gsm_sscanf(line, "+COPS:|%d,%d,%512s", &mode, &format, oper);
    if (n < 1) {
        return 2;
    }
    /* Set even when the answer has the mode alone, as it does without a network. */
    net.regMode = mode != 0;
    GSM_DBG(GSM_LOG_LEV2, "%s:RegMode: %s", tag, mode != 0 ? "Manual" : "Auto");
    if (n == 3) {
        GSM_DBG(GSM_LOG_LEV2, "%s:RegMode: %s,Format %s", tag, mode != 0 ? "Manual" : "Auto",
                format == 2 ? "numeric" : "alfanumeric ");
        int32_t act = 0;
        if (gsm_sscanf(line, "+COPS:|%*d,%*d,%*s,%d", &act) == 1 && act != net.provider.act) {
            net.provider.act = act;
            GSM_DBG(GSM_LOG_LEV2, "%s: Acc Tech: %d", tag, (int)act);
        }
        gsm_ReplaceCharacters(oper, '|', ' ');
        /* The format field decides where the text goes: 2 is the code, 0 the name. An empty text
           leaves the stored value alone. */
        if (format == 2 && oper[0] != '\0' && strncmp(oper, net.provider.code, GSM_OPCODE_SIZE - 1) != 0) {
            gsm_CopyBounded(net.provider.code, 7, oper);
        } else if (format == 0 && oper[0] != '\0' && strncmp(oper, net.provider.name, 32) != 0) {
            gsm_CopyBounded(net.provider.name, GSM_OPNAME_SIZE, oper);
        }
    }
    raiseProvider();
    return 2;
}

static int32_t COPSAlphanumericService(io_data_t* io) {
    static const char tag[] = "COPSAlphanumericService";
    if (io->CurrentCmd->state != CMD_LINE || !net.open) {
        return 2;
    }
    char line[GSM_LINE_SIZE + 1];
    char name[GSM_LINE_SIZE + 1] = "";
    copsLine(io, line, sizeof(line));
    int32_t selector = 0;
    int n = gsm_sscanf(line, "+COPS:|%d,%d,%512s", &selector, &selector, name);
    GSM_DBG(GSM_LOG_LEV2, "%s: parsing result: %d lenpar2:%d,lenpar3:%d", tag, n, 0, (int)strlen(name));
    if (n != 3 || strlen(name) < 2) {
        name[0] = '\0';
        int32_t dummy = 0;
        n = gsm_sscanf(line, "+COPS:|%d,%d,%512s", &selector, &dummy, name);
        if (n != 3) {
            /* No name in the answer: the stored one stays, but the provider is still raised so
               that listeners see the current record. */
            raiseProvider();
            return 2;
        }
    }
    /* Turns the placeholders of copsLine back into blanks before the name is compared or stored. */
    gsm_ReplaceCharacters(name, '|', ' ');
    if (selector == 4) {
        gsm_CorrectPlmnName(net.provider.code, name, sizeof(name));
    }
    char text[GSM_LINE_SIZE + 1];
    operatorName(text, sizeof(text), name, strlen(name));
    gsm_CopyBounded(name, sizeof(name), text);
    if (name[0] != '\0' && strncmp(name, net.provider.name, 32) != 0) {
        gsm_CopyBounded(net.provider.name, GSM_OPNAME_SIZE, name);
    }
    raiseProvider();
    return 2;
}

/* ---- registration ---- */

static int mapRegState(int reported) {
    /* Reduces the reported state to 0 to 5: 6 and 9 count as home, 7 and 10 as roaming, and other
       values above 5 become 4, unknown. The unreduced value goes out separately as extState. */
    if (reported == 6 || reported == 9) {
        return 1;
    }
    if (reported == 7 || reported == 10) {
        return 5;
    }
    return reported > 5 ? 4 : reported;
}

/* Takes in one +CREG line. A line that changes neither the state nor the cell raises no provider
   callback and, once the operator has been read with the SIM files ready, sends nothing, so the
   regular polling stays quiet. */
static void cregLine(const char* buffer) {
    static const char tag[] = "CREGService";
    char line[GSM_LINE_SIZE + 1];
    lineOf(buffer, line, sizeof(line));
    gsm_ReplaceCharacters(line, '"', ' ');
    int32_t a = 0, b = 0, lac = 0, cid = 0;
    int n = gsm_sscanf(line, "+CREG: %d,%d,%x,%x", &a, &b, &lac, &cid);
    GSM_DBG(GSM_LOG_LEV2, "%s:CREG processed params: %d lac:%x cid%x", tag, n, (unsigned)lac, (unsigned)cid);
    int reported;
    unsigned int newLac = net.lac;
    unsigned int newCid = net.cid;
    /* One number is the state alone. With two or four numbers the first is the reporting mode and
       the state comes second; four also bring area and cell. */
    if (n == 1) {
        reported = a;
    } else if (n == 2 || n == 4) {
        reported = b;
        if (n == 4) {
            newLac = (unsigned)lac;
            newCid = (unsigned)cid;
        }
        /* Without a network the old cell no longer applies. In other states an answer without a
           location keeps the last one. */
        if (reported == 0 || reported == 2) {
            newLac = 0;
            newCid = 0;
        }
        if (net.provider.extState != reported) {
            net.provider.extState = reported;
            int32_t ext = reported;
            gsm_CallCallBack(CB_EXTNETSTATE, &ext);
        }
    } else {
        return;
    }
    int state = mapRegState(reported);
    if (state == net.provider.regState && newLac == net.lac && newCid == net.cid) {
        /* Registration can come before the SIM files are ready. The operator is then read again
           once they are, and the flag stops this from repeating on each poll. */
        if (registered() && gsm_SIMFilesIsReady() && !net.filesReadyAtRead) {
            net.filesReadyAtRead = 1;
            readOperator();
        }
        return;
    }
    int old = net.provider.regState;
    /* A move between home and roaming is a change of operator. The old name and code go now, so
       that the provider raised below does not pair them with the new state. */
    if ((old == 1 && state == 5) || (old == 5 && state == 1)) {
        clearOperator();
    }
    net.lac = newLac;
    net.cid = newCid;
    net.provider.lac = newLac;
    net.provider.cid = newCid;
    net.provider.regState = state;
    GSM_DBG(GSM_LOG_LEV1, "%s:NETSTAT=:%d ", tag, state);
    if (registered()) {
        /* Queues the queries and returns; the callback at the end still carries the old or empty
           name, and the COPS services raise the provider again when the answers arrive. */
        readOperator();
        net.filesReadyAtRead = gsm_SIMFilesIsReady() != 0;
    } else {
        clearOperator();
    }
    raiseProvider();
}

static int32_t CREGService(io_data_t* io) {
    if (!net.open) {
        return 2;
    }
    uint32_t st = io->CurrentCmd->state;
    if (st == CMD_LINE && strncmp(io->buffer, "+CREG:", 6) == 0) {
        /* The error branch below acts when the state is not yet 0, so a module that keeps
           answering with this error raises the provider once. */
        cregLine(io->buffer);
    } else if (st == CMD_ERROR && io->cme == 4 && net.provider.regState != 0) {
        net.provider.regState = 0;
        clearOperator();
        raiseProvider();
    }
    return 2;
}

/* ---- signal ---- */

static int32_t ECSQService(io_data_t* io) {
    static const char tag[] = "gsm_ECSQService";
    if (io->CurrentCmd->state != CMD_LINE || !net.open) {
        return 2;
    }
    int32_t r[6];
    if (gsm_sscanf(io->buffer, "+CESQ: %d,%d,%d,%d,%d,%d", &r[0], &r[1], &r[2], &r[3], &r[4], &r[5]) != 6) {
        return 2;
    }
    int raw[6] = {r[0], r[1], r[2], r[3], r[4], r[5]};
    gsm_cesq_t v = gsm_CesqToDbm(raw);
#define U(x) (known(x) ? "dBm" : "-")
    GSM_DBG(GSM_LOG_LEV3, "%s: rxlev:%d[%s]; ber:%d[]; rscp:%d[%s]; ecn0:%d[%s]; rsrq:%d[%s]; rsrp:%d[%s]",
            tag, v.rxlev, U(v.rxlev), v.ber, v.rscp, U(v.rscp), v.ecno, U(v.ecno), v.rsrq, U(v.rsrq), v.rsrp,
            U(v.rsrp));
#undef U
    int rssi = 99;
    int cls = gsm_CesqChoose(&v, &rssi);
    /* With no measurable technology the class of the last good answer is kept, while rssi goes out
       as 99. */
    if (cls == 0) {
        GSM_DBG(GSM_LOG_LEV3, "%s: signal not detectable", tag);
    } else {
        s_techClass = cls;
        if (cls == GSM_SIG_3G) {
            net.rscp = rssi;
        }
    }
    /* Listeners hear of a change in level only; repeated equal answers are silent. */
    if (rssi != net.rssi) {
        net.rssi = rssi;
        static const char* const kCls[] = {"", "", "2G", "3G", "4G"};
        GSM_DBG(GSM_LOG_LEV2, "%s:%s RSSI:%d -> iPhoneBars:%d", tag, kCls[s_techClass], rssi,
                gsm_Rssi2iPhoneBars(rssi));
        gsm_CallCallBack(CB_RSSI, &net);
    }
    return 2;
}

static int32_t CSQService(io_data_t* io) {
    if (!net.open) {
        return 2;
    }
    uint32_t st = io->CurrentCmd->state;
    int32_t sig = 99, ber = 0;
    int n;
    if (st == CMD_LINE) {
        n = gsm_sscanf(io->buffer, "+CSQ: %d,%d", &sig, &ber);
        if (n < 1) {
            return 2;
        }
    } else if (st == CMD_ERROR || st == CMD_TIMEOUT) {
        n = 2;
    } else {
        return 2;
    }
    GSM_DBG(GSM_LOG_LEV3, "%s: rec params %d, Signal:%d,BER:%d", "CSQService", n, (int)sig, (int)ber);
    if ((char)sig != net.csq) {
        net.csq = (char)sig;
        char value = net.csq;
        gsm_CallCallBack(CB_SIGNAL, &value);
    }
    gsm_CSQFilter(sig);
    return 2;
}

static int32_t CIMIService(io_data_t* io) {
    if (io->CurrentCmd->state != CMD_LINE || !net.open) {
        return 2;
    }
    char word[GSM_LINE_SIZE + 1];
    /* The answer is a bare number without a prefix, so a first digit is what tells it from other
       lines. */
    if (gsm_sscanf(io->buffer, "%512s", word) == 1 && isdigit((unsigned char)word[0])) {
        gsm_CopyBounded(net.imsi, sizeof(net.imsi), word);
        net.mcc = gsm_GetMCC(net.imsi);
        gsm_CallCallBack(CB_IMSI, net.imsi);
    }
    return 2;
}

/* ---- cell log ---- */

static void cellLogPath(char* out, size_t size, const char* name) {
    char sys[256];
    /* Maps a file name in the log directory through tarn_path. When that fails the result is an
       empty path, which cannot be opened, so callers need no check of their own. */
    snprintf(sys, sizeof(sys), "%s%s", CELL_LOG_DIR, name);
    if (tarn_path(out, size, sys) < 0) {
        out[0] = '\0';
    }
}

/* Starts a new cell log when the cell log level is on, then writes the column header. It runs
   after the SIM's ID could be read, because the first line names it next to the IMEI. */
static void openCellLog(void) {
    static const char tag[] = "gsm_OpenCellLog";
    if (__aphgsm != NULL && (__aphgsm->mask & GSM_LOG_CELLID)) {
        char dir[512];
        cellLogPath(dir, sizeof(dir), "");
        mkdir(dir, 0755);
        char path[512];
        cellLogPath(path, sizeof(path), "empty.gz");
        if (access(path, F_OK) != 0) {
            FILE* f = fopen(path, "w");
            if (f != NULL) {
                fclose(f);
            }
        }
        char date[32];
        osw_GetFullDate(date, sizeof(date));
        /* Looks for the first number without a file: with n0 and n1 present, n2 is taken. If all
           1000 numbers are in use the loop runs out and path keeps the last one, n999. */
        for (int i = 0; i < 1000; ++i) {
            char name[128];
            snprintf(name, sizeof(name), "OpenCellID_%s_meas_ainf_d0_n%d.csv", date, i);
            cellLogPath(path, sizeof(path), name);
            if (access(path, F_OK) != 0) {
                GSM_WRN(GSM_LOG_LEV2, "Can not open file :%s ", path);
                break;
            }
        }
        gsm_extinit_log_file(__aphgsm, path);
        GSM_DBG(GSM_LOG_LEV2, "%s: Create  path: %s", tag, path);
    }
    char imei[32] = "";
    char simId[32] = "";
    char head[96];
    gsm_GetModuleIMEI(imei, sizeof(imei));
    /* Cuts the text to the 15 digits of an IMEI. */
    imei[15] = '\0';
    if (gsm_GetSimID(simId, sizeof(simId)) == 0) {
        snprintf(head, sizeof(head), "Imei:%s,SimID:%s", imei, simId);
    } else {
        snprintf(head, sizeof(head), "Imei:%s", imei);
    }
    /* The rows built in cellLine2 and UCGEDService must keep to these 21 columns; their runs of
       commas stand for the empty ones. */
    static const char kHeader[] =
        "mcc,mnc,lac,cellid,lat,lon,signal,measured_at,rating,speed,direction,act,ta,psc,tac,pci,sid,nid,bid,"
        "callstate,callnumb";
    GSM_DBG(GSM_LOG_CELLID, "%s", head);
    GSM_DBG(GSM_LOG_LEV2, "openCellIDlog:%s", head);
    GSM_DBG(GSM_LOG_CELLID, "%s", kHeader);
    GSM_DBG(GSM_LOG_LEV2, "openCellIDlog:%s", kHeader);
}

static int rxlevDbm(int v) {
    return convert(v, 1, -111, 63, -48, 111, 1);
}
static int rsrpDbm(int v) {
    return convert(v, 1, -141, 97, -44, 141, 1);
}

/* Appends the cell's columns to the "mcc,mnc," already in cellText. The number layout depends on
   the technology of the line before. When the line does not fit, cellCid stays at -1 and
   UCGEDService writes no row. */
static void cellLine2(const char* line) {
    int32_t v[15];
    memset(v, 0, sizeof(v));
    size_t used = strlen(net.cellText);
    char* out = net.cellText + used;
    size_t room = sizeof(net.cellText) - used;
    /* The rows print this followed by 000, so a time in seconds appears in milliseconds. */
    long now = (long)osw_GetTime();
    int callState = gsm_GetFirstCallState();
    const char* act = actName(net.provider.act);
    if (net.cellTech == 2 && gsm_sscanf(line, "%d,%d,%x,%x,%x,%x,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3],
                                        &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) == 10) {
        net.cellLac = v[4];
        net.cellCid = v[2];
        net.cellSignal = rxlevDbm(v[6]);
        /* In call state 6 the last two columns stay empty; in other states they hold the state and
           the number. Both variants give the same count of columns, here and in the branches
           below. */
        if (callState == 6) {
            snprintf(out, room, "%d,%d,,,%d,%ld000,0.0,0.0,0.0,%s,,,,,,,,,", net.cellLac, net.cellCid,
                     net.cellSignal, now, act);
        } else {
            snprintf(out, room, "%d,%d,,,%d,%ld000,0.0,0.0,0.0,%s,,,,,,,,%d,%s", net.cellLac, net.cellCid,
                     net.cellSignal, now, act, callState, gsm_GetFirstCallNumber());
        }
    } else if (net.cellTech == 3 && gsm_sscanf(line, "%d,%d,%x,%x,%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2],
                                               &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) == 10) {
        net.cellLac = v[3];
        net.cellCid = v[2];
        /* The 3G level comes from the last +CESQ answer and not from this line. */
        net.cellSignal = net.rscp;
        net.cellOther = v[5];
        if (callState == 6) {
            snprintf(out, room, "%d,%d,,,%d,%ld000,0.0,0.0,0.0,%s,,%d,,,,,,,", net.cellLac, net.cellCid,
                     net.cellSignal, now, act, net.cellOther);
        } else {
            snprintf(out, room, "%d,%d,,,%d,%ld000,0.0,0.0,0.0,%s,,%d,,,,,,%d,%s", net.cellLac, net.cellCid,
                     net.cellSignal, now, act, net.cellOther, callState, gsm_GetFirstCallNumber());
        }
    } else if (net.cellTech == 4 && gsm_sscanf(line, "%d,%d,%d,%d,%x,%x,%d,%x,%x,%x,%d,%d,%d,%d,%d,", &v[0],
                                               &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                                               &v[10], &v[11], &v[12], &v[13], &v[14]) >= 11) {
        /* Eleven values are enough, as the last one used is v[10]. The area number fills both the
           lac and the tac column. */
        net.cellLac = v[4];
        net.cellCid = v[5];
        net.cellSignal = rsrpDbm(v[10]);
        net.cellOther = v[4];
        if (callState == 6) {
            snprintf(out, room, "%d,%d,,,%d,%ld000,0.0,0.0,0.0,%s,,,%d,,,,,,", net.cellLac, net.cellCid,
                     net.cellSignal, now, act, net.cellOther);
        } else {
            snprintf(out, room, "%d,%d,,,%d,%ld000,0.0,0.0,0.0,%s,,,%d,,,,,%d,%s", net.cellLac, net.cellCid,
                     net.cellSignal, now, act, net.cellOther, callState, gsm_GetFirstCallNumber());
        }
    }
}

static int32_t UCGEDService(io_data_t* io) {
    if (!net.open) {
        return 2;
    }
    uint32_t st = io->CurrentCmd->state;
    /* Sending the query starts a new row. Cell -1 and signal 256 mark values not received, and the
       end of the command tests for them. */
    if (st == CMD_SENT) {
        memset(net.cellText, 0, sizeof(net.cellText));
        net.cellLine = 0;
        net.cellTech = 0;
        net.cellService = 0;
        net.cellCid = -1;
        net.cellSignal = 256;
        return 2;
    }
    if (st == CMD_LINE) {
        char line[GSM_LINE_SIZE + 1];
        lineOf(io->buffer, line, sizeof(line));
        int32_t a = 0, b = 0, c = 0, d = 0;
        if (strncmp(line, "+UCGED:", 7) == 0) {
            net.cellLine = 1;
        } else if (net.cellLine == 1 && gsm_sscanf(line, "%d,%d,%d,%d", &a, &b, &c, &d) == 4) {
            net.cellTech = a;
            net.cellService = b;
            snprintf(net.cellText, sizeof(net.cellText), "%d,%d,", (int)c, (int)d);
            net.cellLine = 2;
        } else if (net.cellLine == 2) {
            cellLine2(line);
            net.cellLine = 3;
        }
        return 2;
    }
    if (st == CMD_OK || st == CMD_ERROR || st == CMD_TIMEOUT) {
        /* A row is written when a cell was decoded and the module is registered or reports service
           4. Otherwise service 2 gives a row with the time alone, in the eighth column, which
           records the gap. */
        if (net.cellTech >= 2 && net.cellTech <= 4 && net.cellCid >= 0 && net.cellSignal < 256 &&
            (net.cellService == 4 || registered())) {
            GSM_DBG(GSM_LOG_CELLID, "%s", net.cellText);
            GSM_DBG(GSM_LOG_LEV2, "openCellIDlog:%s", net.cellText);
        } else if (net.cellService == 2) {
            long now = (long)osw_GetTime();
            GSM_DBG(GSM_LOG_LEV2, "openCellIDlog:,,,,,,,%ld000,,,,,,,,,,,,,", now);
            GSM_DBG(GSM_LOG_CELLID, ",,,,,,,%ld000,,,,,,,,,,,,,", now);
        }
    }
    return 2;
}

static void deleteCellLogs(void) {
    char dir[512];
    cellLogPath(dir, sizeof(dir), "");
    DIR* d = opendir(dir);
    if (d == NULL) {
        return;
    }
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        /* Matches the name given in openCellLog, so the empty.gz beside the logs and other files
           stay. */
        if (strstr(e->d_name, "OpenCellID") == NULL) {
            continue;
        }
        char path[768];
        /* Joined without a separator: dir has to end in a slash, as CELL_LOG_DIR does. */
        snprintf(path, sizeof(path), "%s%s", dir, e->d_name);
        GSM_DBG(GSM_LOG_LEV1, "rem file :%s ", path);
        if (remove(path) == 0) {
            GSM_DBG(GSM_LOG_LEV1, "delete file :%s ", path);
        }
    }
    closedir(d);
}

/* Returns 1 when the dialled text starts with one of the codes and was handled here, 0 when it is
   something else or null. Text after a code is ignored. */
int gsm_CheckNetworkHashCodes(const char* dialled) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_CheckNetworkHashCodes";
    if (dialled == NULL) {
        return 0;
    }
#define IS(code) (strncmp(dialled, code, strlen(code)) == 0)
    if (IS("*#59173*1#")) {
        GSM_INF(GSM_LOG_LEV1, "%s:_HASHCODE->___Start Network monitor", tag);
        /* Takes effect at the next cell poll and lasts until the other code or the next
           InitNetwork, which clears the record. */
        net.monitor = 1;
        return 1;
    }
    if (IS("*#59173*0#")) {
        GSM_INF(GSM_LOG_LEV1, "%s:_HASHCODE->___Stop Network monitor", tag);
        net.monitor = 0;
        return 1;
    }
    if (IS("***##735190##***")) {
        GSM_INF(GSM_LOG_LEV1, "%s:_HASHCODE->___Delete OpenCellID files", tag);
        deleteCellLogs();
        return 1;
    }
#undef IS
    return 0;
}

/* ---- service routine ---- */

static void net_ServiceRoutine(void) {
    switch (net.step) {
        case 0:
            send(kATE0, 3000, 0, NULL, NULL);
            /* Numeric error codes are needed by the services that compare io->cme, such as
               CREGService and searchService. */
            send(kCMEE1, 5000, 0, NULL, NULL);
            net.step = 1;
            break;
        case 1:
            send(kUCGED2, 20000, 1, NULL, NULL);
            net.step = 2;
            break;
        case 2:
            net.step = 3;
            break;
        case 3: {
            char id[32];
            if (gsm_GetSimID(id, sizeof(id)) != 0) {
                break;
            }
            net.step = 4;
        }
            /* fall through */
        case 4:
            if (gsm_GetPinState() == SIM_READY) {
                send(kCIMI, 5000, 0, CIMIService, NULL);
                net.step = 5;
            }
            break;
        case 5:
            GSM_INF(GSM_LOG_LEV1, "%s:Sim dependend network configuration..", "net_ServiceRoutine");
            send(kCOPS32, 10000, 0, NULL, NULL);
            send(kCOPSQ, 3000, 0, NULL, NULL);
            /* Must precede the query: it makes the +CREG answers carry area and cell. */
            send(kCREG2, 5000, 0, NULL, NULL);
            send(kCREGQ, 10000, 0, CREGService, NULL);
            openCellLog();
            net.step = 6;
            break;
        case 6:
            net.step = 7;
            break;
        case 7: {
            /* The SIM is no longer ready: going back to step 3 makes IMSI, registration and the
               cell log start again once it is. */
            if (gsm_GetPinState() != SIM_READY) {
                net.step = 3;
                break;
            }
            /* A search or selection can hold the module for minutes; nothing is queued behind it
               meanwhile. */
            if (net.searching || net.selecting || net.changing) {
                break;
            }
            net.runs++;
            /* Subtracting 1 makes the first run poll at once, then runs 151, 301 and so on. */
            if ((uint16_t)(net.runs - 1) % 150 == 0) {
                sendOnce(kCREGQ, 10000, 0, CREGService);
                sendOnce(kCESQ, 10000, 1, ECSQService);
                sendOnce(kCSQ, 2000, 1, CSQService);
            }
            /* Cells are asked for at runs 250, 500 and so on while the cell log is on, and three
               times less often without it. */
            uint16_t every = (__aphgsm != NULL && (__aphgsm->mask & GSM_LOG_CELLID)) ? 250 : 750;
            if (net.runs % every == 0) {
                sendOnce(kUCGEDQ, 20000, 1, UCGEDService);
                if (net.monitor && gsm_AtCmd(21)[0] != '\0') {
                    sendOnce(gsm_AtCmd(21), 20000, 1, NULL);
                }
            }
            break;
        }
        case 8:
            break;
        default:
            OSW_ASSERT(net.step <= 8);
            break;
    }
}

/* Opens the module and returns its record, or NULL without an interface, in which case it stays
   closed. CloseNetwork has to come before a second call, because clearing the record drops pending
   callbacks uncalled. */
void* InitNetwork(const char* intrface_name) {
    OSW_ASSERT(intrface_name);
    memset(&net, 0, sizeof(net));
    net.io = eng_GetModuleInterface("InitNetwork", intrface_name);
    if (net.io == NULL) {
        return NULL;
    }
    /* Registration starts as unknown, the same 4 the getters give while closed, and both signal
       values start as 99, unknown. */
    net.provider.regState = 4;
    net.provider.reserved = 2;
    net.rssi = 99;
    net.csq = 99;
    s_techClass = 0;
    /* Set before the first callbacks, so that a receiver calling a getter gets these start values. */
    net.open = 1;
    char csq = net.csq;
    gsm_CallCallBack(CB_SIGNAL, &csq);
    raiseProvider();
    eng_AddService(eng_GetEngineInstance(), net_ServiceRoutine);
    return &net;
}

static int32_t searchService(io_data_t* io);
static int32_t selectService(io_data_t* io);

static eng_owner_t ownCommand(const eng_cmd_t* cmd, void* arg) {
    (void)arg;
    /* The selection's text lives in the module's state. */
    return cmd->cb == searchService || cmd->cb == selectService ? ENG_DROP : ENG_KEEP;
}

/* Requests still under way end here (a search with an empty list), and their commands go with the
 * module. */
static void releaseRequests(void) {
    /* The owner set in newRetry tells which retries belong to this module. */
    gsm_RetryRelease(net.io, &net, GSM_RESULT_CLOSED);
    eng_ReleaseCommands(net.io, ownCommand, NULL, NULL);
    /* The callbacks are taken out and the flags cleared before either is called, so a callback
       finds no request pending and cannot be called twice. */
    gsm_netlist_cb_t search = net.searchCb;
    gsm_err_cb_t select = net.selectCb;
    net.searchCb = NULL;
    net.selectCb = NULL;
    net.searching = 0;
    net.selecting = 0;
    net.breaking = 0;
    net.changing = 0;
    if (search != NULL) {
        gsm_ClearNetList(&net.list);
        search(&net.list);
    }
    if (select != NULL) {
        select(GSM_RESULT_CLOSED);
    }
}

/* Closes the module; a second call does nothing. Pending requests end first because that needs
   net.io. Commands left in the engine may still answer later, and their services then return on
   net.open being 0. */
void CloseNetwork(void) {
    if (!net.open) {
        return;
    }
    releaseRequests();
    /* Listeners are told of the loss of the network once, and not when there was none. */
    if (registered()) {
        net.provider.regState = 0;
        raiseProvider();
    }
    eng_RemoveService(eng_GetEngineInstance(), net_ServiceRoutine);
    net.open = 0;
    net.io = NULL;
}

/* ---- search and selection ---- */

static int32_t searchService(io_data_t* io) {
    static const char tag[] = "gsm_NetworkSearchService";
    uint32_t st = io->CurrentCmd->state;
    if (st == CMD_SENT) {
        gsm_ClearNetList(&net.list);
        return 2;
    }
    if (st == CMD_LINE) {
        if (strncmp(io->buffer, "+COPS:", 6) == 0) {
            gsm_ParseNetworkList(io->buffer, &net.list);
        }
        return 2;
    }
    int code = atoi(net.provider.code);
    if (st == CMD_OK) {
        /* The operator in use may be listed as merely available; it is marked 2, current. With no
           known operator code is 0 and nothing is marked. */
        for (int i = 0; i < net.list.count; ++i) {
            if (code != 0 && net.list.entries[i].code == code) {
                net.list.entries[i].status = 2;
                GSM_DBG(GSM_LOG_LEV2, "%s: status of current operator (%s) modified on list ", tag,
                        net.provider.code);
            }
        }
    } else {
        /* A failed search drops whatever was collected. For this one error, while registered, the
           operator in use becomes the single entry, so the user still has something to choose. */
        gsm_ClearNetList(&net.list);
        if (st == CMD_ERROR && io->cme == 22 && registered()) {
            gsm_netentry_t e;
            memset(&e, 0, sizeof(e));
            e.code = code;
            e.act = net.provider.act;
            gsm_CopyBounded(e.name, sizeof(e.name), net.provider.name);
            e.status = 2;
            gsm_AddNetToList(&net.list, &e);
            GSM_DBG(GSM_LOG_LEV2, "%s: current provider inserted on network list", tag);
        }
    }
    /* State is released before the call, so the callback may start the next search or selection
       itself. */
    gsm_netlist_cb_t cb = net.searchCb;
    net.searchCb = NULL;
    net.searching = 0;
    net.breaking = 0;
    if (cb != NULL) {
        cb(&net.list);
    }
    return 2;
}

static int busyText(const char* tag) {
    if (net.searching) {
        GSM_WRN(GSM_LOG_LEV1, "%s: Sorry: network searching in progress - try again later", tag);
        return 1;
    }
    if (net.selecting) {
        GSM_WRN(GSM_LOG_LEV1, "%s: Sorry: selecting in progress - try again later", tag);
        return 1;
    }
    return 0;
}

/* Returns 0 when started, 1 when closed or busy, and -1 when the SIM is in an unfit state or the
   command was not queued. The callback follows only after 0. */
int gsm_NetworkSearch(gsm_netlist_cb_t cb) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_NetworkSearch";
    if (!net.open || busyText(tag)) {
        return 1;
    }
    net.searching = 1;
    int sim = gsm_GetPinState();
    if (sim != SIM_PIN_REQ && sim != SIM_READY) {
        net.searching = 0;
        return -1;
    }
    net.searchCb = cb;
    /* Refreshes the registration first, since searchService relies on it when the search fails. */
    send(kCREGQ, 10000, 0, CREGService, NULL);
    /* The search may take up to three minutes. */
    if (send(kCOPST, 180000, 0, searchService, NULL) <= 0) {
        net.searchCb = NULL;
        net.searching = 0;
        return -1;
    }
    return 0;
}

/* Returns 0 when the break was requested, not when the search is over: the search still ends in
   searchService, which calls the callback and clears the flag. Returns -1 when no search runs. */
int gsm_BreakNetworkSearch(void) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_BreakNetworkSearch";
    if (!net.open) {
        return 1;
    }
    if (net.breaking) {
        GSM_WRN(GSM_LOG_LEV1, "%s:Sorry: Breaking Network Search already in progress!", tag);
        return 1;
    }
    if (!net.searching) {
        return -1;
    }
    net.breaking = 1;
    GSM_INF(GSM_LOG_LEV1, "%s:Break Network Search !", tag);
    /* Written straight to the port, past the command queue, because the search itself occupies the
       queue and input from the host is what makes the module abandon it. */
    net.io->port->write(net.io->port->handle, kAT, (int)strlen(kAT));
    return 0;
}

static int32_t changeDone(io_data_t* io) {
    uint32_t st = io->CurrentCmd->state;
    if (st == CMD_OK || st == CMD_ERROR || st == CMD_TIMEOUT) {
        net.changing = 0;
    }
    return 2;
}

static int32_t selectService(io_data_t* io) {
    static const char tag[] = "gsm_NetworkSelectService";
    uint32_t st = io->CurrentCmd->state;
    if (st != CMD_OK && st != CMD_ERROR && st != CMD_TIMEOUT) {
        return 2;
    }
    int error = io->cme;
    /* Deregistering is not retried. The plain AT that clears changing was already queued by
       gsm_NetworkSelect. */
    if (net.selectMode == 2) {
        gsm_err_cb_t cb = net.selectCb;
        net.selectCb = NULL;
        if (cb != NULL) {
            cb(error);
        }
        net.provider.name[0] = '\0';
        readOperator();
        net.selecting = 0;
        return 2;
    }
    /* Error 256 is retried up to ten times with the same text. selecting stays set meanwhile, so
       no other request can overwrite it. If the repeat cannot be queued, the selection ends below
       with this error. */
    if (st == CMD_ERROR && error == 256 && net.selectRepeats < 10) {
        net.selectRepeats++;
        GSM_WRN(GSM_LOG_LEV1, "%sSelect Auto ERR%d ->repeat oper cnt[%d]", tag, error, net.selectRepeats);
        send(kEMPTY, 10000, 0, NULL, NULL);
        if (send(net.selectCmd, 180000, 0, selectService, NULL) > 0) {
            return 2;
        }
    }
    gsm_err_cb_t cb = net.selectCb;
    net.selectCb = NULL;
    /* selecting is still set during this call, so a new search or selection from inside the
       callback is refused as busy. */
    if (cb != NULL) {
        cb(error);
    }
    readOperator();
    net.selecting = 0;
    /* changing ends with this command, behind the operator queries just queued. If it cannot be
       queued, nothing would clear the flag and polling would stop for good, so it is cleared here. */
    if (send(kAT, 1000, 0, changeDone, NULL) <= 0) {
        net.changing = 0;
    }
    return 2;
}

/* Mode 0 selects automatically, 1 and 4 take the given code, 2 deregisters; code is ignored for 0
   and 2. Mode 1 with 26201 sends AT+COPS=1,2,"26201". Returns 0 when started, 1 when closed or
   busy, and -1 otherwise; the callback follows only after 0. */
int gsm_NetworkSelect(int mode, long code, gsm_err_cb_t cb) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_NetworkSelect";
    if (!net.open || busyText(tag)) {
        return 1;
    }
    int sim = gsm_GetPinState();
    if (sim != SIM_PIN_REQ && sim != SIM_READY) {
        return -1;
    }
    if (mode != 0 && mode != 1 && mode != 2 && mode != 4) {
        return -1;
    }
    net.selecting = 1;
    net.selectCb = cb;
    net.selectMode = mode;
    net.selectRepeats = 0;
    int32_t id;
    if (mode == 1 || mode == 4) {
        snprintf(net.selectCmd, sizeof(net.selectCmd), "AT+COPS=%d,2,\"%ld\"\r\n", mode, code);
        GSM_INF(GSM_LOG_LEV1, "%s Select Oper: %ld", tag, code);
        net.changing = 1;
        id = send(net.selectCmd, 180000, 0, selectService, NULL);
    } else if (mode == 0) {
        snprintf(net.selectCmd, sizeof(net.selectCmd), "%s", kCOPS0);
        GSM_INF(GSM_LOG_LEV1, "%sSelect Oper: auto", tag);
        id = send(net.selectCmd, 180000, 0, selectService, NULL);
    } else {
        snprintf(net.selectCmd, sizeof(net.selectCmd), "%s", kCOPS2);
        GSM_INF(GSM_LOG_LEV1, "%s Deregister Network", tag);
        net.changing = 1;
        id = send(net.selectCmd, 180000, 0, selectService, NULL);
        if (id > 0 && send(kAT, 15000, 0, changeDone, NULL) <= 0) {
            net.changing = 0;
        }
    }
    /* Undoes the flags set above; otherwise later requests would be refused as busy. */
    if (id <= 0) {
        net.selecting = 0;
        net.changing = 0;
        net.selectCb = NULL;
        return -1;
    }
    return 0;
}

/* ---- getters ---- */

int gsm_GetNetStat(void) {
    OSW_LIB_LOCK();
    return net.open ? net.provider.regState : 4;
}
/* Works while closed too, though InitNetwork clears the value. Unlike a change seen by cregLine it
   raises no callback. */
void gsm_SetExtNetStat(int state) {
    OSW_LIB_LOCK();
    net.provider.extState = state;
}

int gsm_GetExtNetStat(void) {
    OSW_LIB_LOCK();
    return net.open ? net.provider.extState : 4;
}
int gsm_GetNetRAT(void) {
    OSW_LIB_LOCK();
    /* 8 is one past the last technology name, so it cannot be mistaken for a real one. */
    return net.open ? net.provider.act : 8;
}
int gsm_GetNetRegistrationMode(char* out) {
    OSW_LIB_LOCK();
    if (!net.open) {
        return -1;
    }
    *out = net.regMode ? 1 : 0;
    return 0;
}
static int registeredText(const char* text, char* buffer, size_t size) {
    if (!net.open) {
        return -1;
    }
    /* Without registration the text is empty and the result is still 0, so callers have to look at
       the text. */
    gsm_CopyBounded(buffer, size, registered() ? text : "");
    return 0;
}
int gsm_GetOperName(char* buffer, size_t size) {
    OSW_LIB_LOCK();
    return registeredText(net.provider.name, buffer, size);
}
int gsm_GetOperCode(char* buffer, size_t size) {
    OSW_LIB_LOCK();
    return registeredText(net.provider.code, buffer, size);
}
/* Returns 0 with an empty text until the SIM's number has been read. */
int gsm_GetIMSI(char* buffer, size_t size) {
    OSW_LIB_LOCK();
    if (!net.open) {
        return 1;
    }
    gsm_CopyBounded(buffer, size, net.imsi);
    return 0;
}
int gsm_GetSignalState(char* out) {
    OSW_LIB_LOCK();
    if (!net.open) {
        return 1;
    }
    *out = net.csq;
    return 0;
}
int gsm_GetRSSI(int* out) {
    OSW_LIB_LOCK();
    if (!net.open) {
        return 1;
    }
    *out = net.rssi;
    return 0;
}
int gsm_GetProvider(gsm_provider_t* out) {
    OSW_LIB_LOCK();
    if (!net.open) {
        return -1;
    }
    *out = net.provider;
    out->regMode = net.regMode;
    return 0;
}
int net_CheckIfNotSearchingOrSelecting(void) {
    OSW_LIB_LOCK();
    /* The result is 1 while a search, selection or change is under way, and 0 when idle or closed. */
    return net.open && (net.searching || net.selecting || net.changing) ? 1 : 0;
}

/* Queues a query whose answer updates the selection mode and raises the provider. The numeric
   format it leaves behind does no harm, as readOperator sets the format before each query. */
int gsm_RefreshREGMode(void) {
    OSW_LIB_LOCK();
    GSM_DBG(GSM_LOG_LEV2, "%s", "gsm_RefreshREGMode");
    if (!net.open) {
        return -1;
    }
    send(kCOPS32, 10000, 0, NULL, NULL);
    send(kCOPSQ, 3000, 0, COPSNumericService, NULL);
    return 0;
}

/* ---- set operations with retries ---- */

static void errDone(gsm_retry_t* r, int error) {
    /* The done functions turn the stored pointer back into its callback type, so the done function
       and callback given to newRetry must belong together. */
    if (r->cb != NULL) {
        ((gsm_err_cb_t)r->cb)(error);
    }
}

static void intDone(gsm_retry_t* r, int error) {
    if (r->cb != NULL) {
        ((gsm_int_err_cb_t)r->cb)(r->value, error);
    }
}

static void textDone(gsm_retry_t* r, int error) {
    if (r->cb != NULL) {
        ((gsm_text_err_cb_t)r->cb)(r->text, error);
    }
}

/* Prepares a retry request of this module: ms is its time limit, done reports the result. The
   caller fills in cmd, and onLine if it reads an answer, before sending. Returns NULL when none
   could be made. */
static gsm_retry_t* newRetry(uint32_t ms, const char* tag, gsm_retry_done_t done, void* cb) {
    gsm_retry_t* r = gsm_RetryNew(net.io, ms, tag);
    if (r != NULL) {
        r->onDone = done;
        r->cb = cb;
        r->owner = &net;
    }
    return r;
}

/* Returns -1 when closed or without a retry object, 5 when not registered, 3 for a value outside 0
   to 2, and otherwise the result of gsm_RetrySend. The outcome itself comes through cb. */
int gsm_SetCLIR(int value, gsm_err_cb_t cb) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_SetCLIR";
    if (!net.open) {
        return -1;
    }
    if (!registered()) {
        GSM_WRN(GSM_LOG_LEV1, "%s : network  not registered", tag);
        return 5;
    }
    if (value < 0 || value > 2) {
        return 3;
    }
    gsm_retry_t* r = newRetry(190000, tag, errDone, (void*)cb);
    if (r == NULL) {
        return -1;
    }
    snprintf(r->cmd, sizeof(r->cmd), "AT+CLIR=%d\r\n", value);
    return gsm_RetrySend(r);
}

static void clirLine(gsm_retry_t* r, const char* line) {
    int32_t v;
    /* The first number is the setting kept here; the second is read past, so +CLIR: 1,4 stores 1. */
    if (line != NULL && gsm_sscanf(line, "+CLIR: %d,%*d", &v) == 1) {
        r->value = v;
        net.clir = v;
    }
}

int gsm_GetCLIR(gsm_int_err_cb_t cb) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_GetCLIR";
    if (!net.open) {
        return -1;
    }
    if (!registered()) {
        GSM_WRN(GSM_LOG_LEV1, "%s : network  not registered", tag);
        return 5;
    }
    gsm_retry_t* r = newRetry(180000, tag, intDone, (void*)cb);
    if (r == NULL) {
        return -1;
    }
    r->onLine = clirLine;
    snprintf(r->cmd, sizeof(r->cmd), "AT+CLIR?\r\n");
    return gsm_RetrySend(r);
}

/* Sets the radio mode (1 to 7) and the preferred technology. The command is framed by leaving and
   re-entering full function, so the module is off the network for a while. Returns 3 for a value
   out of range. */
int gsm_SetRAT(int mode, int preferred, gsm_err_cb_t cb) {
    OSW_LIB_LOCK();
    static const char tag[] = "gsm_SetRAT";
    /* Maps the caller's mode to the module's number; mode 4 with preferred 4 sends AT+URAT=3,3.
       The entry for 0 is unused because modes start at 1. */
    static const char* const kMode[] = {"", "0", "2", "1", "3", "5", "6", "4"};
    if (!net.open) {
        return -1;
    }
    if (mode < 1 || mode > 7) {
        return 3;
    }
    /* A preference must be among the technologies of the mode: 1 for mode 1, up to 2 for modes 2
       and 3, up to 4 from mode 4 on. */
    int highest = mode >= 4 ? 4 : mode >= 2 ? 2 : 1;
    if (preferred < 1 || preferred > highest) {
        return 3;
    }
    const char* pref = preferred == 1 ? "0" : preferred == 2 ? "2" : preferred == 4 ? "3" : "100";
    gsm_retry_t* r = newRetry(190000, tag, errDone, (void*)cb);
    if (r == NULL) {
        return -1;
    }
    snprintf(r->cmd, sizeof(r->cmd), "AT+URAT=%s,%s\r\n", kMode[mode], pref);
    if (send(kCFUN4, 180000, 0, NULL, NULL) <= 0) {
        /* The request was not handed to gsm_RetrySend yet, so it is freed here, and the radio has
           not been touched. */
        gsm_RetryFree(r);
        return -1;
    }
    send(kEMPTY, 5000, 0, NULL, NULL);
    int result = gsm_RetrySend(r);
    /* Leave flight mode also when the rate command could not be queued. */
    send(kCFUN1, 180000, 0, NULL, NULL);
    return result;
}

static void uratLine(gsm_retry_t* r, const char* line) {
    static const int kMap[] = {1, 3, 2, 7, 7, 4, 5};
    int32_t v;
    /* The range check guards the table index; another answer keeps the last known mode. */
    if (line != NULL && gsm_sscanf(line, "+URAT: %d", &v) == 1 && v >= 0 && v <= 6) {
        net.ratMode = kMap[v];
        r->value = net.ratMode;
    }
}

int gsm_GetRAT(gsm_int_err_cb_t cb) {
    OSW_LIB_LOCK();
    if (!net.open) {
        return -1;
    }
    gsm_retry_t* r = newRetry(10000, "gsm_GetRAT", intDone, (void*)cb);
    if (r == NULL) {
        return -1;
    }
    r->onLine = uratLine;
    /* Starts from the last mode read, so an answer that cannot be used reports that one, or 0 if
       none was read since InitNetwork. */
    r->value = net.ratMode;
    snprintf(r->cmd, sizeof(r->cmd), "AT+URAT?\r\n");
    return gsm_RetrySend(r);
}

static void copnLine(gsm_retry_t* r, const char* line) {
    /* A call without a line puts the default text back. */
    if (line == NULL) {
        gsm_CopyBounded(r->text, sizeof(r->text), "UNKNOWN");
        return;
    }
    char text[GSM_LINE_SIZE + 1];
    lineOf(line, text, sizeof(text));
    gsm_ReplaceCharacters(text, '"', ' ');
    int32_t code;
    char name[61];
    /* The module lists many operators, one per line; only the line with the wanted code, kept in
       r->value, changes the text. */
    if (gsm_sscanf(text, "+COPN:  %d , %60s", &code, name) == 2 && code == r->value) {
        gsm_CopyBounded(r->text, sizeof(r->text), name);
    }
}

int gsm_GetNameOfOperator(long code, gsm_text_err_cb_t cb) {
    OSW_LIB_LOCK();
    if (!net.open) {
        return -1;
    }
    gsm_retry_t* r = newRetry(10000, "gsm_GetNameOfOperator", textDone, (void*)cb);
    if (r == NULL) {
        return -1;
    }
    r->onLine = copnLine;
    r->value = (int)code;
    /* This is what the callback gets when the list has no such code. */
    gsm_CopyBounded(r->text, sizeof(r->text), "UNKNOWN");
    snprintf(r->cmd, sizeof(r->cmd), "AT+COPN\r\n");
    return gsm_RetrySend(r);
}
