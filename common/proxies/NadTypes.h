// Values that cross between the modem service and its clients: the nad, sap and rdp
// enumerations with their name texts, and the records of NadAdapterInterface.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <cereal/cereal.hpp>

#include "proxies/SystemLink.h"
#include "util/event/WireValue.h"

namespace nad {

// One byte wide. The numbers are what the two sides exchange and what kSimState is keyed by, so
// add new states at the end and do not renumber.
enum class SimState : uint8_t {
    SimUnknown = 0,
    SimMissing = 1,
    SimBlocked = 2,
    SimState = 3,
    PinRequest = 4,
    PinChecking = 5,
    PukRequest = 6,
    PukChecking = 7,
    SimBusy = 8,
    PinError = 9,
    PukError = 10,
    PinOk = 11,
};

// Three-valued: a test for not yes also covers unknown, so compare with no when absence is meant.
enum class SimPresence : uint8_t { no = 0, yes = 1, unknown = 2 };

// UNKNOWN is 0, so a value-initialized variable starts as unknown and not as a refusal.
enum class RoamingPermissionStatus : uint8_t { UNKNOWN = 0, NOT_PERMITTED = 1, PERMITTED = 2 };

// By their names, several values describe a working connection: 2, 13, 14 and 16. A comparison
// with connected alone misses the last three.
enum class InternetConnectionStatus : uint8_t {
    disconnected = 0,
    disconnecting = 1,
    connected = 2,
    connecting = 3,
    noCarrier = 4,
    noDialtone = 5,
    networkBusy = 6,
    pppConfigurationFailed = 7,
    mnoAuthenticationFailed = 8,
    internetNotAvailable = 9,
    passUsedHighPrio = 10,
    passUsedHighPrioI = 11,
    passUsedHighPrioR = 12,
    connectedRoaming = 13,
    connectedLowDataRate = 14,
    disconnectedDataVolumeExceeded = 15,
    connectedLimitedApn = 16,
    roaminngNotPermitted = 17,
    dataConnectionNotPermitted = 18,
};

// Do not cast between this and ConnectionType. The names overlap but the numbers differ: LTE is 4
// here and 101 there, and CDMA_EVDO, 3 here, would turn into EDGE.
enum class InternetConnectionNetworkType : uint8_t {
    noDataConnection = 0,
    CDMA_voiceOnly = 1,
    CDMA_1xRTT = 2,
    CDMA_EVDO = 3,
    LTE = 4,
    GPRS = 5,
    EDGE = 6,
    UMTS = 7,
    HSPA = 8,
    HSPAplus = 9,
};

// 255 is the largest number the one-byte type can hold, which leaves the range from 3 free for
// further states. Note that 0 means no package, not unknown.
enum class InternetDataVolumePackageStatus : uint8_t {
    noDataPackageAvailable = 0,
    dataPackageAvailable = 1,
    dataPackageConsumed = 2,
    unknown = 255,
};

// The numbering has gaps, so it cannot serve as an array index or be walked by counting up.
enum class ConnectionType : uint8_t {
    NoNetwork = 0,
    GSM = 1,
    GPRS = 2,
    EDGE = 3,
    UMTS = 41,
    HSDPA = 42,
    HSUPA = 43,
    HSPA = 44,
    HSPAplus = 45,
    LTE = 101,
};

// The numbers are not a scale of service quality: RestrictedRegionalServices (3) lies above
// ValidServices (2), so test for equality and not with a greater-than comparison.
enum class ServiceStatus : uint8_t {
    NoServices = 0,
    RestrictedServices = 1,
    ValidServices = 2,
    RestrictedRegionalServices = 3,
    PowerSaving = 4,
};

// Result status of the modem adapter's methods; no name texts.
enum class Status : int32_t {
    // An enum class does not convert to a number by itself, and no operator<< is declared for this
    // one, so printing it takes an explicit cast.
    Ok = 0,
    Active = 1,
    Inactive = 2,
    InvalidParameter = 3,
    NotSupported = 4,
    NoSim = 5,
    NoNetwork = 6,
    SimPinRequired = 7,
};

// The modem's data volume: amounts and their unit exponents (10 kilo-, 20 mega-, 30 giga-,
// 40 terabytes).
struct DataVolumeCounter {
    // Each direction has its own exponent, so scale both amounts before adding or comparing them.
    // The unit is two to the power of the exponent: 3 with exponent 20 is 3 * 1048576 = 3145728
    // bytes, more than 500 with exponent 10, which is 512000 bytes.
    long long transmittedData = 0;
    long long receivedData = 0;
    uint8_t transmittedDataUnitExponent = 0;
    uint8_t receivedDataUnitExponent = 0;

