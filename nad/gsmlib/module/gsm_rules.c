/* AT templates per module family, selected by the model the module reports. */
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/platform/os_wrapp.h"

/* Selects the command, response and file-name texts that fit the connected module. kRules has a
   row per template slot and a column per module family. gsm_SetDynModuleRules matches the reported
   model name, then copies that family's column into the shared AtCmdp table. gsm_AtCmd hands out a
   slot's text from there, so a model has to be loaded before its templates can be used. Until then
   a lookup yields an empty string, not a null pointer. */
enum { TOBY, BGS3, BGS2, EHS5, PH8, FAMILIES };

/* One row per slot: TOBY, BGS3, BGS2, EHS5, PH8. */
static const char* const kRules[GSM_AT_TEMPLATES][FAMILIES] = {
    {"AT\r\n", "AT^SSMSS=1\r\n", "AT^SSMSS=1\r\n", "AT\r\n", "AT\r\n"},
    {"AT\r\n", "AT^SCFG=\"Security/A53\",\"1\"\r\n", "AT^SCFG=\"Security/A53\",\"1\"\r\n",
     "AT^SCFG=\"Security/A53\",\"1\"\r\n", "AT^SRTC=0,0,0\r\n"},
    {"AT+USTS=2\r\n", "AT^SCFG=\"MEopMode/FASTROAMING\",\"enabled\",40,2000\r\n",
     "AT^SCFG=\"MEopMode/FASTROAMING\",\"enabled\",40,2000\r\n", "AT^SPOW=1,0,0\r\n",
     "AT^SCFG=\"MEopMode/PwrSave\",\"disabled\"\r\n"},
    {"AT\r\n", "AT^SNFPT=0\r\n", "AT^SNFPT=0\r\n", "AT^SNFPT=0\r\n", "AT+CSQ\r\n"},
    {"AT+UI2S=8,1,0,3,0\r\n", "AT^SAIC=1,1,1,0,0,0\r\n", "AT^SAIC=1,1\r\n", "AT^SAIC=1,1,1,0,0,0\r\n",
     "AT^SAIC=1,1,1,1,0,0,1\r\n"},
    {"AT+USPM=1,1,0,0,2\r\n", "AT^SRTC=3,5\r\n", "AT^SRTC=3,5\r\n", "AT^SRTC=3,5\r\n", "AT^SRTC=0,3,2\r\n"},
    {"AT+UCMGP=%d\r\n", "AT^SMGR=%d\r\n", "AT^SMGR=%d\r\n", "AT^SMGR=%d\r\n", "AT^SMGL=4\r\n"},
    {"AT+CNMI=1,2\r\n", "AT+CNMI=3,1,0,2\r\n", "AT+CNMI=3,1,0,2\r\n", "AT+CNMI=3,1,0,2\r\n",
     "AT+CNMI=2,1,0,0,1\r\n"},
    {"+UCMGP: %d,,%d\r\n", "^SMGR: %d,,%d\r\n", "^SMGR: %d,,%d\r\n", "^SMGR: %d,,%d\r\n",
     "^SMGL: %d,%d,,%d\r\n"},
    {"A:/Gsm/bgs3firmver", "A:/Gsm/bgs3firmver", "A:/Gsm/bgs3firmver", "A:/Gsm/bgs3firmver",
     "A:/Gsm/ph8firmver"},
    {"A:/Gsm/bgs3firmfile", "A:/Gsm/bgs3firmfile", "A:/Gsm/bgs3firmfile", "A:/Gsm/bgs3firmfile",
     "A:/Gsm/ph8firmfile"},
    {"AT+UCMGP=%d\r\n", "AT^SMGR=%d\r\n", "AT^SMGR=%d\r\n", "AT^SMGR=%d\r\n", "AT^SMGL=0\r\n"},
    {"+CPBW: (%*d-%*d),%d,(%*d,%*d),%d", "+CPBW: (%*d-%*d),%d,(%*d,%*d,%*d,%*d,%*d),%d",
     "+CPBW: (%*d-%*d),%d,(%*d,%*d,%*d,%*d,%*d),%d", "+CPBW: (%*d-%*d),%d,(%*d,%*d,%*d,%*d,%*d),%d",
     "+CPBW: (%*d-%*d),%d,(%*d-%*d),%d"},
    {"AT+CHUP\r\n", "AT^SHUP=17,0\r\n", "AT^SHUP=17,0\r\n", "AT^SHUP=17,0\r\n", "AT^SHUP=21,0\r\n"},
    {"AT+CCID?\r\n", "AT^SCID\r\n", "AT^SCID\r\n", "AT+CCID?\r\n", "AT+CRSM=176,12258,0,0,10\r\n"},
    {"+CCID: %s", "^SCID: %s", "^SCID: %s", "+CCID: %s", "+CRSM: %*d,%*d, %s"},
    {"AT+CPIN2=\"%s\"\r\n", "AT+CPIN2=\"%s\"\r\n", "AT+CPIN2=\"%s\"\r\n", "AT+CPIN2=\"%s\"\r\n",
     "AT+CPBS=\"FD\",\"%s\"\r\n"},
    {"AT+CPIN2?\r\n", "AT+CPIN2?\r\n", "AT+CPIN2?\r\n", "AT+CPIN2?\r\n", "AT+CPIN?\r\n"},
    {"+CPIN2:|%s", "+CPIN2:|%s", "+CPIN2:|%s", "+CPIN2:|%s", "+CPIN:|%s"},
    {"AT^SCFG=\"Radio/CNS\",\"1\"\r\n", "AT^SCFG=\"Radio/CNS\",\"1\"\r\n", "AT^SCFG=\"Radio/CNS\",\"1\"\r\n",
     "AT^SCFG=\"Radio/CNS\",\"1\"\r\n", "AT\r\n"},
    {"AT+CHLD=%c%c\r\n", "AT+CHLD=%c%c\r\n", "AT+CHLD=%c%c\r\n", "AT+CHLD=%c%c\r\n",
     "AT+CHLD=%c%c;+CHLD=2\r\n"},
    {"AT^SMONC\r\n", "AT^SMONC\r\n", "AT^SMONC\r\n", "AT^SMONC\r\n", "AT^SMONC\r\n"},
    {"ATH\r\n", "ATH\r\n", "ATH\r\n", "ATH\r\n", "AT+CHUP\r\n"},
    {"AT+CCFC=%d,%d,\"%s\",%d,1,,,%d\r\n", "AT+CCFC=%d,%d,\"%s\",%d,1,%d\r\n",
     "AT+CCFC=%d,%d,\"%s\",%d,1,%d\r\n", "AT+CCFC=%d,%d,\"%s\",%d,1,%d\r\n",
     "AT+CCFC=%d,%d,\"%s\",%d,1,,,%d\r\n"},
    {"AT+UPINCNT\r\n", "AT^SPIC=\"SC\"\r\n", "AT+CGMI\r\n", "AT+CGMI\r\n", "AT+CGMI\r\n"},
    {"AT+CGMI\r\n", "AT+CGMI\r\n", "", "", ""},
};

