// Text forms: records, secrets, exceptions, the access point's chunks, record lists and enumerations.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "telsg/gen/ConnectivityTypes.h"
#include "telsg/gen/TelSGEnums.h"
#include "telsg/gen/TelephoneSGTypes.h"
#include "telsg/runtime/AccessPointText.h"
#include "telsg/runtime/Exceptions.h"
#include "telsg/runtime/RecordListText.h"

namespace conn = communication::connectivity;
namespace phone = communication::telephoneSG;

// The isset flag alone decides whether a field appears in the text; the stored value has no say.
// The three cases below are a value without its flag, a value with its flag, and a flag without a
// value.
TEST(TelsgRecordText, SetFieldsOnlyInIdOrder) {
    conn::ProviderConnectionSetting s;
    EXPECT_EQ(s.toString(), "ProviderConnectionSetting()");
    s.settingsID = 7;
    s.isset.settingsID = true;
    // Assigned while its flag stays false, so the expected text must skip from settingsID straight
    // to dialString.
    s.phoneSystem = conn::PhoneSystem::CDMA;  // unset
    // A set bool prints as a digit, so true gives "autoDNS: 1".
    s.autoDNS = true;
    s.isset.autoDNS = true;
    // An empty string that is set keeps its label, which leaves "dialString: " directly followed
    // by the next comma.
    s.isset.dialString = true;  // empty but set
    EXPECT_EQ(s.toString(), "ProviderConnectionSetting(settingsID: 7, dialString: , autoDNS: 1)");
}

// A nested record prints through its own text form, and the same flag rule applies again at each
// level. A list prints in square brackets, with enumerators shown by name.
TEST(TelsgRecordText, AccessPointWithNestedRecordsAndLists) {
    conn::InternetAccessPoint iap;
    iap.accessPointID = 1;
    iap.deviceType = {conn::AccessPointDeviceType::TEL_SG};
    iap.connectionSettings.settingsID = 5;
    iap.connectionSettings.isset.settingsID = true;
    iap.isAvailable = true;
    // Both levels need their flag: connectionSettings is set here, and its settingsID was set
    // separately above. Without this outer flag the whole nested record would vanish from the
    // text.
    iap.isset.accessPointID = iap.isset.deviceType = iap.isset.connectionSettings = iap.isset.isAvailable =
        true;
    iap.mobileNetwork.generation = conn::MobileNetworkGeneration::FOUR_G;  // not set: not printed
    EXPECT_EQ(iap.toString(),
              "InternetAccessPoint(accessPointID: 1, deviceType: [TEL_SG], connectionSettings: "
              "ProviderConnectionSetting(settingsID: 5), isAvailable: 1)");

    conn::InternetAccessPoint plans;
    // Both elements start as default records. Only the first gets a status, so the second shows
    // that a record with nothing set still prints, as "DataPlanInformation()".
    plans.dataPlanInformation.resize(2);
    // 100 has no entry in the DataVolumeStatus name map, as the map test at the end of this file
    // checks, so the record prints the number itself.
    plans.dataPlanInformation[0].dataVolumeStatus = static_cast<conn::DataVolumeStatus::type>(100);
    plans.dataPlanInformation[0].isset.dataVolumeStatus = true;
    plans.isset.dataPlanInformation = true;
    EXPECT_EQ(plans.toString(),
              "InternetAccessPoint(dataPlanInformation: [DataPlanInformation(dataVolumeStatus: 100), "
              "DataPlanInformation()])");
}

