/* Test shell: argument checks, immediate results, completion and listing printers. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "nad/gsmlib/gsm/gsm_check.h"
#include "nad/gsmlib/gsm/gsm_mas.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/gsmlib/gsm/gsm_sms.h"
#include "nad/gsmlib/gsm/gsm_test_int.h"
#include "nad/gsmlib/gsm/gsm_test_print.h"
#include "nad/gsmlib/platform/gsm_log.h"

int tst_IsNumber(const char* text) {
    return gsm_IsValidDialString(text, 48);
}

int tst_IsDtmf(const char* text) {
    return gsm_IsValidDtmf(text, 29);
}

int tst_IsPin(const char* text) {
    return gsm_IsValidPin(text, 4, 8);
}

int tst_IsApn(const char* text) {
    return gsm_IsValidApn(text, 39);
}

/* Printable characters without quotes, separators or line ends. */
int tst_IsPlain(const char* text) {
    /* An empty string passes, since the loop body never runs; a missing argument, which tst_Text
       hands over as empty, is therefore not refused here. */
    for (const char* p = text; *p != '\0'; ++p) {
        /* The cast matters because isprint is undefined for negative char values. strchr would
           also match the terminator of its own list, but the loop condition keeps '\0' from
           getting here. */
        if (!isprint((unsigned char)*p) || strchr("\";\\", *p) != NULL) {
            return 0;
        }
    }
    return 1;
}

/* Well-formed UTF-8 whose ASCII part is plain (see tst_IsPlain). */
int tst_IsPlainUtf8(const char* text) {
    const unsigned char* p = (const unsigned char*)text;
    while (*p != '\0') {
        /* Picks the sequence length from the lead byte. Continuation bytes (0x80 to 0xBF) cannot
           start a character, 0xC0 and 0xC1 would only start overlong forms, and 0xF5 upwards would
           lie beyond U+10FFFF, so all of these give 0 and refuse the text. The lead 0xC3 of "é"
           (C3 A9) gives 2. */
        int len = *p < 0x80                  ? 1
                  : *p >= 0xC2 && *p <= 0xDF ? 2
                  : *p >= 0xE0 && *p <= 0xEF ? 3
                  : *p >= 0xF0 && *p <= 0xF4 ? 4
                                             : 0;
        if (len == 0) {
            return 0;
        }
        if (len == 1) {
            if (!isprint(*p) || strchr("\";\\", *p) != NULL) {
                return 0;
            }
        }
        /* A sequence cut off by the end of the string fails here as well: the terminator is no
           continuation byte, so the loop returns before reading past it. */
        for (int k = 1; k < len; ++k) {
            if ((p[k] & 0xC0) != 0x80) {
                return 0;
            }
        }
        p += len;
    }
    return 1;
}

/* Printable characters only (no line ends or control characters). */
int tst_IsPrintable(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (!isprint((unsigned char)*p)) {
            return 0;
        }
    }
    return 1;
}

/* Letters, digits, ':', '-' and '_' (no path characters). */
int tst_IsLinkAddress(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (!isalnum((unsigned char)*p) && strchr(":-_", *p) == NULL) {
            return 0;
        }
    }
    return 1;
}

void tst_PrintResult(const char* name, int result) {
    const char* text;
    /* Only the codes listed have a text. Any other value, 3 included, prints as "unsupported",
       with the number beside it to tell them apart. */
    switch (result) {
        case 0:
            text = "success";
            break;
        case 1:
            text = "unavaliable now";
            break;
        case 2:
            text = "in progress";
            break;
        case 4:
            text = "pending";
            break;
        case 5:
            text = "no network";
            break;
        case 6:
            text = "already connected";
            break;
        case -1:
            text = "failed";
            break;
        default:
            text = "unsupported";
            break;
    }
    GSM_TST(GSM_LOG_LEV1, "%s: %s (%d)", name, text, result);
}

/* Gives the printers below that log a result one common wording; tst_PrintResult keeps its own
   table instead. */
static const char* resultText(int result) {
    return gsm_ResultText(result, "succes");
}

