/* Test shell printers handed to the library as completions. */
#ifndef GSM_TEST_PRINT_H
#define GSM_TEST_PRINT_H

#include "nad/gsmlib/gsm/gsm_mas.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/gsmlib/gsm/gsm_sms.h"

void test_CallForwardingComplete(int status, const char* number, int result);
void SendATCmdResult(int cme, const char* text, int length);
void test_NetSearchClbk(gsm_netlist_t* list);
/* This printer and the next also request further entries, so they drive the load rather than just
   showing it. */
void test_PbLoadClbk(pb_storage_t* rec);
void test_lPbLoadClbk(pb_storage_t* rec);
void test_SmsLoadClbk(gsm_smsload_t* rec);
void test_BoxLoadClbk(ma_listing_t* rec);
/* Takes the log name as well, so a completion needs a wrapper such as test_BoxLoadClbk. */
void tst_PrintListing(const char* name, ma_listing_t* rec);

#endif
