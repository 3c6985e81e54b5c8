// A head unit's connection to brisklet through the broker into the real TelSG request handlers of
// the telephone and the provider-setting services, whose proxies reach fake modem, head-unit,
// diagnostic, WLAN and configuration services. The modem's setters answer a little late, every
// other call is held until the input has been handled and then answered with an error, so a
// burst of requests finds the proxies' call queues full. The first byte of an input picks the
// connection's authorisation level; the rest is the stream of frames.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "proxies/ConfigurationInterface.h"
#include "proxies/ConfigurationProxy.h"
#include "rpc/fuzz/StreamFrames.h"
#include "telsg/src/TelSGProviderConnectionSettingServiceImpl.h"
#include "telsg/src/test/TelephoneRig.h"
#include "testing/TestRoot.h"

namespace {

using namespace std::chrono_literals;

struct Rig : telsgtest::TelephoneRig {
    Rig() {
        for (const char* setter :
             {"setCallWaitingTone", "setCallingLineIdentification", "setNetworkOperatingModes",
              "setNetworkRoamingPermission", "setNetworkProvider", "setDataConnectionPermission",
              "setRoamingDataConnectionPermission", "setCallForwarding", "setInternetAccessPoint"}) {
            nad.on(setter).reply(nad::Status::Ok).after(2ms);
        }
        if (!start(1) || !onIoThread([this] { return configurationProxy->open(); })) {
            std::terminate();
        }
        providerSettings = std::make_shared<TelSGProviderConnectionSettingServiceImpl>(
            server.broker, configurationProxy, nadProxy);
        service->setProviderConnectionSettingService(providerSettings);
        providerSettings->registerService(2);
    }
    ~Rig() {
        providerSettings->unregisterService();
        stop();
        onIoThread([this] {
            providerSettings->dropTransactions();
            providerSettings.reset();
            configurationProxy.reset();
            return true;
        });
    }
    // Every call a fake holds is answered with an error, and the loop has run what followed.
    void answerHeldCalls() {
        for (testkit::FakeServiceCore* fake :
             {static_cast<testkit::FakeServiceCore*>(&nad), static_cast<testkit::FakeServiceCore*>(&hu),
              static_cast<testkit::FakeServiceCore*>(&diagnostic),
              static_cast<testkit::FakeServiceCore*>(&wlan),
              static_cast<testkit::FakeServiceCore*>(&configuration)}) {
            const auto names = fake->callNames();
            for (const std::string& name : std::set<std::string>(names.begin(), names.end())) {
                while (fake->release(name, testkit::FakeReply::error(1))) {
                }
            }
            fake->clearCalls();
        }
    }
    // The replies on their way have arrived and been handled (they come on the fakes' thread).
    void settle() {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(1ms);
            onIoThread([] { return true; });
        }
    }

    testkit::FakeService<ConfigurationInterface> configuration{loop};
    std::shared_ptr<ConfigurationProxy> configurationProxy =
        std::make_shared<ConfigurationProxy>(*server.broker->getDefaultIoService(), "Configuration");
    std::shared_ptr<TelSGProviderConnectionSettingServiceImpl> providerSettings;
};

Rig& theRig() {
    testkit::enterFuzzRoot("brisklet_requests_fuzz");
    static Rig rig;
    return rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig& rig = theRig();
    if (size == 0) {
        return 0;
    }
    auto transport =
        std::make_shared<quorlanefuzz::SinkTransport>(rig.server.broker->getDefaultIoService(), data[0] % 8);
    rig.onIoThread([&] {
        quorlanefuzz::feedStreamFrames(*rig.server.broker, transport, data + 1, size - 1);
        return true;
    });
    rig.settle();
    rig.answerHeldCalls();
    rig.settle();
    return 0;
}