TEST(TelsgRecordText, NumbersAndEnumerators) {
    struct Case {
        double value;
        const char* text;
    };
    // Doubles print with up to 17 significant digits and no trailing zeros: 0.1 shows its rounding
    // as 0.10000000000000001, while 1.5 and -2 are exact and stay short. The sign survives on
    // infinity and on NaN.
    const Case cases[] = {{1.5, "1.5"},
                          {0.1, "0.10000000000000001"},
                          {-2.0, "-2"},
                          {std::numeric_limits<double>::infinity(), "inf"},
                          {-std::numeric_limits<double>::infinity(), "-inf"},
                          {std::numeric_limits<double>::quiet_NaN(), "nan"},
                          {-std::numeric_limits<double>::quiet_NaN(), "-nan"}};
    // A new counter for each case keeps transmittedData the only set field, so the expected text
    // is just the record name around one number.
    for (const Case& c : cases) {
        conn::DataVolumeCounter counter;
        counter.transmittedData = c.value;
        counter.isset.transmittedData = true;
        EXPECT_EQ(counter.toString(), std::string("DataVolumeCounter(transmittedData: ") + c.text + ")");
    }

    phone::NetworkOperationsProcessStatus status;
    status.callWaiting = phone::TelSGProcessStatus::IN_PROGRESS;
    // A number without an enumerator must neither throw nor turn into a placeholder inside a
    // record; it prints as 7 beside the named IN_PROGRESS.
    status.callForwarding = static_cast<phone::TelSGProcessStatus::type>(7);
    status.isset.callWaiting = status.isset.callForwarding = true;
    EXPECT_EQ(status.toString(),
              "NetworkOperationsProcessStatus(callWaiting: IN_PROGRESS, callForwarding: 7)");

    phone::NetworkProvider provider;
    provider.networkMode = phone::NetworkOperatingModeType::AUTOMATIC;
    provider.isset.networkMode = true;
    EXPECT_EQ(provider.toString(), "NetworkProvider(networkMode: AUTOMATIC)");
    // The flag set above still holds, so changing the value alone switches the output from the
    // name to the number 9.
    provider.networkMode = static_cast<phone::NetworkOperatingModeType::type>(9);
    EXPECT_EQ(provider.toString(), "NetworkProvider(networkMode: 9)");
}

// A set userID or password prints as eight asterisks whatever its length: "alice" has five
// characters and "s3cret" six, yet both look the same. The mask therefore shows that a value is
// set but not how long it is.
TEST(TelsgRecordText, PasswordAndUserIdAreMasked) {
    phone::TelSGProviderConnectionSetting s;
    s.settingsID = 3;
    s.userID = "alice";
    s.password = "s3cret";
    s.isset.settingsID = s.isset.userID = s.isset.password = true;
    EXPECT_EQ(s.toString(),
              "TelSGProviderConnectionSetting(settingsID: 3, userID: ********, password: ********)");
    // The strings keep their contents here and only the flags are cleared, so the entries must
    // disappear altogether, mask included.
    s.isset.userID = s.isset.password = false;
    // Only the flag is raised, so the default value of autoDNS is printed, as 0.
    s.isset.autoDNS = true;
    EXPECT_EQ(s.toString(), "TelSGProviderConnectionSetting(settingsID: 3, autoDNS: 0)");

    conn::InternetAccessPoint iap;
    iap.connectionSettings.password = "s3cret";
    iap.connectionSettings.isset.password = true;
    // The outer flag matters for the checks below: without it the nested record would not be
    // printed, and a search for the password would find nothing for the wrong reason.
    iap.isset.connectionSettings = true;
    EXPECT_EQ(iap.toString().find("s3cret"), std::string::npos);
    std::string chunks;
    // The chunks are joined with nothing between them, so the last search below also needs the
    // userID and password entries to lie in the same chunk.
    for (const std::string& chunk : toMultinineString(iap)) {
        chunks += chunk;
    }
    EXPECT_EQ(chunks.find("s3cret"), std::string::npos);
    // This positive match shows that the password entry was reached and masked, which the absence
    // of "s3cret" cannot show by itself. In the chunk form an unset field reads n/a instead of
    // being left out.
    EXPECT_NE(chunks.find("userID: n/a, password: ********"), std::string::npos);
}

