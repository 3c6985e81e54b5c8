// Wire names: each service base registers exactly the interface's method list, and each
// stub sends those names (recorded by a fake service).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "ConfigurationProxy.h"
#include "ConfigurationServiceBase.h"
#include "DiagnosticProxy.h"
#include "DiagnosticServiceBase.h"
#include "ExternalSupervisorServiceBase.h"
#include "FakeService.h"
#include "HuAdapterProxy.h"
#include "HuAdapterServiceBase.h"
#include "NadAdapterProxy.h"
#include "NadAdapterServiceBase.h"
#include "NetConfProxy.h"
#include "NetConfServiceBase.h"
#include "VigiluxProxy.h"
#include "VigiluxServiceBase.h"
#include "WlanConfProxy.h"
#include "WlanConfServiceBase.h"

using Names = std::vector<std::string>;

namespace {

template <class Base>
Names registeredNames() {
    Names names;
    Base::forEachMethod([&](const char* name, auto) { names.push_back(name); });
    return names;
}

// A default argument; a completion that does nothing.
template <class P>
P defaultArgument() {
    if constexpr (tarn::armi::detail::CompletionTraits<P>::IsCompletion) {
        return P([](auto&&...) {});
    } else {
        return P{};
    }
}

template <class I, class Stub, class... P>
void callWithDefaults(Stub& stub, void (I::*member)(P...)) {
    (stub.*member)(defaultArgument<std::decay_t<P>>()...);
}

// Calls every method of the stub once against a fake; returns the names it received.
template <class Interface, class Stub, class Base>
Names roundTrip(const char* path) {
    tarn::armi::IoService io;
    testkit::FakeService<Interface> fake(io, path);
    Stub stub(io, "Test", path);
    EXPECT_TRUE(stub.open());
    Base::forEachMethod([&](const char*, auto member) { callWithDefaults(stub, member); });
    size_t expected = registeredNames<Base>().size();
    EXPECT_TRUE(testkit::runUntil(io, [&] { return fake.calls().size() >= expected; }));
    return fake.callNames();
}

TEST(InterfaceNames, SmallInterfacesInOrder) {
    EXPECT_EQ(registeredNames<tarn::vigilux::VigiluxServiceBase>(),
              (Names{"registerProgram", "unregisterProgram", "isProgramRegistered", "notifyProgramAlive"}));
    EXPECT_EQ(registeredNames<ExternalSupervisorServiceBase>(),
              (Names{"notifySystemAlive", "triggerSystemReset"}));
    EXPECT_EQ(registeredNames<ConfigurationServiceBase>(),
              (Names{"remove", "setInteger", "setBoolean", "setString", "setPropertyCollection", "getInteger",
                     "getBoolean", "getString", "getPropertyCollection", "getAllPropertyNames",
                     "getAllStrings", "getAllPropertyCollections", "getCategoryProperties"}));
    EXPECT_EQ(registeredNames<DiagnosticServiceBase>(),
              (Names{"updateCellularNetworkStatus", "updateBthfStatus", "updateBtHuStatus",
                     "updateBtPhStatus", "updateWlanStatus", "updateNadStatus", "requestUserDataErase",
                     "enableAntennaSwitch", "bthPairingStatus", "wanIpAddresses"}));
    EXPECT_EQ(registeredNames<NetConfServiceBase>(), (Names{"setUp", "shutDown"}));
    EXPECT_EQ(registeredNames<WlanConfServiceBase>(),
              (Names{"setConnectionParameters", "setNetworkParameters"}));
}

TEST(InterfaceNames, LargeInterfacesKeepTheirSpellings) {
    Names nad = registeredNames<NadAdapterServiceBase>();
    ASSERT_EQ(nad.size(), 44u);
    EXPECT_EQ(nad.front(), "getSimState");
    EXPECT_EQ(nad[31], "setAudioSapmlingRate");
    EXPECT_EQ(nad[38], "disconenctRsapClient");
    EXPECT_EQ(nad.back(), "enableNotificationToHuService");
    Names hu = registeredNames<HuAdapterServiceBase>();
    ASSERT_EQ(hu.size(), 25u);
    EXPECT_EQ(hu[3], "setDovrelDeviceName");
    EXPECT_EQ(hu[21], "bthTriggerLogFileWrite");
    EXPECT_EQ(hu.back(), "resetUserData");
}

TEST(InterfaceNames, StubsSendTheRegisteredNames) {
    const char* path = "/tmp/NamesTest_Socket";
    EXPECT_EQ((roundTrip<ConfigurationInterface, ConfigurationProxy, ConfigurationServiceBase>(path)),
              registeredNames<ConfigurationServiceBase>());
    EXPECT_EQ((roundTrip<DiagnosticInterface, DiagnosticProxy, DiagnosticServiceBase>(path)),
              registeredNames<DiagnosticServiceBase>());
    EXPECT_EQ((roundTrip<NetConfInterface, NetConfProxy, NetConfServiceBase>(path)),
              registeredNames<NetConfServiceBase>());
    EXPECT_EQ((roundTrip<WlanConfInterface, WlanConfProxy, WlanConfServiceBase>(path)),
              registeredNames<WlanConfServiceBase>());
    EXPECT_EQ((roundTrip<NadAdapterInterface, NadAdapterProxy, NadAdapterServiceBase>(path)),
              registeredNames<NadAdapterServiceBase>());
    EXPECT_EQ((roundTrip<HuAdapterInterface, HuAdapterProxy, HuAdapterServiceBase>(path)),
              registeredNames<HuAdapterServiceBase>());
    EXPECT_EQ((roundTrip<tarn::vigilux::VigiluxInterface, tarn::vigilux::VigiluxProxy,
                         tarn::vigilux::VigiluxServiceBase>(path)),
              registeredNames<tarn::vigilux::VigiluxServiceBase>());
}

// The call message of enablePrivacyMode(true): 46-byte body of name and argument.
TEST(InterfaceNames, HuAdapterCallBytes) {
    tarn::armi::IoService io;
    testkit::FakeService<HuAdapterInterface> fake(io);
    HuAdapterProxy stub(io);
    ASSERT_TRUE(stub.open());
    stub.enablePrivacyMode(true, [](bool, const tarn::armi::ErrorCode&) {});
    ASSERT_TRUE(testkit::runUntil(io, [&] { return fake.count("enablePrivacyMode") == 1; }));
    std::string name = "HuAdapterInterface::enablePrivacyMode";
    std::string expected = std::string("\x25\0\0\0\0\0\0\0", 8) + name + std::string("\x01", 1);
    EXPECT_EQ(fake.calls()[0].body, expected);
    EXPECT_EQ(expected.size(), 46u);
}

}  // namespace
