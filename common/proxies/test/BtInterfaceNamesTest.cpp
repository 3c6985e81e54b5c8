// Wire names of the Bluetooth telephony interfaces: each stub sends its table's names and
// each service base serves them; the odd spellings stay.
#include <gtest/gtest.h>

#include "proxies/HfAudioGatewayProxy.h"
#include "proxies/HfAudioGatewayServiceBase.h"
#include "proxies/MapServerProxy.h"
#include "proxies/MapServerServiceBase.h"
#include "proxies/PbapServerProxy.h"
#include "proxies/PbapServerServiceBase.h"
#include "proxies/PhoneAdapterProxy.h"
#include "proxies/PhoneAdapterServiceBase.h"
#include "proxies/PhoneAudioProxy.h"
#include "proxies/PhoneAudioServiceBase.h"
#include "proxies/SapServerProxy.h"
#include "proxies/SapServerServiceBase.h"
#include "proxies/test/NameChecks.h"

namespace {

using proxiestest::Names;
using proxiestest::namesOnTheWire;
using proxiestest::namesServed;
using proxiestest::tableNames;

// Shared by all checks, which run one after another; it differs from every interface's own path.
const char* const kPath = "/tmp/BtNamesTest_Socket";

// Compares both ends with the table: what the stub sends and what the service base serves. EXPECT
// rather than ASSERT lets the second check run when the first fails.
template <class I, class Stub, class ServiceBaseOfI>
void expectTableNames() {
    // Names the interface in a failure message, since all six calls fail on the same lines.
    SCOPED_TRACE(I::interfaceName);
    // The inner parentheses keep the comma of the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((namesOnTheWire<I, Stub>(kPath)), tableNames<I>());
    EXPECT_EQ((namesServed<I, Stub, ServiceBaseOfI>(kPath)), tableNames<I>());
}

// Both sides derive from the table, so a name changed there still passes here; the next test pins
// the spellings themselves.
TEST(BtInterfaceNames, StubsSendAndServiceBasesServeTheTableNames) {
    expectTableNames<HfAudioGatewayInterface, HfAudioGatewayProxy, HfAudioGatewayServiceBase>();
    expectTableNames<PhoneAdapterInterface, PhoneAdapterProxy, PhoneAdapterServiceBase>();
    expectTableNames<PhoneAudioInterface, PhoneAudioProxy, PhoneAudioServiceBase>();
    expectTableNames<SapServerInterface, SapServerProxy, SapServerServiceBase>();
    expectTableNames<PbapServerInterface, PbapServerProxy, PbapServerServiceBase>();
    expectTableNames<MapServerInterface, MapServerProxy, MapServerServiceBase>();
}

// Checks the tables against literals, so that a renamed, added or dropped method shows up. Short
// tables are compared whole, long ones by size and a few entries.
TEST(BtInterfaceNames, TablesKeepTheirSizesAndSpellings) {
    Names hf = tableNames<HfAudioGatewayInterface>();
    // ASSERT stops the test before hf[29] could read past the end of a shorter table.
    ASSERT_EQ(hf.size(), 32u);
    EXPECT_EQ(hf.front(), "createServiceLink");
    EXPECT_EQ(hf[29], "CSCSTest");
    EXPECT_EQ(hf.back(), "CSCSSet");
    Names adapter = tableNames<PhoneAdapterInterface>();
    ASSERT_EQ(adapter.size(), 28u);
    // Index 11 is the twelfth entry. Peers find the method by exactly this spelling.
    EXPECT_EQ(adapter[11], "forceDeviceDisconnecton");
    EXPECT_EQ(adapter.back(), "disableSniff");
    EXPECT_EQ(tableNames<PhoneAudioInterface>(), (Names{"connectAudio", "disconnectAudio", "acceptAudio",
                                                        "rejectAudio", "confirmCodec", "fadeOut"}));
    EXPECT_EQ(tableNames<SapServerInterface>(),
              (Names{"createServiceLink", "disconnectServiceLink", "disableSniffMode"}));
    Names pbap = tableNames<PbapServerInterface>();
    ASSERT_EQ(pbap.size(), 11u);
    EXPECT_EQ(pbap[9], "areCalllistsReady");
    Names map = tableNames<MapServerInterface>();
    ASSERT_EQ(map.size(), 15u);
    EXPECT_EQ(map[11], "getMasInstanceInfo");
    EXPECT_EQ(map.back(), "isReady");
}

}  // namespace
