/*
 * Maps the nad, sap and rdp enumerations to their name texts. Each enumeration has a constant
 * table of number and text pairs, and lookup() searches it or returns a fallback. TARN_ENUM_TEXT
 * joins an enumeration, its table and its fallback into the toString() and operator<< declared in
 * NadTypes.h, so both give the same text. The tables hold plain numbers, not enumerators, so the
 * compiler does not notice when a table and its enumeration drift apart.
 */
#include "proxies/NadTypes.h"

#include <iterator>
#include <utility>

namespace {

using Entry = std::pair<unsigned, const char*>;

// Scans the table from the start and returns the first row whose number matches. Searching by
// number instead of indexing allows gaps: ConnectionType 42 is found in the sixth row, while 40
// has no row and yields the fallback. The result points to a string literal, so the caller must
// not free it and may keep it.
template <size_t N, class E>
const char* lookup(const Entry (&table)[N], E value, const char* fallback) {
    auto key = static_cast<unsigned>(value);
    for (const Entry& entry : table) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return fallback;
}

// A number from 12 up has no row and prints as "INVALID".
constexpr Entry kSimState[] = {{0, "SimUnknown"}, {1, "SimMissing"},  {2, "SimBlocked"}, {3, "SimState"},
                               {4, "PinRequest"}, {5, "PinChecking"}, {6, "PukRequest"}, {7, "PukChecking"},
                               {8, "SimBusy"},    {9, "PinError"},    {10, "PukError"},  {11, "PinOk"}};
// Value 2 prints with its full qualified name, while a number outside the table prints as plain
// "unknown", so the two cases stay distinguishable in the output.
constexpr Entry kSimPresence[] = {
    {0, "nad::SimPresence::no"}, {1, "nad::SimPresence::yes"}, {2, "nad::SimPresence::unknown"}};
// As with SimPresence, the text of a real UNKNOWN (0) differs from the fallback "unknown" for a
// number without a row.
constexpr Entry kRoaming[] = {{0, "nad::RoamingPermissionStatus::UNKNOWN"},
                              {1, "nad::RoamingPermissionStatus::NOT_PERMITTED"},
                              {2, "nad::RoamingPermissionStatus::PERMITTED"}};
// These texts carry no nad:: prefix, unlike those of kNetworkType, which matters to anything that
// searches for or compares them.
constexpr Entry kConnectionStatus[] = {{0, "InternetConnectionStatus::disconnected"},
                                       {1, "InternetConnectionStatus::disconnecting"},
                                       {2, "InternetConnectionStatus::connected"},
                                       {3, "InternetConnectionStatus::connecting"},
                                       {4, "InternetConnectionStatus::noCarrier"},
                                       {5, "InternetConnectionStatus::noDialtone"},
                                       {6, "InternetConnectionStatus::networkBusy"},
                                       {7, "InternetConnectionStatus::pppConfigurationFailed"},
                                       {8, "InternetConnectionStatus::mnoAuthenticationFailed"},
                                       {9, "InternetConnectionStatus::internetNotAvailable"},
                                       {10, "InternetConnectionStatus::passUsedHighPrio"},
                                       {11, "InternetConnectionStatus::passUsedHighPrioI"},
                                       {12, "InternetConnectionStatus::passUsedHighPrioR"},
                                       {13, "InternetConnectionStatus::connectedRoaming"},
                                       {14, "InternetConnectionStatus::connectedLowDataRate"},
                                       {15, "InternetConnectionStatus::disconnectedDataVolumeExceeded"},
                                       {16, "InternetConnectionStatus::connectedLimitedApn"},
                                       {17, "InternetConnectionStatus::roaminngNotPermitted"}};
// The numbers here are those of InternetConnectionNetworkType; kConnectionType gives many of the
// same technologies other numbers, so rows cannot be copied between the two tables.
constexpr Entry kNetworkType[] = {{0, "nad::InternetConnectionNetworkType::noDataConnection"},
                                  {1, "nad::InternetConnectionNetworkType::CDMA_voiceOnly"},
                                  {2, "nad::InternetConnectionNetworkType::CDMA_1xRTT"},
                                  {3, "nad::InternetConnectionNetworkType::CDMA_EVDO"},
                                  {4, "nad::InternetConnectionNetworkType::LTE"},
                                  {5, "nad::InternetConnectionNetworkType::GPRS"},
                                  {6, "nad::InternetConnectionNetworkType::EDGE"},
                                  {7, "nad::InternetConnectionNetworkType::UMTS"},
                                  {8, "nad::InternetConnectionNetworkType::HSPA"},
                                  {9, "nad::InternetConnectionNetworkType::HSPAplus"}};
// The jump from 2 to 255 is one reason why the tables are searched and not indexed.
constexpr Entry kPackage[] = {{0, "InternetDataVolumePackageStatus::noDataPackageAvailable"},
                              {1, "InternetDataVolumePackageStatus::dataPackageAvailable"},
                              {2, "InternetDataVolumePackageStatus::dataPackageConsumed"},
                              {255, "InternetDataVolumePackageStatus::unknown"}};
// The numbers come in three groups, 0 to 3, 41 to 45 and 101. Any number between the groups yields
// "invalid connection type".
constexpr Entry kConnectionType[] = {
    {0, "nad::ConnectionType::NoNetwork"}, {1, "nad::ConnectionType::GSM"},
    {2, "nad::ConnectionType::GPRS"},      {3, "nad::ConnectionType::EDGE"},
    {41, "nad::ConnectionType::UMTS"},     {42, "nad::ConnectionType::HSDPA"},
    {43, "nad::ConnectionType::HSUPA"},    {44, "nad::ConnectionType::HSPA"},
    {45, "nad::ConnectionType::HSPAplus"}, {101, "nad::ConnectionType::LTE"}};
constexpr Entry kServiceStatus[] = {{0, "nad::ServiceStatus::NoServices"},
                                    {1, "nad::ServiceStatus::RestrictedServices"},
                                    {2, "nad::ServiceStatus::ValidServices"},
                                    {3, "nad::ServiceStatus::RestrictedRegionalServices"},
                                    {4, "nad::ServiceStatus::PowerSaving"}};
// There is no row for 0, the enumerator unknown; the fallback supplies its text.
constexpr Entry kRsapStatus[] = {
    {1, "connected"}, {2, "disconnected"}, {3, "connecting"}, {4, "disconnecting"}};
constexpr Entry kRsapReason[] = {{1, "simMissing"}};
// Row 0 is left out here too, so DeviceSetting::undefined gets its text "undefined" from the
// fallback.
constexpr Entry kDeviceSetting[] = {{1, "ringtone"},      {2, "storePin"}, {3, "sendVolume"},
                                    {4, "receiveVolume"}, {5, "useSap"},   {6, "useAsContactSource"}};

}  // namespace

