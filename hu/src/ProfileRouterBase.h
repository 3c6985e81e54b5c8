// What the profile routers toward the head unit share: the event loop and system-event bus, the
// address of the gateway-side device they are linked for, the privacy mode, and one client
// proxy per gateway side (phone, modem) whose events reach the router.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bt/BtAddress.h"
#include "debug/OSW_debug.h"
#include "hu/src/LinkCall.h"
#include "hu/src/SetPath.h"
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
        using Done = LinkCall::Done;

        ProfileProxyInstance(ProfileProxyService service, const char* socketPath, const char* interfaceName,
                             Router* router)
            : m_service(service),
              m_socketPath(socketPath),
              m_interfaceName(interfaceName),
              m_router(router),
              m_setUp(static_cast<ProfileRouterBase*>(router)->m_ioService,
                      label(interfaceName, service, "createServiceLink")),
              m_release(static_cast<ProfileRouterBase*>(router)->m_ioService,
                        label(interfaceName, service, "disconnectServiceLink")),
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
        // Asks the side's service to set the link up to the router's address: done takes the
        // answer. A set-up still on the wire answers it (within the bound).
        void linkUp(Done done) {
            const std::string address = router().linkAddress(m_service);
            if (m_setUp.await(std::move(done), address)) {
                m_proxy->createServiceLink(address, m_setUp.answer(serviceGone()));
            }
        }
        // Asks the side's service to release its link: done takes the answer. A release still on
        // the wire answers it (within the bound). A restart of the link ends.
        void release(Done done) {
            endRestart();
            if (m_release.await(std::move(done), std::string())) {
                m_proxy->disconnectServiceLink(m_release.answer(serviceGone()));
            }
        }
        // The side's link session ends where a cut operation's end has not come within the bound:
        // the link is released and set up again, and what the router set at the side comes back,
        // without a word to the router's listener; the next session begins then. Meanwhile the
        // side keeps its state and nothing it sends applies. Each step of it is held to the bound:
        // a link not released, set up or restored again by the next one is lost. Its answers and
        // events apply only while it lasts.
        // The router's linkDown() takes the side's link down (relinkAfterRelease() first), gone()
        // takes a call's transport error, linkAddress() gives the address to link, and
        // restoreLink() restores what it set at the side and ends with restored().
        void restartWhenGivenUp() {
            m_requests.setGiveUp([this] { restart(); });
        }
        void restart() {
            if (m_state != util::ConnectionState::connected) {
                return;  // the link changes already: its end ends the session
            }
            if (m_restart != Restart::none || !usable()) {
                OSW_debugOut(1, "%s [%s] link not %s again - lost", m_interfaceName,
                             ProfileRouterBase::toString(m_service),
                             m_restart == Restart::linking     ? "set up"
                             : m_restart == Restart::restoring ? "restored"
                                                               : "released");
                endRestart();
                router().linkDown(m_service);
                return;
            }
            OSW_debugOut(1, "%s [%s] link released to be set up again", m_interfaceName,
                         ProfileRouterBase::toString(m_service));
            m_restart = Restart::releasing;
            const auto released = [this](const util::Status& status, const tarn::armi::ErrorCode& ec) {
                // Pending: the link's end follows.
                if (!router().gone(m_service, "restart", ec) && status != util::Status::pending) {
                    router().linkDown(m_service);
                }
            };
            if (m_release.await(released, std::string())) {
                m_proxy->disconnectServiceLink(m_release.answer(serviceGone()));
            }
        }
        // The side's link is down: true when a restart released it and sets it up again (one that
        // was setting it up or restoring has failed). Otherwise a set-up still unanswered belongs
        // to an attempt that has ended.
        bool relinkAfterRelease() {
            const bool released = m_restart == Restart::releasing;
            endRestart();
            if (!released || !usable()) {
                m_setUp.forget();
                return false;
            }
            m_restart = Restart::linking;
            linkUp([this](const util::Status& status, const tarn::armi::ErrorCode& ec) {
                // Pending: the link's event follows.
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
            if (!ok) {
                endRestart();
                router().linkDown(m_service);
                return true;
            }
            m_restart = Restart::restoring;
            router().restoreLink(m_service);
            return true;
        }
        // Whether a restart restores what the router set at the side.
        bool restoring() const { return m_restart == Restart::restoring; }
        // What the router set at the side is back (ok), or cannot come back: the restart ends.
        void restored(bool ok) {
            if (m_restart != Restart::restoring) {
                return;
            }
            endRestart();
            if (!ok) {
                OSW_debugOut(1, "%s [%s] link not restored - lost", m_interfaceName,
                             ProfileRouterBase::toString(m_service));
                router().linkDown(m_service);
                return;
            }
            OSW_debugOut(1, "%s [%s] link set up again", m_interfaceName,
                         ProfileRouterBase::toString(m_service));
            m_requests.newSession();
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

    private:
        enum class Restart : uint8_t { none, releasing, linking, restoring };
        static std::string label(const char* interfaceName, ProfileProxyService service, const char* call) {
            return std::string(interfaceName) + "[" + ProfileRouterBase::toString(service) + "] " + call;
        }
        Router& router() { return *m_router; }
        // For a link call's transport error that nobody waits for.
        LinkCall::Unclaimed serviceGone() {
            return [this](const tarn::armi::ErrorCode& ec) { router().gone(m_service, "link", ec); };
        }
        // The release a restart waits for finds nobody any more (the answer of its set-up finds
        // no restart setting the link up).
        void endRestart() {
            if (m_restart == Restart::releasing) {
                m_release.forget();
            }
            m_restart = Restart::none;
        }
        // Before the proxy: they outlive the answers it still completes.
        LinkCall m_setUp;
        LinkCall m_release;

    public:
        std::shared_ptr<Proxy> m_proxy;
        bool m_ready = false;
        // The side's link sessions and the operations the router runs on it.
        util::RequestScope m_requests;
        // The side's folder as the head unit's set-path steps left it, during the side's link and
        // the head unit's session.
        setpath::Path m_folder = setpath::root();

    private:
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
