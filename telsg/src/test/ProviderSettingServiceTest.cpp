// The provider-connection-setting service against a real optivault fed by provforge's output,
// called by the generated TelSG client over TCP.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "proxies/ConfigurationProxy.h"
#include "proxies/NadAdapterProxy.h"
#include "quorlane/RpcServiceBroker.h"
#include "telsg/gen/TelSGProviderConnectionSettingServiceClient.h"
#include "telsg/src/TelSGProviderConnectionSettingServiceImpl.h"
#include "telsg/test/ServiceHarness.h"
#include "testing/DaemonProcess.h"
#include "testing/RunProgram.h"
#include "testing/TestRoot.h"

namespace {

namespace tsg = communication::telephoneSG;
using Client = tsg::TelSGProviderConnectionSettingServiceClient;
using Setting = tsg::TelSGProviderConnectionSetting;

// A head-unit client that keeps the events it receives.
class EventClient : public Client {
public:
    using Client::Client;
    // Events are stored under the mutex because they do not arrive on the test's thread;
    // received() hands out a copy for the same reason.
    void providerConnectionSettingChanged(const Setting& connection, int16_t clientID) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(connection, clientID);
    }
    std::vector<std::pair<Setting, int16_t>> received() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Lets createClient() build this class, which is what makes the static_pointer_cast in SetUp()
    // valid.
    class Factory : public Client::Factory {
    public:
        std::shared_ptr<quorlane::RpcClient> create(
            const std::shared_ptr<quorlane::RpcServiceBroker>& broker, const std::string& uri,
            const std::shared_ptr<quorlane::locks::ILockable>& lock) const override {
            return std::make_shared<EventClient>(broker, uri, lock);
        }
    };

private:
    std::mutex mutex;
    std::vector<std::pair<Setting, int16_t>> events;
};

