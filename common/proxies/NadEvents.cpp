/*
 * Builds the connection and remote-SIM events and renders them as readable text. An event keeps
 * its data as named parcels in its ParcelEvent base, and toString() reads them back with the type
 * that belongs to the event id, so whoever fills an event must use the same keys and types. Both
 * toString() methods start with the name from getEventIdAsStr() and then append the items of that
 * id. Enumerations print with the texts of NadTypes.
 */
#include "proxies/NadEvents.h"

#include <sstream>

#include "proxies/NadTypes.h"

namespace nad {
namespace {

// Takes the bytes from the highest down, so 0x01020304 gives 1.2.3.4. The first shift needs no
// mask because the value is unsigned and 32 bits wide.
std::string dotted(uint32_t address) {
    std::ostringstream out;
    out << (address >> 24) << '.' << ((address >> 16) & 0xff) << '.' << ((address >> 8) & 0xff) << '.'
        << (address & 0xff);
    return out.str();
}

// Appends items to a stream that it refers to but does not own, so the stream must outlive it.
// Each item brings its own leading comma, which is why the id has to be written first: label "mcc"
// with value 7 gives ", mcc[7]".
class Items {
public:
    explicit Items(std::ostringstream& out) : m_out(out) {}
    template <class T>
    Items& add(const char* label, const T& value) {
        m_out << ", " << label << "[" << value << "]";
        return *this;
    }

private:
    std::ostringstream& m_out;
};

}  // namespace

// The enum has a fixed underlying type, so 16 is a valid value although no enumerator has it.
ConnectionEvent::ConnectionEvent() : ConnectionEvent(static_cast<EventId>(16)) {}

// The default constructor delegates here, so registerClassId() runs once whichever constructor is
// used.
ConnectionEvent::ConnectionEvent(EventId id) : ParcelEvent(id) {
    registerClassId();
}

std::shared_ptr<util::Event> ConnectionEvent::clone() const {
    return cloneAs<ConnectionEvent>();
}

const char* ConnectionEvent::getClassName() const {
    return "nad::ConnectionEvent";
}

const char* ConnectionEvent::getEventIdAsStr() const {
    // The position in the table is the event id, so a new id needs its text at the matching index.
    // Slot 8, EventIdIPConfigurationChanged, holds the same text as the fallback.
    static const char* const texts[] = {"InternetConnectionSignalStrength",
                                        "InternetConnectionNetworkType",
                                        "InternetConnectionStatus",
                                        "InternetConnectionDnsConfiguration",
                                        "InternetConnectionDataVolumePackageStatus",
                                        "InternetConnectionDataVolumeRoamingPackageStatus",
                                        "SimStateChanged",
                                        "InternetAccessPointChanged",
                                        "Unknown",
                                        "UssdCodeResult",
                                        "LocalSimPresenceChanged",
                                        "RsapReady",
                                        "SimIdReady",
                                        "DataConnectionPermissionsReady",
                                        "NewLocalSim",
                                        "PinReenter"};
    return idText(texts, "Unknown");
}

// The printed label is not always the parcel key: simPresence is read from "status" and simId from
// "identity". Key spellings such as "dataConnectionPermition" must match what the sender stored,
// so change them on both sides or not at all.
std::string ConnectionEvent::toString() const {
    std::ostringstream out;
    out << "id[" << getEventIdAsStr() << "]";
    const util::ParcelCollection& p = getParcels();
    Items items(out);
    switch (getEventId()) {
        // A strength of 3 gives "id[InternetConnectionSignalStrength], signalStrength[3]".
        case EventIdInternetConnectionSignalStrength:
            items.add("signalStrength", p.get<unsigned int>("signalStrength"));
            break;
        case EventIdInternetConnectionNetworkType:
            items.add("networkType", p.get<InternetConnectionNetworkType>("networkType"));
            break;
        case EventIdInternetConnectionStatus:
            items.add("status", p.get<InternetConnectionStatus>("status"));
            break;
        case EventIdInternetConnectionDnsConfiguration:
            items.add("primaryDnsServer", dotted(p.get<unsigned int>("primaryDnsServer")))
                .add("secondaryDnsServer", dotted(p.get<unsigned int>("secondaryDnsServer")));
            break;
        // Home and roaming packages carry the same key and type; only the id text tells them apart
        // in the output.
        case EventIdInternetConnectionDataVolumePackageStatus:
        case EventIdInternetConnectionDataVolumeRoamingPackageStatus:
            items.add("status", p.get<InternetDataVolumePackageStatus>("status"));
            break;
        case EventIdSimStateChanged:
            items.add("state", p.get<SimState>("state"));
            break;
        case EventIdInternetAccessPointChanged:
            // The codes are numbers, so leading zeros do not show: a network code of 01 prints as
            // 1. Flags print as 1 or 0.
            items.add("mcc", p.get<unsigned short>("mcc"))
                .add("mnc", p.get<unsigned short>("mnc"))
                .add("isConnected", p.get<bool>("isConnected") ? 1 : 0)
                .add("isConfigured", p.get<bool>("isConfigured") ? 1 : 0)
                .add("isAutoConfigured", p.get<bool>("isAutoConfigured") ? 1 : 0)
                .add("isRoaming", p.get<bool>("isRoaming") ? 1 : 0)
                .add("mobileNetworkGeneration", p.get<std::string>("mobileNetworkGeneration"))
                .add("mobileNetworkTechnology",
                     p.get<InternetConnectionNetworkType>("mobileNetworkTechnology"));
            break;
        case EventIdUssdCodeResult:
            items.add("ussdResult", p.get<std::string>("ussdResult"));
            break;
        case EventIdLocalSimPresenceChanged:
            items.add("simPresence", p.get<SimPresence>("status"));
            break;
        case EventIdSimIdReady:
            items.add("simId", p.get<std::string>("identity"))
                .add("isRemote", p.get<bool>("isRemote") ? 1 : 0);
            break;
        case EventIdDataConnectionPermissionsReady:
            items.add("dataPermition", p.get<bool>("dataConnectionPermition") ? 1 : 0)
                .add("dataRoamingPermition", p.get<RoamingPermissionStatus>("roamingDataConnectionPermition"))
                .add("networkRoamingPermission", p.get<RoamingPermissionStatus>("networkRoamingPermission"));
            break;
        // Ids 8, 11, 14 and 15, and the default constructor's 16, print the id alone.
        default:
            break;
    }
    return out.str();
}

}  // namespace nad

namespace sap {

// Id 1 is one past connStatus, the only enumerator, so toString() reads no status parcel for it.
RsapClientEvent::RsapClientEvent() : RsapClientEvent(static_cast<EventId>(1)) {}

RsapClientEvent::RsapClientEvent(EventId id) : ParcelEvent(id) {
    registerClassId();
}

std::shared_ptr<util::Event> RsapClientEvent::clone() const {
    return cloneAs<RsapClientEvent>();
}

const char* RsapClientEvent::getClassName() const {
    return "RsapClientEvent";
}

const char* RsapClientEvent::getEventIdAsStr() const {
    static const char* const texts[] = {"connStatus"};
    return idText(texts, "unknown");
}

std::string RsapClientEvent::toString() const {
    std::string text = std::string("id[") + getEventIdAsStr() + "]";
    if (getEventId() == connStatus) {
        // The sap:: qualifier is needed: inside the class, the member toString() hides the free
        // function that takes the enumeration.
        text +=
            std::string(", status[") + sap::toString(getParcels().get<RsapClientConnStatus>("status")) + "]";
    }
    return text;
}

}  // namespace sap
