/* Packet-data connection: module preparation, access point, connect and disconnect,
 * PDN events, addresses and DNS servers, and the per-SIM parameters of the local
 * database. */
#ifndef GSM_INET_H
#define GSM_INET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { CB_CONNSTATE = 26, CB_DYNPARAMS = 27, CB_PSSTATE = 28, CB_CONNINFO = 29, CB_IPCONFIG = 30 };

/* Per-SIM connection configuration (the 508-byte record of the local database). */
typedef struct {
    int32_t accessPointId;
    int32_t settingsId;
    char operatorName[100];
    char providerName[100];
    char apn[40];
    int32_t pdpType; /* 1 IP, 2 IPV4V6, 3 IPV6 */
    char texts[123];
    char autoDns;
    char dns1[65];
    char dns2[65];
    char flags[2];
} gsm_apncfg_t;

typedef struct {
    int32_t cid;
    int32_t bearer;
    char apn[60];
    char localAddrMask[130];
    char gateway[65];
    char dns1[65];
    uint32_t dns1Value;
    char dns2[65];
    uint32_t dns2Value;
} gsm_dynparams_t;

typedef struct {
    int32_t cid;
    char mask[65];
    char local[65];
    char gateway[65];
    char dns1[65];
    char dns2[65];
    char ptp[103];
} gsm_ipconfig_t;

typedef struct {
    uint16_t mcc;
    uint16_t mnc;
    char simPresent;
    char flag;
    char zero;
    uint16_t zero16;
    char roaming;
    char cfgByte;
    int32_t conType;
    gsm_apncfg_t* cfg;
} gsm_conninfo_t;

typedef void (*gsm_inet_cb_t)(int error);
typedef void (*gsm_inet_int_cb_t)(int value, int error);
typedef void (*gsm_inet_text_cb_t)(const char* text, int error);
/* Reads the current SIM's configuration: 0 on success (gsm_ReadApn). */
typedef int (*gsm_apn_reader_t)(void* record);

void* gsm_InitInet(const char* intrface_name);
void gsm_CloseInet(void);
int gsm_SetInternetConnection(int connect, gsm_inet_cb_t cb);
int gsm_SetInternetConnectionParam(int cid, const gsm_apncfg_t* cfg, gsm_inet_cb_t cb);
int gsm_GetConnectionStatus(void);
int gsm_SimulateDisconnectedPDN(void);
int gsm_SetPSState(int state);
int gsm_SetS32NVParam(int index, int value, gsm_inet_cb_t cb);
int gsm_GetS32NVParam(int index, gsm_inet_int_cb_t cb);
int gsm_SetStrNVParam(int index, const char* text, gsm_inet_cb_t cb);
int gsm_GetStrNVParam(int index, gsm_inet_text_cb_t cb);
/* Where the configuration is read from (default gsm_ReadApn). */
void gsm_InetSetApnReader(gsm_apn_reader_t reader);

/* Rewrites a 16-number dotted IPv6 text in hex-colon form; 0 when it is not one. */
int gsm_DottedToIpv6(const char* in, char* out, size_t size);
/* The DNS text as a 32-bit number (dotted IPv4 a.b.c.d, or the last four numbers of the
 * 16-number form), 0 otherwise. */
uint32_t gsm_DnsValue(const char* text);

#ifdef __cplusplus
}
#endif

#endif
