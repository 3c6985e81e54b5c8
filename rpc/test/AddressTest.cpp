// IP address and URI parsing and printing.
#include <gtest/gtest.h>

#include "quorlane/utility/RpcIPAddress.h"
#include "quorlane/utility/RpcUri.h"
#include "quorlane/utility/RpcWebUtils.h"

using namespace quorlane::utility;

// Type 0 stands for dotted IPv4, 1 for IPv6 and -1 for text that is no address and prints as an
// empty string. The printed forms fix the normalisation: leading zeros go, hex digits turn to
// lower case, and "::" is written out as zero groups until there are eight.
TEST(RpcIPAddressTest, ParseAndPrintTable) {
    struct Case {
        const char* text;
        int type;
        const char* printed;
    } cases[] = {
        {"255.255.255.255", 0, "255.255.255.255"},
        {"01.02.03.004", 0, "1.2.3.4"},
        {"256.1.1.1", -1, ""},
        {"1.2.3", -1, ""},
        {"1.2.3.4.5", -1, ""},
        {"1..2.3", -1, ""},
        {".1.2.3", -1, ""},
        {"1.2.3.4.", -1, ""},
        {"", -1, ""},
        {"+1.2.3.4", -1, ""},
        {"::1", 1, "0:0:0:0:0:0:0:1"},
        {"ABCD::", 1, "abcd:0:0:0:0:0:0:0"},
        {"::", 1, "0:0:0:0:0:0:0:0"},
        {"1:2::7:8", 1, "1:2:0:0:0:0:7:8"},
        {"00:0:0:0:0:0:0:001", 1, "0:0:0:0:0:0:0:1"},
        {"::ffff:1.2.3.4", 1, "0:0:0:0:0:ffff:102:304"},
        {"1:2:3:4:5:6:7:8:9", -1, ""},
        {"1::2::3", -1, ""},
        {":::1", -1, ""},
        {"1:2:3:4:5:6:7:", -1, ""},
        {"12345::1", -1, ""},
        {"g::1", -1, ""},
        {"1:2:3:4:5:6:7:8::", -1, ""},
        {"1.2::3", -1, ""},
        {"localhost", -1, ""},
    };
    for (const auto& c : cases) {
        RpcIPAddress address(c.text);
        // The streamed text names the failing row, since all rows share these checks.
        EXPECT_EQ(address.type, c.type) << c.text;
        EXPECT_EQ(address.toString(), c.printed) << c.text;
    }
    RpcIPAddress mapped("::ffff:1.2.3.4");
    const uint8_t tail[] = {0xFF, 0xFF, 1, 2, 3, 4};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(mapped.ipv6.octets[10 + i], tail[i]);
    }
}

TEST(RpcIPAddressTest, LoopbackAndMulticast) {
    struct Case {
        const char* text;
        bool loopback, multicast;
    } cases[] = {
        {"127.0.0.1", true, false},       {"127.0.0.2", false, false}, {"::1", true, false},
        {"239.255.255.250", false, true}, {"224.0.0.1", false, true},  {"240.0.0.1", false, false},
        {"ff02::1", false, true},         {"nonsense", false, false},
    };
    for (const auto& c : cases) {
        RpcIPAddress address(c.text);
        EXPECT_EQ(address.isLoopbackAddress(), c.loopback) << c.text;
        EXPECT_EQ(address.isMulticastAddress(), c.multicast) << c.text;
    }
}

