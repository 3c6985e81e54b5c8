// brisklet's telephone service on a broker of its own, its proxies on the broker's loop and
// scripted modem, head-unit, diagnostic and WLAN services on their sockets: the set-up of the
// service's request tests and of the fuzz target that feeds it.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "proxies/DiagnosticInterface.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/HuAdapterInterface.h"
#include "proxies/HuAdapterProxy.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/WlanConfInterface.h"
#include "proxies/WlanConfProxy.h"
#include "telsg/src/TelSGServiceImpl.h"
#include "telsg/test/ServiceHarness.h"
#include "testing/FakeService.h"

namespace telsgtest {

class TelephoneRig {
public:
    // The proxies opened on the broker's loop and the service registered on the broker.
    bool start(int32_t serviceId = 0) {
        auto io = server.broker->getDefaultIoService();
        nadProxy = std::make_shared<NadAdapterProxy>(*io, "kelvane");
        huProxy = std::make_shared<HuAdapterProxy>(*io);
        diagProxy = std::make_shared<DiagnosticProxy>(*io, "Diagnostic");
        wlanProxy = std::make_shared<WlanConfProxy>(*io);
        if (!onIoThread([this] {
                return nadProxy->open() && huProxy->open() && diagProxy->open() && wlanProxy->open();
            }) ||
            !nad.waitForClients(1)) {  // else the first events reach nobody
            return false;
        }
        service = std::make_shared<TelSGServiceImpl>(server.broker, nadProxy, huProxy, diagProxy, wlanProxy,
                                                     userRequest);
        service->registerService(serviceId);
        return true;
    }
    void stop() {
        service->unregisterService();
        server.broker->removeAllServers();
        onIoThread([this] {
            service->dropTransactions();
            service.reset();
            nadProxy.reset();
            huProxy.reset();
            diagProxy.reset();
            wlanProxy.reset();
            return true;
        });
    }
    // Runs body on the broker's loop and waits for its result.
    bool onIoThread(const std::function<bool()>& body) {
        std::promise<bool> done;
        server.broker->getDefaultIoService()->post([&] { done.set_value(body()); });
        return done.get_future().get();
    }

    testkit::LoopThread loop;
    testkit::FakeService<NadAdapterInterface> nad{loop};
    testkit::FakeService<HuAdapterInterface> hu{loop};
    testkit::FakeService<DiagnosticInterface> diagnostic{loop};
    testkit::FakeService<WlanConfInterface> wlan{loop};
    telsg::test::BrokerHolder server;
    bool userRequest = true;
    std::shared_ptr<NadAdapterProxy> nadProxy;
    std::shared_ptr<HuAdapterProxy> huProxy;
    std::shared_ptr<DiagnosticProxy> diagProxy;
    std::shared_ptr<WlanConfProxy> wlanProxy;
    std::shared_ptr<TelSGServiceImpl> service;
};

}  // namespace telsgtest
