// What the profile routers toward the head unit share: the event loop and system-event bus, the
// address of the gateway-side device they are linked for, the privacy mode, and one client
// proxy per gateway side (phone, modem) whose events reach the router.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bt/BtAddress.h"
#include "debug/OSW_debug.h"
#include "tarn/armi/CallQueueFull.h"
#include "tarn/armi/Flavour.h"
#include "util/RequestScope.h"
#include "util/Status.h"
#include "util/event/EventEmitter.h"
#include "util/event/SystemEventNotifier.h"

class ProfileRouterBase : public util::EventEmitter::EventListener {
public:
    enum ProfileProxyService : uint8_t { ph = 0, nad = 1 };

    // "nad" for 1, "ph" for anything else.
    static const char* toString(ProfileProxyService service);

    // One gateway side's client proxy of the router's interface (call-queue limit 1).
    template <class Proxy, class Router>
    class ProfileProxyInstance : public Proxy::ServiceListener {
    public:
        ProfileProxyInstance(ProfileProxyService service, const char* socketPath, const char* interfaceName,
                             Router* router)
            : m_service(service),
              m_socketPath(socketPath),
              m_interfaceName(interfaceName),
              m_router(router),
              m_requests(static_cast<ProfileRouterBase*>(router)->m_ioService,
                         std::string(interfaceName) + "[" + ProfileRouterBase::toString(service) + "]") {}
        ~ProfileProxyInstance() override {
            try {
                close();
            } catch (const std::exception& e) {
                OSW_debugPanic("%s", e.what());
            }
            if (m_proxy) {
                m_proxy->removeServiceListener(this);
            }
        }
        ProfileProxyInstance(const ProfileProxyInstance&) = delete;
        ProfileProxyInstance& operator=(const ProfileProxyInstance&) = delete;

        // A new proxy on the side's socket, owned by the calling thread; true when connected.
        bool open(tarn::armi::IoService& io) {
            if (m_proxy) {
                m_proxy->removeServiceListener(this);
            }
            m_proxy = std::make_shared<Proxy>(io, m_interfaceName, m_socketPath);
            m_proxy->addServiceListener(this);
            return m_proxy->open();
        }
        void close() {
            if (m_proxy && m_proxy->isOpen()) {
                m_proxy->close();
            }
        }
        // Whether calls can go to the side's service: a proxy whose connection broke takes none.
        bool usable() const { return m_proxy && m_proxy->isOpen(); }
        // A gateway's events come as fast as it sends them: a call one of them leads to that the
        // proxy cannot queue is left out (the call of that method still waiting does its work).
        void onServiceEvent(const util::Event& event) override {
            tarn::armi::refuseWhenBusy([&] { m_router->onServiceEvent(m_service, event); },
                                       [this] {
                                           OSW_debugOut(1, "%s [%s] service busy - event not acted on",
                                                        m_interfaceName,
                                                        ProfileRouterBase::toString(m_service));
                                       });
        }

        ProfileProxyService m_service;
        const char* m_socketPath;
        const char* m_interfaceName;
        Router* m_router;
        util::ConnectionState m_state = util::ConnectionState::disconnected;
        std::shared_ptr<Proxy> m_proxy;
        bool m_ready = false;
        // The side's link sessions and the operations the router runs on it.
        util::RequestScope m_requests;
    };

    ProfileRouterBase(tarn::armi::IoService& io, SystemEventNotifier& notifier);

    // Privacy mode announcements on the bus.
    void onEvent(const util::Event& event) override;

protected:
    // A call's transport error, logged as "<router>::<function>() <what>: <error>": the side's
    // service is gone. True when there was an error.
    static bool ioError(const char* router, const char* function, const tarn::armi::ErrorCode& ec,
                        const char* what = "i/o error");

    tarn::armi::IoService& m_ioService;
    SystemEventNotifier& m_notifier;
    bt::BtAddress m_address;
    bool m_privacyMode = false;
    // Set while the router closes its proxies: the calls they complete end quietly.
    bool m_closing = false;
};