// The message given to the constructor prints without the test raising a flag, and a default
// exception prints no message. The exception's own field, reason or value, follows the isset rule
// and prints even when empty.
TEST(TelsgExceptionText, MessageAndOwnField) {
    exceptions::OperationNotSupported noSim("NO SIM");
    EXPECT_EQ(noSim.toString(), "OperationNotSupported(message: NO SIM)");
    noSim.reason = "";
    noSim.isset.reason = true;
    EXPECT_EQ(noSim.toString(), "OperationNotSupported(message: NO SIM, reason: )");

    exceptions::InvalidValueException value;
    EXPECT_EQ(value.toString(), "InvalidValueException()");
    value.value = -1;
    value.isset.value = true;
    EXPECT_EQ(value.toString(), "InvalidValueException(value: -1)");
    // The what() text stays "E_USER_DEFINED" although value is set, so the details have to be read
    // from toString().
    EXPECT_STREQ(value.what(), "E_USER_DEFINED");
}

// Here every field gets an entry, with n/a for the unset ones, so even an empty access point fills
// three chunks. A chunk is closed by the first entry that takes it past 256 characters: the first
// has 266, and without ", password: n/a" it would have 251.
TEST(TelsgAccessPointText, DefaultAccessPointGivesThreeChunks) {
    auto chunks = toMultinineString(conn::InternetAccessPoint());
    // The ASSERT form ends the test on a wrong count, before the lines below index chunks that
    // might not exist.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].size(), 266u);
    EXPECT_EQ(chunks[1].size(), 273u);
    EXPECT_EQ(chunks[2].size(), 106u);
    // rfind with position 0 can only match at the very start, so a result of 0 means "starts
    // with".
    EXPECT_EQ(chunks[0].rfind("InternetAccessPoint(accessPointID: n/a, ", 0), 0u);
    EXPECT_EQ(chunks[0].substr(chunks[0].size() - 13), "password: n/a");
    // autoDNS belongs to the nested connection settings, so a cut may fall inside a nested record,
    // and the next chunk goes on without repeating the record's name.
    EXPECT_EQ(chunks[1].rfind("autoDNS: n/a", 0), 0u);
    EXPECT_EQ(chunks[1].substr(chunks[1].size() - 20), "deviceTypeInUse: n/a");
    EXPECT_EQ(chunks[2],
              "dataPlanInformation: n/a, isRoaming: n/a, mobileNetwork: n/a, isUserConfirmed: n/a, "
              "isAutoConfigured: n/a)");
}

TEST(TelsgAccessPointText, ChunksCutBetweenEntriesOnly) {
    conn::InternetAccessPoint iap;
    // The text up to "deviceName: " has 52 characters, so 240 more make 292 and pass the limit of
    // 256 within this one entry.
    iap.deviceName = std::string(240, 'd');
    iap.isset.deviceName = true;
    // Set but empty, so the entry must read "[]" and not the n/a of an unset field.
    iap.deviceType = {};
    iap.isset.deviceType = true;
    iap.dataPlanInformation.resize(100);
    iap.isset.dataPlanInformation = true;
    auto chunks = toMultinineString(iap);
    ASSERT_GE(chunks.size(), 2u);
    // The long name takes the first chunk past 256 right after the deviceName entry.
    EXPECT_EQ(chunks[0], "InternetAccessPoint(accessPointID: n/a, deviceName: " + std::string(240, 'd'));
    EXPECT_EQ(chunks[1].rfind("deviceType: [], connectionState: n/a", 0), 0u);
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // The last chunk is exempt because it holds whatever remains, such as the 106 characters
        // in the default case. Each earlier one must be past 256 and must not end in the
        // separator, which the cut drops.
        if (i + 1 < chunks.size()) {
            EXPECT_GT(chunks[i].size(), 256u);
            EXPECT_NE(chunks[i].substr(chunks[i].size() - 2), ", ");
        }
        // Putting ", " back at each cut restores the continuous text, so the searches below hold
        // even where a cut separates two entries.
        joined += (i ? ", " : "") + chunks[i];
    }
    EXPECT_NE(joined.find("dataPlanInformation: [DataPlanInformation(), "), std::string::npos);
    EXPECT_EQ(joined.substr(joined.size() - 22), "isAutoConfigured: n/a)");

    conn::InternetAccessPoint cutAfterDeviceId;
    // With the 20 characters of "InternetAccessPoint(" these 250 are already past 256, so the
    // first chunk ends at deviceID. The nested record's name then has to open the next chunk
    // together with its first entry.
    cutAfterDeviceId.deviceID = std::string(250, 'i');
    cutAfterDeviceId.isset.deviceID = true;
    auto cut = toMultinineString(cutAfterDeviceId);
    ASSERT_GE(cut.size(), 2u);
    EXPECT_EQ(cut[1].rfind("ProviderConnectionSetting(settingsID: n/a, phoneSystem: n/a", 0), 0u);
}

