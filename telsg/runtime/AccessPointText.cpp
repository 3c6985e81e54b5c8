/*
 * Turns one access point into a list of log strings. toMultinineString feeds the fields in a fixed
 * order to a ChunkBuilder, which grows one string and moves it to the list once it is long enough.
 * Cuts fall only between entries, so a label and its value share a chunk. Together the chunks form
 * one nested expression, so a bracket opened in one may close in a later one.
 */
#include "telsg/runtime/AccessPointText.h"

#include "telsg/runtime/FieldText.h"

namespace {

constexpr size_t kChunkLength = 256;

// Collects entries, cutting a chunk after the first entry that takes it past kChunkLength.
class ChunkBuilder {
public:
    // The 20 characters of the opening count towards the first chunk's length.
    ChunkBuilder() : m_chunk("InternetAccessPoint(") {}

    template <class T>
    void entry(const char* label, const T& value, bool isSet) {
        next();
        m_chunk += label;
        if (isSet) {
            telsg::text::appendValue(m_chunk, value);
        } else {
            m_chunk += telsg::kNotAvailable;
        }
    }

    // Takes no value, so the text can reveal only whether the field is set.
    void secret(const char* label, bool isSet) {
        next();
        m_chunk += label;
        m_chunk += isSet ? telsg::kSecretMask : telsg::kNotAvailable;
    }

    void append(const char* text) { m_chunk += text; }

    // Ends the builder's use, since both the current chunk and the list are moved out. The result
    // holds at least one chunk, and the last may exceed kChunkLength.
    std::vector<std::string> finish() {
        m_chunk += ')';
        m_chunks.push_back(std::move(m_chunk));
        return std::move(m_chunks);
    }

private:
    // The decision made after every entry but the last, taken before the following one.
    void next() {
        if (m_first) {
            // A chunk of 256 characters still gets a separator and another entry, while one of 257
            // is cut. No comma marks the cut.
            m_first = false;
        } else if (m_chunk.size() > kChunkLength) {
            m_chunks.push_back(std::move(m_chunk));
            // A moved-from string has unspecified content, so clear() is what guarantees an empty
            // start.
            m_chunk.clear();
        } else {
            m_chunk += ", ";
        }
    }

    std::string m_chunk;
    std::vector<std::string> m_chunks;
    bool m_first = true;
};

}  // namespace

std::vector<std::string> toMultinineString(const communication::connectivity::InternetAccessPoint& iap) {
    const auto& s = iap.connectionSettings;
    ChunkBuilder b;
    b.entry("accessPointID: ", iap.accessPointID, iap.isset.accessPointID);
    b.entry("deviceName: ", iap.deviceName, iap.isset.deviceName);
    b.entry("deviceType: ", iap.deviceType, iap.isset.deviceType);
    b.entry("connectionState: ", iap.connectionState, iap.isset.connectionState);
    b.entry("deviceID: ", iap.deviceID, iap.isset.deviceID);
    // The label opens the nested bracket itself; a separate append before it would land ahead of
    // the comma or cut made by next().
    b.entry("ProviderConnectionSetting(settingsID: ", s.settingsID, s.isset.settingsID);
    b.entry("phoneSystem: ", s.phoneSystem, s.isset.phoneSystem);
    b.entry("providerConnectionName: ", s.providerConnectionName, s.isset.providerConnectionName);
    b.entry("accessPointName: ", s.accessPointName, s.isset.accessPointName);
    b.entry("dialString: ", s.dialString, s.isset.dialString);
    b.secret("userID: ", s.isset.userID);
    b.secret("password: ", s.isset.password);
    b.entry("autoDNS: ", s.autoDNS, s.isset.autoDNS);
    b.entry("primaryDNSServerAddress: ", s.primaryDNSServerAddress, s.isset.primaryDNSServerAddress);
    b.entry("secondaryDNSServerAddress: ", s.secondaryDNSServerAddress, s.isset.secondaryDNSServerAddress);
    b.entry("pdpType: ", s.pdpType, s.isset.pdpType);
    b.entry("providerSubSetName: ", s.providerSubSetName, s.isset.providerSubSetName);
    // Uses append, not entry, so the bracket follows providerSubSetName without a comma and before
    // any cut.
    b.append(")");
    b.entry("isAvailable: ", iap.isAvailable, iap.isset.isAvailable);
    b.entry("isConfigured: ", iap.isConfigured, iap.isset.isConfigured);
    b.entry("priority: ", iap.priority, iap.isset.priority);
    b.entry("inactivityTimer: ", iap.inactivityTimer, iap.isset.inactivityTimer);
    b.entry("dataVolumeCounter: ", iap.dataVolumeCounter, iap.isset.dataVolumeCounter);
    b.entry("onlineTime: ", iap.onlineTime, iap.isset.onlineTime);
    b.entry("isAlwaysConnect: ", iap.isAlwaysConnect, iap.isset.isAlwaysConnect);
    b.entry("deviceTypeInUse: ", iap.deviceTypeInUse, iap.isset.deviceTypeInUse);
    b.entry("dataPlanInformation: ", iap.dataPlanInformation, iap.isset.dataPlanInformation);
    b.entry("isRoaming: ", iap.isRoaming, iap.isset.isRoaming);
    b.entry("mobileNetwork: ", iap.mobileNetwork, iap.isset.mobileNetwork);
    b.entry("isUserConfirmed: ", iap.isUserConfirmed, iap.isset.isUserConfirmed);
    b.entry("isAutoConfigured: ", iap.isAutoConfigured, iap.isset.isAutoConfigured);
    return b.finish();
}
