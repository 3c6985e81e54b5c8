/* Test shell internals: argument reading and the printers shared by the handlers. */
#ifndef GSM_TEST_INT_H
#define GSM_TEST_INT_H

#include <stddef.h>
#include <stdint.h>

#include "nad/gsmlib/gsm/gsm_engine.h"

#define TST_ARGS_MAX 6

/* The arguments of one command line, split at blanks (and commas where asked). */
typedef struct {
    char copy[GSM_LINE_SIZE + 1];
    char* arg[TST_ARGS_MAX];
    int count;
} tst_args_t;

/* Logs "%s: cmd:%s" (PINs masked) and splits what follows the command word. */
void tst_Begin(const char* name, const io_data_t* io, tst_args_t* a, int commas);
/* Copies argument i (empty when missing) into out; -1 and a log line when too long or not
 * accepted by check. */
int tst_Text(const char* name, const tst_args_t* a, int i, char* out, size_t size, int (*check)(const char*));
/* Reads argument i as a number within [min, max] (0 when missing); -1 and a log line when not. */
int tst_Int(const char* name, const tst_args_t* a, int i, long min, long max, int base, long* out);

/* Checks of shell text arguments. */
int tst_IsNumber(const char* text);
int tst_IsDtmf(const char* text);
int tst_IsPin(const char* text);
int tst_IsApn(const char* text);
int tst_IsPlain(const char* text);
int tst_IsPlainUtf8(const char* text);
int tst_IsPrintable(const char* text);
int tst_IsLinkAddress(const char* text);

/* Immediate result: "%s: %s (%d)". */
void tst_PrintResult(const char* name, int result);

/* Completion printers. */
void test_StdApiClbk(int result);
void test_StdApiClbkWithS32Param(int result, int state);
void test_StdApiClbkWithU32Param(int state, int result);
void test_StdApiClbkWithS8Param(int state, int result);
void test_StdApiClbkWithS8String(const char* text, int result);

/* Command handlers, in table order. */
/* clang-format off */
#define TST_HANDLERS(X) \
    X(test_Dial) \
    X(test_gsm_RejectCall) \
    X(test_gsm_SetPwrMode) \
    X(test_gsm_SendATCmd) \
    X(test_gsm_PbLoad) \
    X(test_gsm_lPbLoad) \
    X(test_gsm_SetSideTon) \
    X(test_gsm_SetRAT) \
    X(test_gsm_GetRAT) \
    X(test_gsm_NetworkSearch) \
    X(test_gsm_BreakNetworkSearch) \
    X(test_gsm_NetworkSelect) \
    X(test_gsm_CallForwardingControl) \
    X(test_gsm_SetInternetConnection) \
    X(test_gsm_SetCLIR) \
    X(test_Help) \
    X(test_gsm_SetS32NVParam) \
    X(test_gsm_GetS32NVParam) \
    X(test_gsm_SmsLoad) \
    X(test_gsm_BoxLoad) \
    X(test_gsm_BoxReLoad) \
    X(test_gsm_SetStrNVParam) \
    X(test_gsm_GetStrNVParam) \
    X(test_gsm_Reset) \
    X(test_gsm_SetInternetConnectionParam) \
    X(test_gsm_WriteApn) \
    X(test_gsm_GetNameOfOperator) \
    X(test_gsm_GetSamplingRate) \
    X(test_gsm_SetSamplingRate) \
    X(test_gsm_SapClientStart) \
    X(test_gsm_SapClientStop) \
    X(test_gsm_SendDtmf) \
    X(test_gsm_EnterPin) \
    X(test_gsm_SMSSend) \
    X(test_gsm_SMSSendB) \
    X(test_gsm_SetLogLev) \
    X(test_gsm_PushMsg) \
    X(test_gsm_PushMsgR) \
    X(test_gsm_DeleteMessage) \
    X(test_gsm_GetNumberForIndex) \
    X(test_gsm_CallManage) \
    X(test_gsm_DeleteCallListForLinkAddress) \
    X(test_gsm_DeleteSimDataForLinkedAddress) \
    X(test_gsm_SetLinkAddress) \
    X(test_gsm_GetLastDialedNumber) \
    X(test_set_SimHWState) \
    X(test__gsm_addCall2List) \
    X(test_gsm_SetExtNetState) \
    X(test_set_PSState) \
    X(test_set_SAPConnecting) \
    X(test_gsm_Lock)
/* clang-format on */

#define TST_DECLARE(fn) int32_t fn(io_data_t* io);
TST_HANDLERS(TST_DECLARE)
#undef TST_DECLARE

#endif