// Returns the caught exception so that the test can look at its fields. An exception of another
// type passes through and fails the test; if nothing is thrown, the failure is recorded and a
// default E lets the test go on.
template <class E, class F>
E expectThrows(F call) {
    try {
        call();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "no declared exception";
    return E();
}

// The settings' ids in the order in which the service handed them over.
struct NetworkLookup {
    std::vector<int32_t> ids;
};

// Runs the service in the test process between a real optivault, reached through the configuration
// proxy, and two TCP clients on a broker of their own. The peers process plays the supervisor.
class ProviderSettingServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unlink(testkit::prepare(ConfigurationInterface::socketPath).c_str());
        dir = testkit::root() + "/unit";
        std::filesystem::create_directories(dir + "/data");
        std::filesystem::create_directories(dir + "/gpcs-db");
        // The converter runs before optivault is started, so that its output is already in the
        // data path when optivault comes up.
        auto converted = testkit::runProgram(
            "tools/provforge/provforge",
            {"--output=" + dir + "/gpcs-db/telsg_internet_provider_connection_settings_fw.xml",
             std::string("--input=") + PROVIDER_SAMPLE});
        ASSERT_EQ(converted.status, 0) << converted.err;
        ASSERT_TRUE(peers.start(testkit::binary("telsg/src/brisklet_fake_peers")));
        // The peers print this line once their answers are set up; optivault is started only after
        // it.
        ASSERT_TRUE(peers.waitForOutput("fake peers ready")) << peers.output();
        ASSERT_NO_FATAL_FAILURE(startOptivault());

        auto io = server.broker->getDefaultIoService();
        configuration = std::make_shared<ConfigurationProxy>(*io, "optivault");
        nadAdapter = std::make_shared<NadAdapterProxy>(*io, "kelvane");
        // The proxy is opened on the io service it was made with, and a failed open ends the
        // set-up here.
        ASSERT_TRUE(onIoThread([this] { return configuration->open(); }));
        service = std::make_shared<TelSGProviderConnectionSettingServiceImpl>(server.broker, configuration,
                                                                              nadAdapter);
        service->registerService(1);
        uint16_t port = telsg::test::addLoopbackServer(*server.broker, 6);
        // Two clients: the tests make their calls through client and look for events at other,
        // which shows that a change also reaches a head unit that did not ask for it.
        for (auto* slot : {&client, &other}) {
            *slot = std::static_pointer_cast<EventClient>(Client::createClient(
                clientBroker.broker, telsg::test::loopbackUri(port, 1), EventClient::Factory()));
            (*slot)->getTransport()->waitForConnection();
        }
    }
    // Also runs when SetUp() stopped at a failed assertion, so the service may not exist yet.
    void TearDown() override {
        if (service)
            service->unregisterService();
        // The servers go first, so that no client's request arrives while the service is being
        // released.
        server.broker->removeAllServers();
        // The last references held here are dropped on the io service, where the posted work that
        // uses these objects runs, and the wait makes sure that this is done before the fixture's
        // members go.
        onIoThread([this] {
            service.reset();
            configuration.reset();
            nadAdapter.reset();
            return true;
        });
    }

    // Also called by the test that restarts optivault. In the own-mount case the folder is bound
    // onto itself, because only a mount point can be remounted read-only. The exec matters too:
    // optivault takes the shell's place and keeps its process id, by which readOnly() finds the
    // namespace. The shell gets the data folder as $0, the program as $1 and the data path as $2.
    void startOptivault() {
        if (m_ownMount) {
            // A mount namespace of its own, where the data folder is a mount point that can turn
            // read-only.
            ASSERT_TRUE(
                optivault.start("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                                            "mount --bind \"$0\" \"$0\" && exec \"$1\" --datapath=\"$2\"",
                                            dir + "/data", testkit::binary("config/src/optivault"), dir}));
        } else {
            ASSERT_TRUE(optivault.start(testkit::binary("config/src/optivault"), {"--datapath=" + dir}));
        }
        ASSERT_TRUE(optivault.waitForSocket(ConfigurationInterface::socketPath)) << optivault.output();
    }
    // Makes optivault's data folder read-only (true) or writable again (false).
    void readOnly(bool on) {
        // Enters optivault's mount namespace by its process id and changes the bind mount there;
        // the test process goes on seeing its own mounts unchanged. This works only when optivault
        // was started with m_ownMount.
        const auto remount = testkit::runCommand(
            "nsenter", {"-t", std::to_string(optivault.pid()), "-m", "mount", "-o",
                        std::string("remount,bind,") + (on ? "ro" : "rw"), dir + "/data"});
        ASSERT_EQ(remount.status, 0) << remount.out << remount.err;
    }

    // Posts body to the server's io service and blocks until it has returned, then passes its
    // result on. The references captured by the posted call stay valid because this frame waits
    // for it.
    template <class F>
    bool onIoThread(F body) {
        std::promise<bool> done;
        server.broker->getDefaultIoService()->post([&] { done.set_value(body()); });
        return done.get_future().get();
    }

    NetworkLookup find(uint16_t mcc, uint16_t mnc);

    // Members are destroyed from the last to the first: the clients before clientBroker, the
    // service and the proxies before server, and the two daemons after all of them.
    std::string dir;
    testkit::DaemonProcess peers;
    testkit::DaemonProcess optivault;
    telsg::test::BrokerHolder server;
    telsg::test::BrokerHolder clientBroker;
    std::shared_ptr<ConfigurationProxy> configuration;
    std::shared_ptr<NadAdapterProxy> nadAdapter;
    std::shared_ptr<TelSGProviderConnectionSettingServiceImpl> service;
    std::shared_ptr<EventClient> client;
    std::shared_ptr<EventClient> other;
    bool m_ownMount = false;
};

// optivault in a mount namespace of its own, so that its writes can fail.
class ProviderSettingWriteErrorTest : public ProviderSettingServiceTest {
protected:
    // The flag has to be set before the base set-up, which starts optivault and reads it there.
    // Making mounts needs the system's administration right.
    void SetUp() override {
        m_ownMount = true;
        ProviderSettingServiceTest::SetUp();
    }
};