/* Static storage starts these pointers as null, which gsm_AtCmd turns into "". After a load they
   point at string literals, so nobody owns or frees them, and a text fetched earlier stays
   readable after another model is loaded. */
const char* AtCmdp[GSM_AT_TEMPLATES];

const char* gsm_AtCmd(int slot) {
    OSW_LIB_LOCK();
    /* Slots 0 to 29 are valid; a slot outside that range gives the same empty text as an unloaded
       one. */
    if (slot < 0 || slot >= GSM_AT_TEMPLATES) {
        return "";
    }
    /* The acquire load pairs with the release store in gsm_SetDynModuleRules, so a pointer is read
       whole and its slot is read once for both the null test and the result. */
    const char* text = __atomic_load_n(&AtCmdp[slot], __ATOMIC_ACQUIRE);
    return text != NULL ? text : "";
}

/* The model must match a list entry exactly, including case and suffix: "BGS2-W" is found, "BGS2"
   is not. An unknown model is logged, leaves the loaded templates as they are and also returns 0. */
int gsm_SetDynModuleRules(const char* modtype) {
    OSW_LIB_LOCK();
    /* Several models share a column: BGS5 uses the EHS5 texts and LISA-U200 the TOBY ones. The
       label serves the log line alone. */
    static const struct {
        const char* model;
        int family;
        const char* label;
    } kModels[] = {
        {"AGS3", BGS3, "AGS3"},   {"BGS3", BGS3, "BGS3"},           {"BGS2-W", BGS2, "BGS2"},
        {"EHS5-E", EHS5, "EHS5"}, {"BGS5", EHS5, "EHS5"},           {"PH8", PH8, "PH8"},
        {"PH8-P", PH8, "PH8"},    {"LISA-U200", TOBY, "LISA-U200"}, {"TOBY-L210", TOBY, "TOBY-L210"},
    };
    OSW_ASSERT(modtype);
    for (size_t i = 0; i < sizeof(kModels) / sizeof(kModels[0]); ++i) {
        if (strcmp(modtype, kModels[i].model) == 0) {
            GSM_INF(GSM_LOG_LEV1, "%s: Loading AT Cmd rules for %s ...", "gsm_SetDynModuleRules",
                    kModels[i].label);
            for (int slot = 0; slot < GSM_AT_TEMPLATES; ++slot) {
                const char* text = kRules[slot][kModels[i].family];
                /* kRules fills 26 of the 30 rows, so slots 26 to 29 are null in the table and are
                   stored as "". Slot 25 is already "" for BGS2, EHS5 and PH8. */
                __atomic_store_n(&AtCmdp[slot], text != NULL ? text : "", __ATOMIC_RELEASE);
            }
            return 0;
        }
    }
    GSM_ERR(GSM_LOG_LEV1, "%s: Unsuported module type: %s", "gsm_SetDynModuleRules", modtype);
    return 0;
}
