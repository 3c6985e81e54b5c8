/* Commands of the emulated port "ClIf": phonebook commands over the local call lists
 * and the SIM copy, and the parameter commands AT+CNVR / AT+CSRC. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nad/gsmlib/gsm/gsm_clbook_int.h"
#include "nad/gsmlib/gsm/gsm_fields.h"
#include "nad/gsmlib/platform/gsm_log.h"

/* Answers the AT commands of the emulated port from the loaded database. cl_ServePort hands
   complete lines to the parser, which calls the handlers registered from kCommands, and their text
   goes back through cl_Reply. AT+CPBS sets clb->selected, and AT+CPBR and AT+CPBW depend on that
   choice. The handlers run under the book mutex held by cl_ServePort, so they use clb without
   locking it themselves. */
#define ERR(n) "+CME ERROR: " #n "\r\n"

/* The index is the list number kept in clb->selected. Index 3, the list of ringing calls, has no
   name and so cannot be selected. */
static const char* const kStorage[] = {"DC", "MC", "RC", NULL, "SM"};

/* Text after '=' up to CR (NUL when none). */
static const char* args(const char* line) {
    const char* eq = strchr(line, '=');
    return eq != NULL ? eq + 1 : NULL;
}

/* A list that is not loaded counts as empty. cmdCpbr then refuses every position before entryLine
   would touch a NULL list. */
static int used(int list) {
    if (list == CL_SIM) {
        return clb->sim != NULL ? clb->sim->count : 0;
    }
    return clb->lists[list] != NULL ? clb->lists[list]->count : 0;
}

static int32_t cmdAte0(io_data_t* io) {
    (void)io;
    cl_Reply("OK\r\n");
    return 2;
}

static int32_t cmdCscs(io_data_t* io) {
    const char* a = args(io->buffer);
    if (a != NULL && strncmp(a, "\"UTF8\"", 6) == 0) {
        cl_Reply("OK\r\n");
    }
    return 2;
}

static int32_t cmdCpbs(io_data_t* io) {
    const char* a = args(io->buffer);
    char out[96];
    if (a != NULL) {
        char f[1][GSM_FIELD_SIZE];
        gsm_SplitFields(a, f, NULL, 1);
        for (int i = 0; i < 5; ++i) {
            /* The names are compared without quotes, so the opening quote is checked on the raw
               text. The NULL test has to come before strcmp. */
            if (kStorage[i] != NULL && strcmp(f[0], kStorage[i]) == 0 && a[0] == '"') {
                clb->selected = i;
                cl_Reply("\r\nOK\r\n");
                return 2;
            }
        }
    } else if (strncmp(io->buffer, "AT+CPBS?", 8) == 0) {
        if (clb->selected == CL_NONE) {
            cl_Reply(ERR(100));
        } else {
            int u = used(clb->selected);
            /* Call lists report their fixed capacity, the SIM copy its own size as the total.
               Three dialled calls give "DC",3,10. */
            snprintf(out, sizeof(out), "+CPBS: \"%s\",%d,%d\r\nOK\r\n", kStorage[clb->selected], u,
                     clb->selected == CL_SIM ? u : CL_ENTRIES);
            cl_Reply(out);
        }
        return 2;
    }
    cl_Reply(ERR(25));
    return 2;
}

static int32_t cmdCpbw(io_data_t* io) {
    /* Only the test query is answered; an attempt to write an entry gets error 100. */
    if (strncmp(io->buffer, "AT+CPBW=?", 9) == 0 && clb->selected != CL_NONE) {
        char out[64];
        snprintf(out, sizeof(out), "+CPBW: (1-%d),40,(129,145),14)\r\nOK\r\n", CL_ENTRIES);
        cl_Reply(out);
    } else {
        cl_Reply(ERR(100));
    }
    return 2;
}

/* pos counts from 1 and must lie within the used entries, which cmdCpbr ensures. SIM entries carry
   a name, call entries the local date and time instead. */