void test_StdApiClbk(int result) {
    GSM_TST(GSM_LOG_LEV1, "%s: result:%d (%s)", "test_StdApiClbk", result, resultText(result));
}

/* Takes the result first, while the U32 and S8 variants take the state first. Both are int, so a
   mixed-up order compiles and shows only as swapped numbers in the log. */
void test_StdApiClbkWithS32Param(int result, int state) {
    GSM_TST(GSM_LOG_LEV1, "%s: result:%d (%s) s32_t state:%d", "test_StdApiClbkWithS32Param", result,
            resultText(result), state);
}

void test_StdApiClbkWithU32Param(int state, int result) {
    GSM_TST(GSM_LOG_LEV1, "%s: result:%d (%s) s32_t state:%d", "test_StdApiClbkWithU32Param", result,
            resultText(result), state);
}

void test_StdApiClbkWithS8Param(int state, int result) {
    GSM_TST(GSM_LOG_LEV1, "%s: result:%d (%s) s8_t state:%d", "test_StdApiClbkWithS8Param", result,
            resultText(result), state);
}

void test_StdApiClbkWithS8String(const char* text, int result) {
    /* NULL is replaced by an empty string because %s must not be given a null pointer. */
    GSM_TST(GSM_LOG_LEV1, "%s: result:%d (%s) c8_t str: %s", "test_StdApiClbkWithS8String", result,
            resultText(result), text != NULL ? text : "");
}

/* Only status 1 prints as enabled; every other value prints as disabled. */
void test_CallForwardingComplete(int status, const char* number, int result) {
    GSM_TST(GSM_LOG_LEV1, "%s: result:%d (%s); state: %s; numb: %s  ", "test_CallForwardingComplete", result,
            resultText(result), status == 1 ? "CF enabled" : "CF disabled", number != NULL ? number : "");
}

void SendATCmdResult(int cme, const char* text, int length) {
    /* The precision limits output to length bytes, so text needs no terminator. Without text the
       length is dropped too, and an empty string is printed. */
    GSM_TST(GSM_LOG_LEV1, "%s: data: %.*s", "SendATCmdResult", text != NULL ? length : 0,
            text != NULL ? text : "");
    GSM_TST(GSM_LOG_LEV1, "%s: result:%d (%s)", "SendATCmdResult", cme, resultText(cme));
}

void test_NetSearchClbk(gsm_netlist_t* list) {
    static const char name[] = "test_NetSearchClbk";
    GSM_TST(GSM_LOG_LEV1, "%s: FOUND %d NETWORKS  ", name, list->count);
    /* The line above logs the count as reported, but the loop also stops at GSM_NETLIST_MAX, so
       fewer networks may be listed than were announced. */
    for (int i = 0; i < list->count && i < GSM_NETLIST_MAX; ++i) {
        GSM_TST(GSM_LOG_LEV1, "%s: OPNAME:%s ", name, list->entries[i].name);
        GSM_TST(GSM_LOG_LEV1, "%s: OPCODE:%d ", name, list->entries[i].code);
        GSM_TST(GSM_LOG_LEV1, "%s: STAT  :%d ", name, list->entries[i].status);
        GSM_TST(GSM_LOG_LEV1, "%s: Selectable:%d ", name, list->entries[i].status != 3);
    }
}

/* Logs one phone book event and keeps the load going: unless the record carries PB_ERROR or
   PB_END, it ends by asking for the next entry. The flags are tested one by one because a record
   may carry several. The local argument must match the kind of load, as it picks which pair of
   library calls is used. */