// Defines both functions with qualified names from the global namespace. That form needs an
// earlier declaration in the namespace, so an enumeration without its two declarations in
// NadTypes.h fails to compile here. The printing operator goes through toString(), so a number
// without a row prints the fallback and never leaves the stream with a null text.
#define TARN_ENUM_TEXT(ns, Type, table, fallback)                     \
    const char* ns::toString(ns::Type value) {                        \
        return lookup(table, value, fallback);                        \
    }                                                                 \
    std::ostream& ns::operator<<(std::ostream& out, ns::Type value) { \
        return out << ns::toString(value);                            \
    }

// To add an enumeration, declare its two functions in the header, write its table above and add a
// line here. Where the fallback also serves a real enumerator, output cannot tell them apart:
// RsapClientConnStatus 0 and 9 both print "unknown".
TARN_ENUM_TEXT(nad, SimState, kSimState, "INVALID")
TARN_ENUM_TEXT(nad, SimPresence, kSimPresence, "unknown")
TARN_ENUM_TEXT(nad, RoamingPermissionStatus, kRoaming, "unknown")
TARN_ENUM_TEXT(nad, InternetConnectionStatus, kConnectionStatus, "invalid internet connection status")
TARN_ENUM_TEXT(nad, InternetConnectionNetworkType, kNetworkType, "invalid internet connection type")
TARN_ENUM_TEXT(nad, InternetDataVolumePackageStatus, kPackage, "invalid internet data volume package status")
TARN_ENUM_TEXT(nad, ConnectionType, kConnectionType, "invalid connection type")
TARN_ENUM_TEXT(nad, ServiceStatus, kServiceStatus, "invalid status")
TARN_ENUM_TEXT(sap, RsapClientConnStatus, kRsapStatus, "unknown")
TARN_ENUM_TEXT(sap, RsapClientDisconnectionReason, kRsapReason, "unknown")
TARN_ENUM_TEXT(rdp, DeviceSetting, kDeviceSetting, "undefined")