TEST_F(ProviderSettingServiceTest, ReadsThePredefinedProviderData) {
    auto countries = client->getProviderCountryList(1);
    ASSERT_EQ(countries.size(), 3u);
    EXPECT_EQ(countries[0].countryID, "DEU");
    EXPECT_EQ(countries[0].countryName, "Germany");
    EXPECT_EQ(countries[2].countryID, "IND");

    // The country is found whatever the case of its letters: "deu" finds DEU.
    auto providers = client->getProviderList("deu", 1);
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0].providerID, 1);
    EXPECT_EQ(providers[0].providerName, "b");
    // One letter too few and one too many: both are refused with an exception, not answered with
    // an empty list.
    for (const char* bad : {"DE", "DEUT"}) {
        auto e = expectThrows<exceptions::InvalidValueException>([&] { client->getProviderList(bad, 1); });
        EXPECT_EQ(e.message, "INVALID countryID");
        EXPECT_FALSE(e.isset.value);
    }

    auto sets = client->getProviderConnectionSettingsList(1, 1);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].settingsID, 1001);
    EXPECT_EQ(sets[0].pdpType, tsg::TelSGPDPType::IP_V6);
    EXPECT_FALSE(sets[0].autoDNS);
    EXPECT_EQ(sets[0].password, "secret");
    EXPECT_EQ(sets[1].settingsID, 1002);
    EXPECT_FALSE(sets[1].isset.dialString);

    auto uk = client->getProviderConnectionSetting(1005, 1);
    EXPECT_EQ(uk.userID, "web");
    EXPECT_EQ(uk.connectionSetName, "uk");
    // An unknown id is no error when reading: the answer is a setting with its fields unset, so a
    // caller has to look at isset.
    auto unknown = client->getProviderConnectionSetting(77, 1);
    EXPECT_FALSE(unknown.isset.settingsID);
    EXPECT_FALSE(unknown.isset.providerName);
}

TEST_F(ProviderSettingServiceTest, CreatesReadsAndUpdatesManualSettings) {
    // Manual settings are numbered from 1 in the order of their creation, apart from the
    // predefined ids such as 1005.
    Setting empty = client->createEmptyManualProviderConnectionSetting(1);
    EXPECT_EQ(empty.settingsID, 1);
    EXPECT_EQ(empty.providerName, "Default provider name");
    EXPECT_EQ(empty.pdpType, tsg::TelSGPDPType::IP_V4_AND_V6);
    EXPECT_TRUE(empty.autoDNS);
    EXPECT_FALSE(empty.isset.dialString);

    Setting copy = client->createManualProviderConnectionSetting(1005, 1);
    EXPECT_EQ(copy.settingsID, 2);
    EXPECT_EQ(copy.providerName, "a");
    EXPECT_EQ(client->getProviderConnectionSetting(2, 1).accessPointName, "uk.apn");
    EXPECT_EQ(client->getProviderConnectionSettingsList(3, 1).size(), 1u);  // manual copies are not listed
    // A copy of a setting that does not exist is refused and uses up no number; the last line of
    // this test relies on that.
    auto missing = expectThrows<exceptions::InvalidValueException>(
        [&] { client->createManualProviderConnectionSetting(4711, 1); });
    EXPECT_EQ(missing.message, "COULD NOT CREATE ITEM");

    client->setDialString(1, "*99***1#", 7);
    client->setPassword(1, "hidden", 7);
    // The events travel on their own and may arrive after the calls have returned, hence the wait.
    // Each carries the whole setting and the client id given with the change, here 7.
    ASSERT_TRUE(telsg::test::eventually([&] { return other->received().size() == 2; }));
    auto events = other->received();
    EXPECT_EQ(events[0].second, 7);
    EXPECT_EQ(events[0].first.dialString, "*99***1#");
    EXPECT_EQ(events[1].first.password, "hidden");
    Setting stored = client->getProviderConnectionSetting(1, 1);
    EXPECT_EQ(stored.dialString, "*99***1#");
    EXPECT_EQ(stored.password, "hidden");

    // 1005 can be read and copied but not changed; the exception carries the id that was refused.
    auto predefined =
        expectThrows<exceptions::InvalidValueException>([&] { client->setProviderName(1005, "x", 1); });
    EXPECT_EQ(predefined.message, "invalid settingID, not found");
    EXPECT_EQ(predefined.value, 1005);
    // The cast sends a number that is no phone system; the service has to notice it itself, and
    // gives it back in value.
    auto badSystem = expectThrows<exceptions::InvalidValueException>(
        [&] { client->setPhoneSystem(1, static_cast<tsg::TelSGPhoneSystem::type>(7), 1); });
    EXPECT_EQ(badSystem.value, 7);
    auto badPdp = expectThrows<exceptions::InvalidValueException>(
        [&] { client->setPDPType(1, static_cast<tsg::TelSGPDPType::type>(9), 1); });
    EXPECT_EQ(badPdp.value, 9);

    // Replacing a setting as a whole: settingID from the argument, unset optional keys gone.
    Setting whole = stored;
    // A number that differs from the argument, to tell the two apart: the setting is stored as 1,
    // while the event repeats what the client sent, 9.
    whole.settingsID = 9;
    whole.isset.dialString = false;
    whole.providerName = "mine";
    client->setProviderConnectionSetting(1, whole, 3);
    Setting replaced = client->getProviderConnectionSetting(1, 1);
    EXPECT_EQ(replaced.settingsID, 1);
    EXPECT_EQ(replaced.providerName, "mine");
    EXPECT_FALSE(replaced.isset.dialString);
    ASSERT_TRUE(telsg::test::eventually([&] { return other->received().size() == 3; }));
    EXPECT_EQ(other->received()[2].first.settingsID, 9);

    // With only phoneSystem marked as present, the name is the first field found missing. The
    // setting stored before must stay as it was, with the name "mine".
    Setting incomplete;
    incomplete.isset.phoneSystem = true;
    auto e = expectThrows<exceptions::InvalidValueException>(
        [&] { client->setProviderConnectionSetting(1, incomplete, 3); });
    EXPECT_EQ(e.message, "invalid settings - missing providerName");
    EXPECT_EQ(client->getProviderConnectionSetting(1, 1).providerName, "mine");
    // Ids 1 and 2 are taken, and the refused requests in between have used none, so 3 is next.
    EXPECT_EQ(client->createEmptyManualProviderConnectionSetting(1).settingsID, 3);
}