static void printPb(const char* name, pb_storage_t* rec, int local) {
    if (rec->flags & PB_INFO) {
        GSM_TST(GSM_LOG_LEV1, "%s: ********* INFO *********** used:%d total:%d name:%d number:%d", name,
                rec->used, rec->total, rec->maxName, rec->maxNumber);
        /* A local load gets blocks of at most 50 entries: a total of 120 gives 50, a total of 30
           gives 30. The other kind takes the whole total as one block. The size is set before the
           request for the next entry at the end. */
        int block = local ? (rec->total < 50 ? rec->total : 50) : rec->total;
        if (local) {
            gsm_lSetSyncBlock(rec, block);
        } else {
            gsm_SetSyncBlock(rec, block);
        }
    }
    if (rec->flags & PB_ENTRY) {
        GSM_TST(GSM_LOG_LEV1, "%s: ********* ENTRY *********** name:%s number:%s type:%d time:%s", name,
                rec->name, rec->number, rec->type, rec->date);
    }
    if (rec->flags & PB_ERROR) {
        GSM_TST(GSM_LOG_LEV1, "%s: ********* ERROR ***********", name);
        /* Leaving here ends the load from this side, as no further entry is requested after an
           error. */
        return;
    }
    if (rec->flags & PB_CONTINUE) {
        GSM_TST(GSM_LOG_LEV1, "%s: ********* CONT ***********", name);
    }
    if (rec->flags & PB_END) {
        GSM_TST(GSM_LOG_LEV1, "%s: ********* END ***********", name);
        return;
    }
    /* Also reached after a record with only PB_INFO or PB_CONTINUE, so those events move the load
       forward too. */
    if (local) {
        gsm_lGetNextPbEntry(rec);
    } else {
        gsm_GetNextPbEntry(rec);
    }
}

void test_PbLoadClbk(pb_storage_t* rec) {
    printPb("test_PbLoadClbk", rec, 0);
}

void test_lPbLoadClbk(pb_storage_t* rec) {
    printPb("test_lPbLoadClbk", rec, 1);
}

static void printMsg(const char* name, const gsm_smsentry_t* e) {
    GSM_TST(GSM_LOG_LEV1,
            "%s: ********* ENTRY *********** number:%s flags:%d index:%d ref:%d seq:%d handle:%x date:%u",
            name, e->number, e->flags, e->index, e->ref, e->seq, e->uid, e->date);
    /* The text goes on a line of its own and is cut to 300 bytes. */
    GSM_TST(GSM_LOG_LEV1, "%s: text:%.300s", name, e->text);
}

/* Unlike printPb, this only logs; it requests nothing further and leaves the record unchanged. */
void test_SmsLoadClbk(gsm_smsload_t* rec) {
    static const char name[] = "test_SmsLoadClbk";
    if (rec->flags & SMS_EV_INFO) {
        GSM_TST(GSM_LOG_LEV1, "%s: ********* INFO *********** used:%d total:%d", name, rec->used, rec->total);
    }
    if (rec->flags & SMS_EV_ENTRY) {
        printMsg(name, &rec->entry);
    }
    if (rec->flags & SMS_EV_ERROR) {
        GSM_TST(GSM_LOG_LEV1, "%s: ********* ERROR ***********", name);
    }
    if (rec->flags & SMS_EV_END) {
        GSM_TST(GSM_LOG_LEV1, "%s: ********* END ***********", name);
    }
}

void tst_PrintListing(const char* name, ma_listing_t* rec) {
    if (rec->flags & MA_EV_INFO) {
        GSM_TST(GSM_LOG_LEV1, "%s: ********* INFO *********** count:%d", name, rec->count);
    }
    if (rec->flags & MA_EV_ENTRY) {
        /* A listing holds either folders or messages, and the box decides which member of the
           record is printed. A record without a box is printed as a message. */
        if (rec->box != NULL && rec->box->folder) {
            GSM_TST(GSM_LOG_LEV1, "%s: ********* ENTRY *********** folder:%s", name, rec->folder.name);
        } else {
            printMsg(name, &rec->entry);
        }
    }
    if (rec->flags & MA_EV_CONTINUE) {
        GSM_TST(GSM_LOG_LEV1, "%s: ********* CONT ***********", name);
        /* The only field this printer writes: it answers MA_EV_CONTINUE by setting cont in the
           caller's record, so a completion that replaces this printer has to deal with that event
           itself. */
        rec->cont = 1;
    }
    if (rec->flags & MA_EV_END) {
        GSM_TST(GSM_LOG_LEV1, "%s: ********* END ***********", name);
    }
}

void test_BoxLoadClbk(ma_listing_t* rec) {
    tst_PrintListing("test_BoxLoadClbk", rec);
}