    template <class Archive>
    void serialize(Archive& ar) {
        // cereal uses this one function for writing and reading, so the argument order is the
        // record's layout. Reordering or inserting a member breaks exchange with a peer built with
        // the old order.
        ar(transmittedData, receivedData, transmittedDataUnitExponent, receivedDataUnitExponent);
    }
};

// The functions do not return null: a number without a table row gives that enumeration's fallback
// text.
const char* toString(SimState value);
const char* toString(SimPresence value);
const char* toString(RoamingPermissionStatus value);
const char* toString(InternetConnectionStatus value);
const char* toString(InternetConnectionNetworkType value);
const char* toString(InternetDataVolumePackageStatus value);
const char* toString(ConnectionType value);
const char* toString(ServiceStatus value);

// Scoped enumerations have no stream output of their own. Because these operators sit in the
// namespace of their enumerations, argument-dependent lookup finds them from other namespaces and
// from templates.
std::ostream& operator<<(std::ostream& out, SimState value);
std::ostream& operator<<(std::ostream& out, SimPresence value);
std::ostream& operator<<(std::ostream& out, RoamingPermissionStatus value);
std::ostream& operator<<(std::ostream& out, InternetConnectionStatus value);
std::ostream& operator<<(std::ostream& out, InternetConnectionNetworkType value);
std::ostream& operator<<(std::ostream& out, InternetDataVolumePackageStatus value);
std::ostream& operator<<(std::ostream& out, ConnectionType value);
std::ostream& operator<<(std::ostream& out, ServiceStatus value);

}  // namespace nad

namespace sap {

// Here 0 is unknown and the states start at 1, unlike nad::InternetConnectionStatus, where 0 is
// disconnected.
enum class RsapClientConnStatus : uint8_t {
    unknown = 0,
    connected = 1,
    disconnected = 2,
    connecting = 3,
    disconnecting = 4
};
enum class RsapClientDisconnectionReason : uint8_t { unknown = 0, simMissing = 1 };

const char* toString(RsapClientConnStatus value);
const char* toString(RsapClientDisconnectionReason value);
std::ostream& operator<<(std::ostream& out, RsapClientConnStatus value);
std::ostream& operator<<(std::ostream& out, RsapClientDisconnectionReason value);

}  // namespace sap

namespace rdp {

// One stored per-device setting of a paired phone.
enum class DeviceSetting : uint8_t {
    // Other headers declare this enumeration without its values, as PhoneAdapterInterface.h does.
    // The underlying type has to be the same in each such declaration, or the program does not
    // compile.
    undefined = 0,
    ringtone = 1,
    storePin = 2,
    sendVolume = 3,
    receiveVolume = 4,
    useSap = 5,
    useAsContactSource = 6,
};

const char* toString(DeviceSetting value);
std::ostream& operator<<(std::ostream& out, DeviceSetting value);

}  // namespace rdp

