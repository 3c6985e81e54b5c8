/* Network module: registration, access technology, operator, signal, network search
 * and selection, radio access technologies, CLIR, operator names, service codes and
 * the cell log. */
#ifndef GSM_NETWORK_H
#define GSM_NETWORK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GSM_NETLIST_MAX 9
#define GSM_OPNAME_SIZE 33
#define GSM_OPCODE_SIZE 7

enum { CB_SIGNAL = 6, CB_RSSI = 7, CB_PROVIDER = 8, CB_EXTNETSTATE = 9, CB_IMSI = 33 };

/* Technology class of a signal answer. */
enum { GSM_SIG_2G = 2, GSM_SIG_3G = 3, GSM_SIG_4G = 4 };

typedef struct {
    int act;
    int regState;
    int extState;
    int reserved;
    char name[GSM_OPNAME_SIZE];
    char code[GSM_OPCODE_SIZE];
    unsigned int lac;
    unsigned int cid;
    char regMode;
} gsm_provider_t;

typedef struct {
    int code;
    char name[GSM_OPNAME_SIZE];
    int status;
    char zero;
    int act; /* access technology of the answer (27.007 AcT), 0 when not given */
} gsm_netentry_t;

typedef struct {
    int count;
    gsm_netentry_t entries[GSM_NETLIST_MAX];
} gsm_netlist_t;

/* The values of one "+CESQ:" answer converted to dB/dBm (unknown values as given). */
typedef struct {
    int rxlev, ber, rscp, ecno, rsrq, rsrp;
} gsm_cesq_t;

typedef void (*gsm_netlist_cb_t)(gsm_netlist_t* list);
typedef void (*gsm_err_cb_t)(int error);
typedef void (*gsm_int_err_cb_t)(int value, int error);
typedef void (*gsm_text_err_cb_t)(const char* text, int error);

void* InitNetwork(const char* intrface_name);
void CloseNetwork(void);

int gsm_NetworkSearch(gsm_netlist_cb_t cb);
int gsm_BreakNetworkSearch(void);
int gsm_NetworkSelect(int mode, long code, gsm_err_cb_t cb);
int gsm_GetNetStat(void);
int gsm_GetExtNetStat(void);
/* Writes the extended network state (test shell). */
void gsm_SetExtNetStat(int state);
int gsm_GetNetRAT(void);
int gsm_GetNetRegistrationMode(char* out);
int gsm_GetOperName(char* buffer, size_t size);
int gsm_GetOperCode(char* buffer, size_t size);
int gsm_GetIMSI(char* buffer, size_t size);
int gsm_GetSignalState(char* out);
int gsm_GetRSSI(int* out);
int gsm_GetMCC(const char* code);
int gsm_GetMNC(const char* code);
int gsm_Rssi2iPhoneBars(int rssi);
int gsm_Rssi2Signal(int csq);
int gsm_CSQFilter(int csq);
int gsm_AddNetToList(gsm_netlist_t* list, const gsm_netentry_t* entry);
void gsm_ClearNetList(gsm_netlist_t* list);
int net_CheckIfNotSearchingOrSelecting(void);
int gsm_CheckNetworkHashCodes(const char* dialled);
int gsm_SetCLIR(int value, gsm_err_cb_t cb);
int gsm_GetCLIR(gsm_int_err_cb_t cb);
int gsm_SetRAT(int mode, int preferred, gsm_err_cb_t cb);
int gsm_GetRAT(gsm_int_err_cb_t cb);
int gsm_GetNameOfOperator(long code, gsm_text_err_cb_t cb);
int gsm_RefreshREGMode(void);
/* The provider record (a copy); -1 when not up. */
int gsm_GetProvider(gsm_provider_t* out);

/* Decoders of module answers. */
/* Converts the six raw values of "+CESQ:" to dB/dBm. */
gsm_cesq_t gsm_CesqToDbm(const int raw[6]);
/* Chooses RSSI and class from converted values: class 2, 3 or 4, 0 when not detectable
 * (RSSI 99 then). */
int gsm_CesqChoose(const gsm_cesq_t* v, int* rssi);
/* Bars 0 to 5 of an RSSI in a class; -1 for 99 or an unlisted class. */
int gsm_RssiBarsForClass(int techClass, int rssi);
/* Decodes an "AT+COPS=?" answer line into the list (appending); returns the entries added. */
int gsm_ParseNetworkList(const char* line, gsm_netlist_t* list);
/* Applies the PLMN name corrections to a name of at most 32 characters. */
void gsm_CorrectPlmnName(const char* code, char* name, size_t size);

#ifdef __cplusplus
}
#endif

#endif
