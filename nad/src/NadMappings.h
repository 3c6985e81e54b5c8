// Modem library values as the modem adapter service answers and reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proxies/NadAdapterInterface.h"

namespace nad {

// Completion status of a library operation: -1 success, else a CME error number (plus 30
// "not registered" and 5000 "refused" of the service itself).
Status gsmErr2NadStatus(int status);
SimState gsm2NadSimState(int state);
InternetConnectionNetworkType gsm2InternetConnectionNetworkType(int packetRadioType);
ConnectionType gsm2tConnectionType(int accessTechnology);
// Data state 1 is connected; registration state 5 is roaming.
InternetConnectionStatus gsm2NadInternetConnectionState(int dataState, int registrationState);
sap::RsapClientConnStatus gsm2NadSapStatus(int state);
int nadFT2gsm(NadAdapterInterface::CallForwardingType type);
// "2G", "2.5G", "3G", "3,5G" or "4G" of a packet-radio type, "" when unknown.
std::string mobileNetworkGeneration(int packetRadioType);

// Technology mask (1 2G, 2 3G, 4 4G) and preferred technology of a requested list of
// operating modes; mask 0 when no mode is supported.
struct RatSelection {
    int mask = 0;
    int preferred = 0;
};
RatSelection ratForModes(const std::vector<NadAdapterInterface::NetworkOperatingMode>& modes);
// The four selectable modes with the one of the mask marked; empty for other masks.
std::vector<NadAdapterInterface::NetworkOperatingModeExtended> operatingModesForMask(int mask);
// Radio generation (0 2G, 1 3G, 2 4G) of a 27.007 access technology.
int32_t radioGeneration(int accessTechnology);
// A decimal operator code of at most 9 digits; false for any other text.
bool parseOperatorId(const std::string& text, long& code);
// Caller id: library +CLIR n of a client value and back.
int clirOfIdentification(NadAdapterInterface::CallingLineIdentification value);
NadAdapterInterface::CallingLineIdentification identificationOfClir(int n);

// What a library request's immediate return gives the client: nothing yet (0, accepted),
// or the status to complete with (30 when not registered, 5000 otherwise).
std::optional<int> refusalStatus(int libraryReturn);

// The facts a connect request is checked against, in the order they are checked.
struct ConnectConditions {
    int registrationState = 0;  // 1 home, 5 roaming
    int simState = 0;           // 11 PIN accepted
    bool apnReadable = false;
    std::string accessPointName;
    bool dataPermitted = false;
    bool roamingDataPermitted = false;
};

// The refusal of a connect request with its log text, or nothing when it may proceed.
struct ConnectRefusal {
    InternetConnectionStatus status;
    const char* reason;
};
std::optional<ConnectRefusal> connectRefusal(const ConnectConditions& c);

// Status of an established or ended connection from the library's connection status.
InternetConnectionStatus connectionStatusNow(int libraryConnectionStatus, int registrationState);

}  // namespace nad