// The records and enumerations nested in NadAdapterInterface (its base), apart from
// the framework so that they build into any program.
class NadAdapterTypes {
public:
    // The enumerations in this class are four bytes wide, unlike the one-byte ones of namespace
    // nad. cereal writes an enumeration as its underlying type, so changing the width changes the
    // records that contain it.
    enum class CallingLineIdentification : int32_t {
        NetworkDefault = 0,
        NumberDisplayed = 1,
        NumberSuppressed = 2
    };
    // The first three numbers match NetworkProvider::networkMode, but 3 and 4 are selection modes
    // that have no counterpart there.
    enum class NetworkOperatingMode : int32_t {
        Gsm = 0,
        Umts = 1,
        Lte = 2,
        AutomaticNoLte = 3,
        Automatic = 4
    };
    enum class NetworkProviderSelectionMode : int32_t { Automatic = 0, Manual = 1 };
    enum class CallForwardingType : int32_t { AllCalls = 0, OnBusy = 1, OnNoAnswer = 2, OnUnreachable = 3 };
    // The values are codes and not frequencies: 1 stands for 16 kHz, so convert by case and do not
    // calculate with the number.
    enum class SamplingRate : int32_t { Rate8kHz = 0, Rate16kHz = 1, Unknown = 255 };

    struct NetworkProvider {
        // Kept as text so that leading zeros and the length of the network code survive; as
        // numbers, codes 01 and 001 would be the same.
        std::string id;    // mobile country and network code, decimal digits
        std::string name;  // as the network reports it
        bool isSelectable = false;
        int32_t networkMode = 0;  // 0 GSM, 1 UMTS, 2 LTE
        bool isSelected = false;

        template <class Archive>
        void serialize(Archive& ar) {
            // The order is the wire layout and differs from grouping by type: networkMode stands
            // between the two flags. Flags go through util::wireValue, and a new one should do so
            // too.
            ar(id, name, util::wireValue(isSelectable), networkMode, util::wireValue(isSelected));
        }
    };

    struct NetworkOperatingModeExtended {
        NetworkOperatingMode operatingMode = NetworkOperatingMode::Gsm;
        bool isCurrentlySelected = false;

        template <class Archive>
        void serialize(Archive& ar) {
            ar(operatingMode, util::wireValue(isCurrentlySelected));
        }
    };

    struct CallForwardingConfiguration {
        CallForwardingType forwardingType = CallForwardingType::AllCalls;
        bool isEnabled = false;
        bool toMailbox = false;
        std::string forwardingNumber;

        template <class Archive>
        void serialize(Archive& ar) {
            // All four members travel, in declaration order, so a change here must reach both
            // sides together.
            ar(forwardingType, util::wireValue(isEnabled), util::wireValue(toMailbox), forwardingNumber);
        }
    };

    // One access point of the modem. iapID and providerName do not travel: a record read
    // from the wire holds 0 and an empty text there.
    struct ProviderConnectionConfiguration {
        int32_t iapID = 0;
        int32_t settingsID = 0;
        std::string providerName;
        std::string providerConnectionName;
        std::string accessPointName;
        std::string dialString;
        std::string userID;
        std::string password;
        bool autoDNS = false;
        // Text here, whereas ConnectionEvent carries its DNS servers as 32-bit numbers.
        std::string primaryDNSServerAddress;
        std::string secondaryDNSServerAddress;
        int32_t pdpType = 0;  // 1 IPv4, 2 IPv6, 3 IPv4 and IPv6, 4 PPP
        bool isAvailable = false;
        bool isConfigured = false;
        bool isAlwaysConnect = false;

        template <class Archive>
        void save(Archive& ar) const {
            // cereal requires save() to be const, while fields() is non-const because loading
            // writes through it. The cast is valid only as long as fields() does nothing but pass
            // the members to the archive, which reads them when saving.
            auto& self = const_cast<ProviderConnectionConfiguration&>(*this);
            self.fields(ar);
        }
        template <class Archive>
        void load(Archive& ar) {
            fields(ar);
            // The target may be a record that was used before, so the two members that do not
            // travel are reset; otherwise they would keep values of another access point.
            iapID = 0;
            providerName.clear();
        }

    private:
        // Shared by save() and load(), so that both use one member order. Thirteen of the fifteen
        // members pass through here.
        template <class Archive>
        void fields(Archive& ar) {
            ar(settingsID, providerConnectionName, accessPointName, dialString, userID, password,
               util::wireValue(autoDNS), primaryDNSServerAddress, secondaryDNSServerAddress, pdpType,
               util::wireValue(isAvailable), util::wireValue(isConfigured), util::wireValue(isAlwaysConnect));
        }
    };
};