TEST(TelsgListText, RecordListsAndOperatingModes) {
    std::vector<phone::TelSGCountryInfo> countries(2);
    countries[0].countryID = "1";
    countries[0].countryName = "A";
    countries[0].isset.countryID = countries[0].isset.countryName = true;
    countries[1].countryID = "2";
    countries[1].isset.countryID = true;
    EXPECT_EQ(toString(countries),
              "{ TelSGCountryInfo(countryID: 1, countryName: A), TelSGCountryInfo(countryID: 2) }");
    // The opening "{ " and closing " }" are written even without elements, hence two blanks
    // between the braces.
    EXPECT_EQ(toString(std::vector<phone::NetworkProvider>()), "{  }");
    EXPECT_EQ(toString(std::vector<phone::TelSGProviderInfo>(1)), "{ TelSGProviderInfo() }");

    // No flags are set for these elements; the text comes from the mode and the selected state
    // directly. Each entry ends in a blank of its own, which gives "FALSE , LTE" and the double
    // blank before the closing brace.
    std::vector<phone::NetworkOperatingModeInfo> modes(2);
    modes[0].operatingMode = phone::NetworkOperatingModeType::GSM;
    modes[1].operatingMode = phone::NetworkOperatingModeType::LTE;
    modes[1].isCurrentlySelected = true;
    EXPECT_EQ(toString(modes), "{ GSM - selected: FALSE , LTE - selected: TRUE  }");
    modes.assign(1, phone::NetworkOperatingModeInfo());
    // An unknown mode replaces its whole entry with "?", dropping the selected part. The same
    // number 9 prints as "9" in a NetworkProvider record and as "UNAVAILABLE" from the
    // enumeration's own toString.
    modes[0].operatingMode = static_cast<phone::NetworkOperatingModeType::type>(9);
    EXPECT_EQ(toString(modes), "{ ? }");
}

