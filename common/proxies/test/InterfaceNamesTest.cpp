// Wire names: each interface table keeps the names in order; each stub sends them and
// each service base serves them.
#include <gtest/gtest.h>

#include "proxies/ConfigurationProxy.h"
#include "proxies/ConfigurationServiceBase.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/DiagnosticServiceBase.h"
#include "proxies/ExternalSupervisorServiceBase.h"
#include "proxies/HuAdapterProxy.h"
#include "proxies/HuAdapterServiceBase.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/NadAdapterServiceBase.h"
#include "proxies/NetConfProxy.h"
#include "proxies/NetConfServiceBase.h"
#include "proxies/VigiluxProxy.h"
#include "proxies/VigiluxServiceBase.h"
#include "proxies/WlanConfProxy.h"
#include "proxies/WlanConfServiceBase.h"
#include "proxies/test/NameChecks.h"

namespace {

using proxiestest::Names;
using proxiestest::namesOnTheWire;
using proxiestest::namesServed;
using proxiestest::tableNames;

// Whole lists are compared, so a name that is renamed, moved, added or dropped in a table fails
// here.
TEST(InterfaceNames, SmallInterfacesInOrder) {
    EXPECT_EQ(tableNames<tarn::vigilux::VigiluxInterface>(),
              (Names{"registerProgram", "unregisterProgram", "isProgramRegistered", "notifyProgramAlive"}));
    EXPECT_EQ(tableNames<ExternalSupervisorInterface>(), (Names{"notifySystemAlive", "triggerSystemReset"}));
    EXPECT_EQ(tableNames<ConfigurationInterface>(),
              (Names{"remove", "setInteger", "setBoolean", "setString", "setPropertyCollection", "getInteger",
                     "getBoolean", "getString", "getPropertyCollection", "getAllPropertyNames",
                     "getAllStrings", "getAllPropertyCollections", "getCategoryProperties"}));
    EXPECT_EQ(tableNames<DiagnosticInterface>(),
              (Names{"updateCellularNetworkStatus", "updateBthfStatus", "updateBtHuStatus",
                     "updateBtPhStatus", "updateWlanStatus", "updateNadStatus", "requestUserDataErase",
                     "enableAntennaSwitch", "bthPairingStatus", "wanIpAddresses"}));
    EXPECT_EQ(tableNames<NetConfInterface>(), (Names{"setUp", "shutDown"}));
    EXPECT_EQ(tableNames<WlanConfInterface>(), (Names{"setConnectionParameters", "setNetworkParameters"}));
}

// Names travel as text and select the method on the other side. The odd spellings below are
// therefore part of the protocol: correcting one in the table alone would cut off peers that still
// use it.
TEST(InterfaceNames, LargeInterfacesKeepTheirSpellings) {
    Names nad = tableNames<NadAdapterInterface>();
    // Fatal on purpose: the checks by index below would read past the end of a shorter table.
    ASSERT_EQ(nad.size(), 44u);
    EXPECT_EQ(nad.front(), "getSimState");
    EXPECT_EQ(nad[31], "setAudioSapmlingRate");
    EXPECT_EQ(nad[38], "disconenctRsapClient");
    EXPECT_EQ(nad.back(), "enableNotificationToHuService");
    Names hu = tableNames<HuAdapterInterface>();
    ASSERT_EQ(hu.size(), 25u);
    EXPECT_EQ(hu[3], "setDovrelDeviceName");
    EXPECT_EQ(hu[21], "bthTriggerLogFileWrite");
    EXPECT_EQ(hu.back(), "resetUserData");
}

// Every method of each stub goes out under its table name and is served by the service base.
TEST(InterfaceNames, StubsSendAndServiceBasesServeTheTableNames) {
    // One path serves all the checks. Each helper creates its own service and stub on it and
    // destroys both before returning, so the two helpers in one check() call don't overlap,
    // whichever argument the compiler evaluates first.
    const char* path = "/tmp/NamesTest_Socket";
    // Compares both lists with the table, order included. As each method is called once, a name
    // that is missing, doubled or out of place fails.
    auto check = [&](const Names& wire, const Names& served, const Names& table) {
        EXPECT_EQ(wire, table);
        EXPECT_EQ(served, table);
    };
    // The first list comes from a fake service that records what arrives, the second from the real
    // service base, which must also answer each two-way call without error. A stub that sends a
    // wrong name fails in the first, a base that does not serve a name in the second.
    check(namesOnTheWire<ConfigurationInterface, ConfigurationProxy>(path),
          namesServed<ConfigurationInterface, ConfigurationProxy, ConfigurationServiceBase>(path),
          tableNames<ConfigurationInterface>());
    check(namesOnTheWire<DiagnosticInterface, DiagnosticProxy>(path),
          namesServed<DiagnosticInterface, DiagnosticProxy, DiagnosticServiceBase>(path),
          tableNames<DiagnosticInterface>());
    check(namesOnTheWire<NetConfInterface, NetConfProxy>(path),
          namesServed<NetConfInterface, NetConfProxy, NetConfServiceBase>(path),
          tableNames<NetConfInterface>());
    check(namesOnTheWire<WlanConfInterface, WlanConfProxy>(path),
          namesServed<WlanConfInterface, WlanConfProxy, WlanConfServiceBase>(path),
          tableNames<WlanConfInterface>());
    check(namesOnTheWire<NadAdapterInterface, NadAdapterProxy>(path),
          namesServed<NadAdapterInterface, NadAdapterProxy, NadAdapterServiceBase>(path),
          tableNames<NadAdapterInterface>());
    check(namesOnTheWire<HuAdapterInterface, HuAdapterProxy>(path),
          namesServed<HuAdapterInterface, HuAdapterProxy, HuAdapterServiceBase>(path),
          tableNames<HuAdapterInterface>());
    using tarn::vigilux::VigiluxInterface;
    check(namesOnTheWire<VigiluxInterface, tarn::vigilux::VigiluxProxy>(path),
          namesServed<VigiluxInterface, tarn::vigilux::VigiluxProxy, tarn::vigilux::VigiluxServiceBase>(path),
          tableNames<VigiluxInterface>());
}

// The call message of enablePrivacyMode(true): 46-byte body of name and argument.
TEST(InterfaceNames, HuAdapterCallBytes) {
    tarn::armi::IoService io;
    // The fake must exist before open(), which needs a service to connect to. Neither is given a
    // path, so both use their defaults.
    testkit::FakeService<HuAdapterInterface> fake(io);
    HuAdapterProxy stub(io);
    ASSERT_TRUE(stub.open());
    stub.enablePrivacyMode(true, [](bool, const tarn::armi::ErrorCode&) {});
    // The bytes move only while io runs. Waiting for the recorded call also makes sure that
    // calls()[0] below exists.
    ASSERT_TRUE(testkit::runUntil(io, [&] { return fake.count("enablePrivacyMode") == 1; }));
    std::string name = "HuAdapterInterface::enablePrivacyMode";
    // The name has 37 (0x25) characters, so the body is 8 + 37 + 1 = 46 bytes. The explicit sizes
    // 8 and 1 matter: without them the string would end at the first zero byte. The frame's own
    // length field is not part of the recorded body.
    std::string expected = std::string("\x25\0\0\0\0\0\0\0", 8) + name + std::string("\x01", 1);
    EXPECT_EQ(fake.calls()[0].body, expected);
    EXPECT_EQ(expected.size(), 46u);
}

}  // namespace