static void entryLine(int list, int pos, char* out, size_t size) {
    if (list == CL_SIM) {
        const cl_simentry_t* e = &clb->sim->entry[pos - 1];
        snprintf(out, size, "+CPBR: %d,\"%s\",%d,\"%s\",\r\n", pos, e->number, (int)e->type, e->name);
        return;
    }
    const cl_entry_t* e = &clb->lists[list]->entry[pos - 1];
    time_t t = (time_t)e->time;
    struct tm tm;
    localtime_r(&t, &tm);
    snprintf(out, size, "+CPBR: %d,\"%.51s\",%d,\"\",\"%04d/%02d/%02d,%02d:%02d:%02d\"\r\n", pos, e->number,
             (int)e->type, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

static int32_t cmdCpbr(io_data_t* io) {
    char f[2][GSM_FIELD_SIZE];
    int n = gsm_SplitFields(args(io->buffer), f, NULL, 2);
    int list = clb->selected;
    if (list == CL_NONE || n < 1) {
        cl_Reply(ERR(100));
        return 2;
    }
    int first = gsm_FieldNumber(f[0]);
    int last = n > 1 ? gsm_FieldNumber(f[1]) : first;
    int u = used(list);
    /* On an empty list u is 0, so any position is refused with error 21. */
    if (first < 1 || first > u || last < 1 || last < first) {
        cl_Reply(ERR(21));
        return 2;
    }
    /* Only the end of the range is cut back. With 3 entries, 2,10 lists positions 2 and 3, while
       4,10 was refused above. */
    if (last > u) {
        last = u;
    }
    for (int pos = first; pos <= last; ++pos) {
        char line[200];
        entryLine(list, pos, line, sizeof(line));
        cl_Reply(line);
    }
    cl_Reply("OK\r\n");
    return 2;
}

/* AT+CNVR / AT+CSRC: mode 1 reads, mode 0 writes. */
static int32_t cmdParam(io_data_t* io, int strings) {
    char f[3][GSM_FIELD_SIZE];
    int n = gsm_SplitFields(args(io->buffer), f, NULL, 3);
    if (clb->header == NULL) {
        cl_Reply(ERR(10));
        return 2;
    }
    int mode = n >= 2 ? gsm_FieldNumber(f[0]) : -1;
    int index = n >= 2 ? gsm_FieldNumber(f[1]) : -1;
    /* The limits match the arrays in the header: three strings (0 to 2) and five numbers (0 to 4).
       Fewer than two fields leave -1 in both values and are refused here too. */
    if (index < 0 || index > (strings ? 2 : 4) || (mode != 0 && mode != 1) || (mode == 0 && n < 3)) {
        cl_Reply(ERR(21));
        return 2;
    }
    char out[96];
    if (mode == 1) {
        if (strings) {
            /* A stored string may fill all 30 bytes without a terminator, hence the precision. */
            snprintf(out, sizeof(out), "+CSRC: %.30s\r\nOK\r\n", clb->header->strs[index]);
        } else {
            snprintf(out, sizeof(out), "+CNVR: %d,%d,%d\r\nOK\r\n", mode, index,
                     (int)clb->header->ints[index]);
        }
        cl_Reply(out);
        return 2;
    }
    cl_header_t h = *clb->header;
    if (strings) {
        /* The value ends at the first space or tab and is cut at 30 bytes. Clearing the field
           first removes the rest of a longer old value. */
        size_t len = strcspn(f[2], " \t");
        memset(h.strs[index], 0, sizeof(h.strs[index]));
        memcpy(h.strs[index], f[2], len < sizeof(h.strs[index]) ? len : sizeof(h.strs[index]));
    } else {
        char* end = NULL;
        long value = strtol(f[2], &end, 10);
        /* Refuses an empty value, trailing characters such as in 12x, and values that do not fit
           into int32_t where long is wider. */
        if (end == f[2] || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
            cl_Reply(ERR(21));
            return 2;
        }
        h.ints[index] = (int32_t)value;
    }
    /* Answered OK only when the file holds the value; memory follows the file. */
    if (memcmp(&h, clb->header, sizeof(h)) != 0 && cl_Store(&h, clb->lists) != 0) {
        cl_Reply(ERR(20));
        return 2;
    }
    cl_Reply("\r\nOK\r\n");
    return 2;
}

static int32_t cmdCnvr(io_data_t* io) {
    return cmdParam(io, 0);
}
static int32_t cmdCsrc(io_data_t* io) {
    return cmdParam(io, 1);
}
static int32_t cmdOther(io_data_t* io) {
    (void)io;
    cl_Reply(ERR(100));
    return 2;
}

/* Pairs each command head with its handler. The entry without a head carries cmdOther, which
   replies with error 100. */
static const struct {
    const char* head;
    prs_handler_t fn;
} kCommands[] = {
    {"ATE0\r\n", cmdAte0}, {"AT+CMEE", cmdAte0}, {"AT+CSCS", cmdCscs},
    {"AT+CPBS", cmdCpbs},  {"AT+CPBW", cmdCpbw}, {"AT+CPBR", cmdCpbr},
    {"AT+CNVR", cmdCnvr},  {"AT+CSRC", cmdCsrc}, {NULL, cmdOther},
};

void cl_RegisterCommands(at_prs_t* prs) {
    for (size_t i = 0; i < sizeof(kCommands) / sizeof(kCommands[0]); ++i) {
        gsm_RegisterHeader(prs, kCommands[i].head, kCommands[i].fn);
    }
}

/* Walks the same table as the registration, so the same pairs are taken out again.
   gsm_CloseLocalCallList does this before it frees the parser. */
void cl_UnregisterCommands(at_prs_t* prs) {
    for (size_t i = 0; i < sizeof(kCommands) / sizeof(kCommands[0]); ++i) {
        gsm_UnregisterHeader(prs, kCommands[i].head, kCommands[i].fn);
    }
}