// The enumerations fall into two groups: some answer an unknown number with UNAVAILABLE, others
// throw std::logic_error naming the map that was searched. TelSGProcessResult alone here puts its
// type name in front, for the fallback too.
TEST(TelsgEnumText, NamesFallbacksAndThrows) {
    EXPECT_EQ(toString(static_cast<phone::TelSGProcessResult::type>(255)), "TelSGProcessResult::UNAVAILABLE");
    EXPECT_EQ(toString(static_cast<phone::TelSGProcessResult::type>(7)), "TelSGProcessResult::UNAVAILABLE");
    EXPECT_EQ(toString(phone::TelSGProcessResult::FAILURE_NETWORK), "TelSGProcessResult::FAILURE_NETWORK");
    EXPECT_EQ(toString(phone::RoamingPermissionStatus::NOT_PERMITTED), "NOT_PERMITTED");
    EXPECT_EQ(toString(static_cast<phone::RoamingPermissionStatus::type>(3)), "UNAVAILABLE");
    EXPECT_EQ(toString(phone::NetworkProviderSelectionMode::MANUAL), "MANUAL");
    EXPECT_EQ(toString(static_cast<phone::NetworkProviderSelectionMode::type>(2)), "UNAVAILABLE");
    EXPECT_EQ(toString(phone::NetworkOperatingModeType::AUTOMATIC_NO_LTE), "AUTOMATIC_NO_LTE");
    EXPECT_EQ(toString(static_cast<phone::NetworkOperatingModeType::type>(9)), "UNAVAILABLE");
    EXPECT_STREQ(toString(phone::CallingLineIdentificationType::NUMBER_SUPRESSED), "NUMBER_SUPRESSED");
    EXPECT_STREQ(toString(phone::TelSGPDPType::IP_V4_AND_V6), "IP_V4_AND_V6");
    EXPECT_STREQ(toString(phone::TelSGPhoneSystem::CDMA), "CDMA");
    // EXPECT_EQ on two C strings compares addresses, so an equal copy of the name would fail here.
    EXPECT_EQ(toString(phone::CallForwardingType::ON_UNREACHABLE),
              phone::_CallForwardingType_VALUES_TO_NAMES.at(3));  // the map's own pointer

    struct Throwing {
        std::function<void()> call;
        const char* message;
    };
    const Throwing throwing[] = {
        {[] { toString(static_cast<phone::CallForwardingType::type>(4)); },
         "value not found in _CallForwardingType_VALUES_TO_NAMES"},
        {[] { toString(static_cast<phone::CallingLineIdentificationType::type>(-1)); },
         "value not found in _CallingLineIdentificationType_VALUES_TO_NAMES"},
        {[] { toString(static_cast<phone::TelSGPhoneSystem::type>(2)); },
         "value not found in _TelSGPhoneSystem_VALUES_TO_NAMES"},
        {[] { toString(static_cast<phone::TelSGPDPType::type>(4)); },
         "value not found in _TelSGPDPType_VALUES_TO_NAMES"},
    };
    for (const Throwing& t : throwing) {
        try {
            t.call();
            // Reached only when the call returns without throwing. It records the failure and lets
            // the remaining cases run.
            ADD_FAILURE() << t.message;
        } catch (const std::logic_error& e) {
            // The message has to be compared too: std::out_of_range from a plain map lookup is
            // also a std::logic_error and would be caught here.
            EXPECT_STREQ(e.what(), t.message);
        }
    }
}

// Names are compared letter by letter, unusual spellings included, because a respelled map entry
// would change the text that callers get.
TEST(TelsgEnumText, MapsKeepSpellingsAndNumbers) {
    EXPECT_STREQ(conn::_AccessPointDeviceType_VALUES_TO_NAMES.at(3), "WIFI_THETHERING");
    EXPECT_STREQ(conn::_AccessPointDeviceType_VALUES_TO_NAMES.at(4), "VANTIR_PLUS");
    EXPECT_STREQ(conn::_DataUnit_VALUES_TO_NAMES.at(0), "KBytes");
    EXPECT_STREQ(conn::_DataVolumeStatus_VALUES_TO_NAMES.at(255), "UNAVAILABLE");
    EXPECT_EQ(conn::_DataVolumeStatus_VALUES_TO_NAMES.count(100), 0u);
    EXPECT_EQ(conn::_MobileNetworkTechnology_VALUES_TO_NAMES.size(), 10u);
    // Values and names are parallel arrays, so index 9, the last of ten, must give 255 in one and
    // "UNKNOWN" in the other. The value is not the index.
    EXPECT_EQ(conn::_kMobileNetworkTechnologyValues[9], 255);
    EXPECT_STREQ(conn::_kMobileNetworkTechnologyNames[9], "UNKNOWN");
    EXPECT_STREQ(phone::_CallingLineIdentificationType_VALUES_TO_NAMES.at(2), "NUMBER_SUPRESSED");
}
