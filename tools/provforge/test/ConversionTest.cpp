/*
 * Checks convertGpcs on small documents assembled from strings, without files or a process. The
 * helpers nest: sets() goes inside subset(), which goes inside wrap(), while frame() supplies the
 * output tree that the conversion extends. Each case converts into a fresh frame, then compares
 * the returned property count and looks up the resulting nodes by XPath. The expectations pin down
 * which field values are kept, replaced or dropped, and when a whole provider is left out.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/provforge/GpcsConversion.h"

namespace {

// The smallest output that convertGpcs accepts: the path down to PredefinedInternetConfig with no
// Property in it, so whatever Property a test finds was put there by the conversion.
pugi::xml_document frame() {
    pugi::xml_document out;
    out.append_child("TelSG").append_child("TelSG_Configuration").append_child("PredefinedInternetConfig");
    return out;
}

// With an empty argument the list element is still present, which counts as an empty list and not
// as a missing one.
std::string wrap(const std::string& subsets) {
    return "<gpcs:GPCS><GPCSData><GPCSData.GlobalProviderConnectionSubSets>" + subsets +
           "</GPCSData.GlobalProviderConnectionSubSets></GPCSData></gpcs:GPCS>";
}

// Network codes and connection sets both travel in `inner`, because they are siblings below the
// subset element.
std::string subset(const std::string& country, const std::string& name, const std::string& inner) {
    return "<GlobalProviderConnectionSubSet><CountrySetting>" + country + "</CountrySetting><SubSetName>" +
           name + "</SubSetName>" + inner + "</GlobalProviderConnectionSubSet>";
}

// Holds the one connection set each case needs; `inner` is placed after the fixed fields, so a
// case adds only the field it is about.
std::string sets(const std::string& inner) {
    return "<GlobalProviderConnectionSets><GlobalProviderConnectionSet><ConnectionSetName>s</"
           "ConnectionSetName>"
           "<AccessPointName>apn</AccessPointName><PhoneSystem>GSM</PhoneSystem>" +
           inner + "</GlobalProviderConnectionSet></GlobalProviderConnectionSets>";
}

// Value of a key in the first connection-set collection ("<absent>" when missing).
std::string settingValue(const pugi::xml_document& out, const std::string& key) {
    // The outer Property is found by its name child, then the key is searched among the Property
    // nodes inside its value, so an equal key elsewhere in the document is not picked up.
    std::string path =
        "//Property[name='ProviderConnectionSetting_1001']/value/Property[name='" + key + "']/value";
    pugi::xpath_node node = out.select_node(path.c_str());
    return node ? node.node().child_value() : "<absent>";
}

}  // namespace

// Separates the two causes of -1, an input without the subset list and an output without
// PredefinedInternetConfig, from a valid pair with nothing to convert.
TEST(Conversion, MissingListsFail) {
    pugi::xml_document in;
    in.load_string("<gpcs:GPCS><GPCSData/></gpcs:GPCS>");
    pugi::xml_document out = frame();
    EXPECT_EQ(convertGpcs(in, out), -1);
    in.load_string(wrap("").c_str());
    // This document never gets a frame, so the call fails although the input now has its list.
    pugi::xml_document empty;
    EXPECT_EQ(convertGpcs(in, empty), -1);
    // The same input succeeds with the framed output; 0 means no properties were added and is not
    // an error.
    EXPECT_EQ(convertGpcs(in, out), 0);
}

// Each row converts one provider with one set and checks one key. Country 276 has the single
// prefix 262, so code 01 becomes 26201, while 840 has several and its code 01 yields an empty
// identity unless full identities are given. A PDP of 6 selects IP_V6, but the text "IP_V6" falls
// back to IP_V4. AutoDNS=false holds only together with a DNS address, and an empty dial string
// produces no property at all.
TEST(Conversion, SetFieldRules) {
    struct Case {
        std::string country;
        std::string codes;
        std::string inner;
        std::string key;
        std::string expected;
    } cases[] = {
        {"276", "<MobileNetworkCode>01</MobileNetworkCode><MobileNetworkCode>02</MobileNetworkCode>", "",
         "homeNetworkIdentity", "26201,26202"},
        {"276",
         "<MobileNetworkCode>01</MobileNetworkCode><MobileNetworkCode/><MobileNetworkCode>03</"
         "MobileNetworkCode>",
         "", "homeNetworkIdentity", "26201,26203"},
        // A network code is two or three digits; any other is dropped.
        {"276",
         "<MobileNetworkCode>01</MobileNetworkCode><MobileNetworkCode>02,310260</MobileNetworkCode>"
         "<MobileNetworkCode>1</MobileNetworkCode><MobileNetworkCode>0001</MobileNetworkCode>"
         "<MobileNetworkCode>0a</MobileNetworkCode><MobileNetworkCode> 04</MobileNetworkCode>"
         "<MobileNetworkCode>003</MobileNetworkCode>",
         "", "homeNetworkIdentity", "26201,262003"},
        {"840", "<MobileNetworkCode>01</MobileNetworkCode>", "", "homeNetworkIdentity", ""},
        {"356", "",
         "<HomeNetworkIdentity>40410</HomeNetworkIdentity><HomeNetworkIdentity>40445</HomeNetworkIdentity>",
         "homeNetworkIdentity", "40410,40445"},
        // An identity is five or six digits; any other is dropped.
        {"840", "",
         "<HomeNetworkIdentity>310260</HomeNetworkIdentity><HomeNetworkIdentity>31026,26201</"
         "HomeNetworkIdentity><HomeNetworkIdentity>3102</HomeNetworkIdentity><HomeNetworkIdentity>3102600</"
         "HomeNetworkIdentity><HomeNetworkIdentity/><HomeNetworkIdentity>3101x</"
         "HomeNetworkIdentity><HomeNetworkIdentity>31041</HomeNetworkIdentity>",
         "homeNetworkIdentity", "310260,31041"},
        {"276", "<MobileNetworkCode>01</MobileNetworkCode>", "<PDP>6</PDP>", "pdpType", "IP_V6"},
        {"276", "<MobileNetworkCode>01</MobileNetworkCode>", "<PDP>IP_V6</PDP>", "pdpType", "IP_V4"},
        {"276", "<MobileNetworkCode>01</MobileNetworkCode>", "", "phoneSystem", "GSM_UMTS"},
        {"276", "<MobileNetworkCode>01</MobileNetworkCode>",
         "<AutoDNS>false</AutoDNS><PrimaryDNSServerAddress>1.1.1.1</PrimaryDNSServerAddress>", "autoDNS",
         "false"},
        {"276", "<MobileNetworkCode>01</MobileNetworkCode>", "<AutoDNS>false</AutoDNS>", "autoDNS", "true"},
        {"276", "<MobileNetworkCode>01</MobileNetworkCode>", "", "dialString", "<absent>"},
    };
    for (const Case& c : cases) {
        pugi::xml_document in;
        // A parse failure must stop the test here, since an empty tree would make the conversion
        // return -1 for the wrong reason.
        ASSERT_TRUE(in.load_string(wrap(subset(c.country, "p", c.codes + sets(c.inner))).c_str()));
        pugi::xml_document out = frame();
        // The count is the same for every row because dropped codes or identities shorten a value
        // and do not remove the provider.
        EXPECT_EQ(convertGpcs(in, out), 3) << c.inner;
        EXPECT_EQ(settingValue(out, c.key), c.expected) << c.country << " " << c.codes << " " << c.inner;
    }
}

// Each subset has a connection set but no usable network identity: no code, only a malformed code,
// a country without a prefix to put before its code, or a country given as letters where the table
// has numeric keys.
TEST(Conversion, RejectedSetsLeaveNothingBehind) {
    const std::string rejected[] = {
        subset("276", "no codes", sets("")),
        subset("276", "no valid code", "<MobileNetworkCode>02,310260</MobileNetworkCode>" + sets("")),
        subset("232", "no mcc", "<MobileNetworkCode>01</MobileNetworkCode>" + sets("")),
        subset("DEU", "alpha3", "<MobileNetworkCode>01</MobileNetworkCode>" + sets("")),
    };
    for (const std::string& s : rejected) {
        pugi::xml_document in;
        ASSERT_TRUE(in.load_string(wrap(s).c_str()));
        pugi::xml_document out = frame();
        EXPECT_EQ(convertGpcs(in, out), 0) << s;
        // Looking for any Property also catches a container created before the rejection, which
        // the returned count alone would not show.
        EXPECT_FALSE(out.select_node("//Property")) << s;
    }
}

// The first x has codes but no sets, so it is skipped. The second x must then be accepted, not
// treated as a duplicate, and take number 1, leaving 2 for y.
TEST(Conversion, SkippedProviderDoesNotUseANumberOrBlockItsName) {
    std::string codes = "<MobileNetworkCode>01</MobileNetworkCode>";
    pugi::xml_document in;
    ASSERT_TRUE(in.load_string(wrap(subset("276", "x", codes) + subset("276", "x", codes + sets("")) +
                                    subset("276", "y", codes + sets("")))
                                   .c_str()));
    pugi::xml_document out = frame();
    // One provider with one set gives 3 in the field test above; the second accepted provider here
    // brings 2 more, and the skipped one brings none.
    EXPECT_EQ(convertGpcs(in, out), 5);
    EXPECT_TRUE(out.select_node("//Property[name='Provider_DEU_1' and value='x']"));
    EXPECT_TRUE(out.select_node("//Property[name='Provider_DEU_2' and value='y']"));
}
