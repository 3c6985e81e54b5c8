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
        // Asks the side's service to release its link, unless it is asked already (then that
        // answer serves); a restart of the link ends.
        template <class Done>
        void release(Done done) {
            m_restart = Restart::none;
            if (!m_proxy->isCallClosurePending("disconnectServiceLink")) {
                m_proxy->disconnectServiceLink(std::move(done));
            }
        }
        // The side's link session ends where a cut operation's end has not come within the bound:
        // the link is released and set up again, without a word to the router's listener, and the
        // next session begins once it is up. Meanwhile the side keeps its state and nothing it
        // sends applies. A link not released within the bound, or not set up again, is lost.
        // The router's linkDown() takes the side's link down (relinkAfterRelease() first), gone()
        // takes a call's transport error, and linkAddress() gives the address to link.
        void restartWhenGivenUp() {
            m_requests.setGiveUp([this] { restart(); });
        }
        void restart() {
            if (m_state != util::ConnectionState::connected) {
                return;  // the link changes already: its end ends the session
            }
            if (m_restart == Restart::linking) {
                return;  // its answer ends the restart
            }
            if (m_restart == Restart::releasing || !usable()) {
                OSW_debugOut(1, "%s [%s] link not released - lost", m_interfaceName,
                             ProfileRouterBase::toString(m_service));
                m_restart = Restart::none;
                router().linkDown(m_service);
                return;
            }
            OSW_debugOut(1, "%s [%s] link released to be set up again", m_interfaceName,
                         ProfileRouterBase::toString(m_service));
            release([this](const util::Status& status, const tarn::armi::ErrorCode& ec) {
                if (!router().gone(m_service, "restart", ec) && status != util::Status::pending) {
                    router().linkDown(m_service);
                }
            });
            m_restart = Restart::releasing;
        }
        // The side's link is down: true when a restart released it and sets it up again (one that
        // was setting it up has failed).
        bool relinkAfterRelease() {
            const bool released = m_restart == Restart::releasing;
            m_restart = Restart::none;
            if (!released || !usable()) {
                return false;
            }
            m_restart = Restart::linking;
            m_proxy->createServiceLink(
                router().linkAddress(m_service),
                [this](const util::Status& status, const tarn::armi::ErrorCode& ec) {
                    if (!router().gone(m_service, "restart", ec) && status != util::Status::pending) {
                        restartLinked(status == util::Status::success);
                    }
                });
            return true;
        }
        // The side's link came up (ok) or failed: true when a restart was setting it up.
        bool restartLinked(bool ok) {
            if (m_restart != Restart::linking) {
                return false;
            }
            m_restart = Restart::none;
            if (!ok) {
                router().linkDown(m_service);
                return true;
            }
            OSW_debugOut(1, "%s [%s] link set up again", m_interfaceName,
                         ProfileRouterBase::toString(m_service));
            m_requests.newSession();
            return true;
        }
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

    private:
        enum class Restart : uint8_t { none, releasing, linking };
        Router& router() { return *m_router; }
        Restart m_restart = Restart::none;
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
