/*
 * Translates between the modem library's numbers and the service's own types, and decides whether
 * a connect may be attempted. The functions keep no state and call no library, so a result depends
 * on the arguments alone; callers fetch the live values first. Numbers outside a known range end
 * in a fallback value instead of an error. Some functions build on each other's codes:
 * refusalStatus produces statuses that gsmErr2NadStatus understands, and connectionStatusNow goes
 * through gsm2NadInternetConnectionState.
 */
#include "nad/src/NadMappings.h"

#include <algorithm>
#include <cctype>

namespace nad {

Status gsmErr2NadStatus(int status) {
    switch (status) {
        case -1:
            return Status::Ok;
        case 10:
            return Status::NoSim;
        case 11:
            return Status::SimPinRequired;
        case 30:
            return Status::NoNetwork;
        case 1551:
            return Status::InvalidParameter;
        default:
            // The range 21 to 27 is tested here to spare seven case labels; unknown codes, such as
            // 5000 from refusalStatus, become NotSupported.
            return status >= 21 && status <= 27 ? Status::InvalidParameter : Status::NotSupported;
    }
}

SimState gsm2NadSimState(int state) {
    // The cast relies on SimState's enumerators having the library's numbers 1 to 11, so the enum
    // must not be renumbered.
    return state >= 1 && state <= 11 ? static_cast<SimState>(state) : SimState::SimUnknown;
}

InternetConnectionNetworkType gsm2InternetConnectionNetworkType(int packetRadioType) {
    using T = InternetConnectionNetworkType;
    // Indexed from packet radio type 1, hence the - 1: type 7 reads entry 6, LTE. Types 4 to 6
    // share HSPA, as they share one text in mobileNetworkGeneration.
    static const T kTypes[] = {T::GPRS, T::EDGE, T::UMTS, T::HSPA, T::HSPA, T::HSPA, T::LTE};
    return packetRadioType >= 1 && packetRadioType <= 7 ? kTypes[packetRadioType - 1] : T::noDataConnection;
}

ConnectionType gsm2tConnectionType(int accessTechnology) {
    using C = ConnectionType;
    // Indexed from 0, unlike the table above, and in a different order: 3 is EDGE here but UMTS
    // there. The two numberings must not be mixed.
    static const C kTypes[] = {C::GSM, C::GPRS, C::UMTS, C::EDGE, C::HSDPA, C::HSUPA, C::HSPA, C::LTE};
    return accessTechnology >= 0 && accessTechnology <= 7 ? kTypes[accessTechnology] : C::NoNetwork;
}

InternetConnectionStatus gsm2NadInternetConnectionState(int dataState, int registrationState) {
    if (dataState != 1) {
        return InternetConnectionStatus::disconnected;
    }
    return registrationState == 5 ? InternetConnectionStatus::connectedRoaming
                                  : InternetConnectionStatus::connected;
}

sap::RsapClientConnStatus gsm2NadSapStatus(int state) {
    using S = sap::RsapClientConnStatus;
    switch (state) {
        case 1:
            return S::disconnected;
        case 2:
            return S::connected;
        case 3:
            return S::connecting;
        case 4:
            return S::disconnecting;
        default:
            return S::unknown;
    }
}

int nadFT2gsm(NadAdapterInterface::CallForwardingType type) {
    int value = static_cast<int>(type);
    // Values outside 0 to 2 are all sent as 3.
    return value >= 0 && value <= 2 ? value : 3;
}

std::string mobileNetworkGeneration(int packetRadioType) {
    switch (packetRadioType) {
        case 1:
            return "2G";
        case 2:
            return "2.5G";
        case 3:
            return "3G";
        case 4:
        case 5:
        case 6:
            return "3,5G";
        case 7:
            return "4G";
        default:
            return "";
    }
}

// An empty result means the library accepted the request and its callback will follow. A return of
// 5 becomes 30, which gsmErr2NadStatus reports as NoNetwork.
std::optional<int> refusalStatus(int libraryReturn) {
    if (libraryReturn == 0) {
        return std::nullopt;
    }
    return libraryReturn == 5 ? 30 : 5000;
}

// The first failing condition decides, so the order sets which status clients see: without
// registration the answer is noCarrier even if data is also not permitted. Roaming permission is
// looked at last and matters only in state 5.
std::optional<ConnectRefusal> connectRefusal(const ConnectConditions& c) {
    using S = InternetConnectionStatus;
    if (c.registrationState != 1 && c.registrationState != 5) {
        return ConnectRefusal{S::noCarrier, "no network"};
    }
    if (c.simState != 11) {
        return ConnectRefusal{S::noCarrier, "no pin/sim"};
    }
    if (!c.apnReadable) {
        return ConnectRefusal{S::noCarrier, "no access to apn"};
    }
    if (c.accessPointName.empty()) {
        return ConnectRefusal{S::noCarrier, "no apn specified"};
    }
    if (!c.dataPermitted) {
        return ConnectRefusal{S::dataConnectionNotPermitted, "data connection is not permited"};
    }
    if (c.registrationState == 5 && !c.roamingDataPermitted) {
        return ConnectRefusal{S::roaminngNotPermitted, "data connection is not permited in roaming"};
    }
    return std::nullopt;
}

InternetConnectionStatus connectionStatusNow(int libraryConnectionStatus, int registrationState) {
    // Library values other than 1 are folded to 0, so they count as disconnected.
    return gsm2NadInternetConnectionState(libraryConnectionStatus == 1 ? 1 : 0, registrationState);
}

RatSelection ratForModes(const std::vector<NadAdapterInterface::NetworkOperatingMode>& modes) {
    using M = NadAdapterInterface::NetworkOperatingMode;
    // The checks below give precedence, not the order of the list: Gsm together with Automatic
    // yields {1, 1}.
    auto has = [&modes](M mode) { return std::find(modes.begin(), modes.end(), mode) != modes.end(); };
    if (has(M::Gsm)) {
        return {1, 1};
    }
    if (has(M::Umts)) {
        return {2, 2};
    }
    if (has(M::AutomaticNoLte)) {
        return {3, 2};
    }
    if (has(M::Automatic)) {
        return {7, 4};
    }
    return {};
}

std::vector<NadAdapterInterface::NetworkOperatingModeExtended> operatingModesForMask(int mask) {
    using M = NadAdapterInterface::NetworkOperatingMode;
    static const struct {
        M mode;
        int mask;
    } kModes[] = {{M::Gsm, 1}, {M::Umts, 2}, {M::AutomaticNoLte, 3}, {M::Automatic, 7}};
    std::vector<NadAdapterInterface::NetworkOperatingModeExtended> out;
    // An unknown mask such as 5 gives an empty list, so a filled list has exactly one mode
    // selected.
    if (mask != 1 && mask != 2 && mask != 3 && mask != 7) {
        return out;
    }
    for (const auto& m : kModes) {
        NadAdapterInterface::NetworkOperatingModeExtended e;
        e.operatingMode = m.mode;
        e.isCurrentlySelected = m.mask == mask;
        out.push_back(e);
    }
    return out;
}

int32_t radioGeneration(int accessTechnology) {
    // Technology 3 is left out on purpose of the range: gsm2tConnectionType has EDGE there, so it
    // yields 0 like 0 and 1.
    if (accessTechnology == 2 || (accessTechnology >= 4 && accessTechnology <= 6)) {
        return 1;
    }
    return accessTechnology >= 7 ? 2 : 0;
}

bool parseOperatorId(const std::string& text, long& code) {
    // Nine digits at most keep the value below 2^31, so std::stol cannot overflow even a 32-bit
    // long. On failure code is left untouched. Leading zeros are lost: "00101" gives 101.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return false;
    }
    code = std::stol(text);
    return true;
}

// Inverse of identificationOfClir for 0, 1 and 2; both treat anything else as the displayed
// number.
int clirOfIdentification(NadAdapterInterface::CallingLineIdentification value) {
    using C = NadAdapterInterface::CallingLineIdentification;
    switch (value) {
        case C::NetworkDefault:
            return 0;
        case C::NumberSuppressed:
            return 1;
        default:
            return 2;
    }
}

NadAdapterInterface::CallingLineIdentification identificationOfClir(int n) {
    using C = NadAdapterInterface::CallingLineIdentification;
    switch (n) {
        case 0:
            return C::NetworkDefault;
        case 1:
            return C::NumberSuppressed;
        default:
            return C::NumberDisplayed;
    }
}

}  // namespace nad