// The user id and the password reach the store and the clients, never the log.
TEST_F(ProviderSettingServiceTest, SecretsAreNotLogged) {
    // Set up before the first call, so that the lines of the creation are searched as well.
    oswtest::LogCapture log;
    const int32_t id = client->createEmptyManualProviderConnectionSetting(1).settingsID;
    client->setUserID(id, "user-never-logged", 7);
    client->setPassword(id, "pw-never-logged", 7);
    ASSERT_TRUE(telsg::test::eventually([&] { return other->received().size() == 2; }));
    Setting stored = client->getProviderConnectionSetting(id, 1);
    EXPECT_EQ(stored.userID, "user-never-logged");
    EXPECT_EQ(stored.password, "pw-never-logged");
    // Shows that the call was logged with its value masked and that the capture works; without it,
    // the searches below would also succeed on an empty log.
    EXPECT_TRUE(log.contains("setUserID() settingsID=" + std::to_string(id) + ", userID=*****"));
    for (const char* secret : {"user-never-logged", "pw-never-logged"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

// Starts the lookup on the io service and waits for its callback, which may come after the posted
// call has returned. The callback writes to result in this frame, so the method may not return
// before it has run. Only the ids are kept from what it is given.
NetworkLookup ProviderSettingServiceTest::find(uint16_t mcc, uint16_t mnc) {
    std::promise<NetworkLookup> result;
    server.broker->getDefaultIoService()->post([&] {
        service->findConnectionSettingsForNetwork(mcc, mnc, [&](const auto& found) {
            NetworkLookup lookup;
            for (const auto& s : found)
                lookup.ids.push_back(s.settingsID);
            result.set_value(lookup);
        });
    });
    auto future = result.get_future();
    if (future.wait_for(testkit::DaemonProcess::kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the lookup never called back";
        std::abort();  // the callback would write to this frame later
    }
    return future.get();
}

TEST_F(ProviderSettingServiceTest, FindsTheSettingsOfAHomeNetwork) {
    EXPECT_EQ(find(262, 1).ids, (std::vector<int32_t>{1001, 1002}));
    EXPECT_EQ(find(404, 45).ids, std::vector<int32_t>{1003});
    // 10 is not 1 with a digit more to ignore: no setting belongs to this network, and the
    // callback still comes, with an empty list.
    EXPECT_EQ(find(262, 10).ids, std::vector<int32_t>{});
}

// The proxies never reconnect: after optivault restarts every start closure throws, and each
// request is still answered and its transaction closed.
TEST_F(ProviderSettingServiceTest, AnswersEveryRequestAfterThePeerRestarted) {
    // A first answer proves that the connection worked, so the errors below come from the restart.
    EXPECT_EQ(client->getProviderCountryList(1).size(), 3u);
    optivault.stop(SIGTERM);  // its exit status is not under test here
    ASSERT_NO_FATAL_FAILURE(startOptivault());
    // The second round shows that a failed request does not block the next one.
    for (int round = 0; round < 2; ++round) {
        auto list =
            expectThrows<exceptions::OperationNotSupported>([&] { client->getProviderCountryList(1); });
        EXPECT_EQ(list.message, "INTERNAL TELSG ERROR");
        auto create = expectThrows<exceptions::OperationNotSupported>(
            [&] { client->createEmptyManualProviderConnectionSetting(1); });
        EXPECT_EQ(create.message, "INTERNAL TELSG ERROR");
        // The message is the same for all three, but a setter reports it as InvalidValueException,
        // the list and the creation as OperationNotSupported.
        auto set = expectThrows<exceptions::InvalidValueException>([&] { client->setUserID(1, "u", 1); });
        EXPECT_EQ(set.message, "INTERNAL TELSG ERROR");
    }
}

// optivault answers a write it could not store with an error: each request that writes is answered
// with an error, no client hears of a change, the service goes on, and stores again once it can.
TEST_F(ProviderSettingWriteErrorTest, AWriteTheConfigurationRefusesIsAnsweredWithAnError) {
    // Created while the folder can still be written, so that the setters below fail at storing and
    // not at finding the setting.
    const int32_t id = client->createEmptyManualProviderConnectionSetting(1).settingsID;
    ASSERT_NO_FATAL_FAILURE(readOnly(true));
    for (int round = 0; round < 2; ++round) {
        auto set =
            expectThrows<exceptions::InvalidValueException>([&] { client->setDialString(id, "*99#", 7); });
        EXPECT_EQ(set.message, "INTERNAL TELSG ERROR");
        auto whole = expectThrows<exceptions::InvalidValueException>([&] {
            // The inner call reads the setting, which works on a read-only folder, and sends it
            // back unchanged; the write alone is refused.
            client->setProviderConnectionSetting(id, client->getProviderConnectionSetting(id, 1), 7);
        });
        EXPECT_EQ(whole.message, "INTERNAL TELSG ERROR");
        auto create = expectThrows<exceptions::OperationNotSupported>(
            [&] { client->createEmptyManualProviderConnectionSetting(1); });
        EXPECT_EQ(create.message, "INTERNAL TELSG ERROR");
        auto copy = expectThrows<exceptions::OperationNotSupported>(
            [&] { client->createManualProviderConnectionSetting(1005, 1); });
        EXPECT_EQ(copy.message, "INTERNAL TELSG ERROR");
    }
    // The refused value must not show up in a later read either: the setting is still the one
    // created at the start.
    EXPECT_FALSE(client->getProviderConnectionSetting(id, 1).isset.dialString);
    EXPECT_TRUE(other->received().empty());
    ASSERT_NO_FATAL_FAILURE(readOnly(false));
    client->setDialString(id, "*99#", 7);
    EXPECT_EQ(client->getProviderConnectionSetting(id, 1).dialString, "*99#");
    // One event for the one write that was stored; the refused ones before it add none.
    ASSERT_TRUE(telsg::test::eventually([&] { return other->received().size() == 1; }));
}

}  // namespace