TEST(RpcUriTest, EdgeTable) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        uint16_t port;
        const char* path;
        const char* fragment;
        const char* serverId;
        const char* printed;
    } cases[] = {
        {"tcp://10.0.0.1:80/svc#7", "tcp", "10.0.0.1", 80, "svc", "7", "tcp://10.0.0.1:80/svc",
         "tcp://10.0.0.1:80/svc#7"},
        {"tcp://10.0.0.1:80", "tcp", "10.0.0.1", 80, "", "", "tcp://10.0.0.1:80/", "tcp://10.0.0.1:80/#"},
        {"tcp://myhost/x", "tcp", "myhost", 0, "x", "", "tcp://myhost/x", "tcp://myhost/x#"},
        {"tcp://h:99999/", "tcp", "h", 0, "", "", "tcp://h/", "tcp://h/#"},
        {"tcp://h:/", "tcp", "h", 0, "", "", "tcp://h/", "tcp://h/#"},
        {"tcp://h:8o/", "tcp", "h", 0, "", "", "tcp://h/", "tcp://h/#"},
        {"tcp://h:+80/", "tcp", "h", 80, "", "", "tcp://h:80/", "tcp://h:80/#"},
        {"tcp://h:-1/", "tcp", "h", 65535, "", "", "tcp://h:65535/", "tcp://h:65535/#"},
        {"tcp://h:-/", "tcp", "h", 0, "", "", "tcp://h/", "tcp://h/#"},
        {"ws://f:0.d.03101", "ws", "f", 0, "", "", "ws://f/", "ws://f/#"},  // found by fuzzing
        {"tcp://h:000000000000000000080/", "tcp", "h", 80, "", "", "tcp://h:80/", "tcp://h:80/#"},
        {"tcp://010.1.0.1:5/", "tcp", "10.1.0.1", 5, "", "", "tcp://10.1.0.1:5/", "tcp://10.1.0.1:5/#"},
        {"tcp://fe80::1:5000/", "tcp", "fe80:0:0:0:0:0:0:1", 5000, "", "", "tcp://fe80:0:0:0:0:0:0:1:5000/",
         "tcp://fe80:0:0:0:0:0:0:1:5000/#"},
        {"tcp:///x", "tcp", "", 0, "x", "", "tcp:///x", "tcp:///x#"},
        {"tcp://", "tcp", "", 0, "", "", "tcp:///", "tcp:///#"},
        {"unix:///tmp/sock#3", "unix", "", 0, "/tmp/sock", "3", "unix:///tmp/sock", "unix:///tmp/sock#3"},
        {"file:///a#b", "file", "", 0, "/a#b", "", "file:///a#b", "file:///a#b"},
        {"inproc://anything/x#2", "inproc", "", 0, "anything/x", "2", "inproc://*/", "inproc://*/#2"},
        {"localhost", "localhost", "", 0, "", "", "localhost:///", "localhost:///#"},
        {"ws://1.2.3.4:9/a/b#c", "ws", "1.2.3.4", 9, "a/b", "c", "ws://1.2.3.4:9/a/b",
         "ws://1.2.3.4:9/a/b#c"},
    };
    for (const auto& c : cases) {
        RpcUri uri(c.text);
        EXPECT_EQ(uri.scheme, c.scheme) << c.text;
        EXPECT_EQ(uri.host, c.host) << c.text;
        EXPECT_EQ(uri.port, c.port) << c.text;
        EXPECT_EQ(uri.path, c.path) << c.text;
        EXPECT_EQ(uri.fragment, c.fragment) << c.text;
        EXPECT_EQ(uri.createServerID(), c.serverId) << c.text;
        EXPECT_EQ(uri.toString(), c.printed) << c.text;
    }
    // Two services behind one address differ as URIs but share a server ID, because the ID leaves
    // out the fragment. Clients of both can thus be matched to one transport.
    RpcUri a("tcp://1.2.3.4:5/#1"), b("tcp://1.2.3.4:5/#2");
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.createServerID(), b.createServerID());
    // Default-built URIs compare equal because port is initialised to 0 like the empty strings
    // beside it.
    EXPECT_TRUE(RpcUri() == RpcUri());
}

// The Base64 rows cover inputs of zero to six bytes, so each tail length (none, one byte, two
// bytes) occurs twice or more. Only the encoder is checked here.
TEST(RpcWebUtilsTest, HtmlEncodeAndBase64) {
    EXPECT_EQ(RpcWebUtils::htmlEncode("a<b"), "a&lt;b");
    EXPECT_EQ(RpcWebUtils::htmlEncode("\"&>"), "&quot;&amp;&gt;");
    EXPECT_EQ(RpcWebUtils::htmlEncode("\xC3\xA4"), "&#228;");
    // Three bytes: E2 leaves 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364.
    EXPECT_EQ(RpcWebUtils::htmlEncode("\xE2\x82\xAC"), "&#8364;");
    // E2 calls for two more bytes and one is left, so encoding ends there and the "x" already
    // written is returned.
    EXPECT_EQ(RpcWebUtils::htmlEncode("x\xE2\x82"), "x") << "incomplete sequence dropped";
    // RFC 4648 section 10.
    const char* vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        std::string in = v[0];
        EXPECT_EQ(RpcWebUtils::base64_encode(reinterpret_cast<const unsigned char*>(in.data()),
                                             static_cast<unsigned int>(in.size())),
                  v[1]);
    }
}
