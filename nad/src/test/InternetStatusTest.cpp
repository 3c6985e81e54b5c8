// kelvane's data-link status in process: the modem library's events arrive on the calling thread as
// they do on the library's own, the service runs on a loop of its own, and a client stub on the
// test's loop asks for the status as the telephone service does.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/src/NadAdapterService.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/NetConfProxy.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/LoopThread.h"

namespace {

using namespace std::chrono_literals;
using Status = nad::InternetConnectionStatus;

class StatusClient : public NadAdapterProxy::ServiceListener {
public:
    void onServiceEvent(const util::Event& event) override {
        const auto* ev = dynamic_cast<const nad::ConnectionEvent*>(&event);
        if (ev != nullptr && ev->getEventId() == nad::ConnectionEvents::EventIdInternetConnectionStatus) {
            last = ev->getParcels().get<Status>("status");
            ++count;
        }
    }
    Status last = Status::disconnected;
    int count = 0;
};

class InternetStatus : public ::testing::Test {
protected:
    void SetUp() override {
        m_loop = std::thread([this] { m_io.run(); });
        // On its own (no diagnostic reports): the loop's work at a registration report is the rule.
        std::promise<bool> started;
        m_io.post([&] {
            m_service.start();
            started.set_value(m_service.initialize(true));
        });
        ASSERT_TRUE(started.get_future().get());
        m_client.addServiceListener(&m_events);
        ASSERT_TRUE(m_client.open());
    }
    void TearDown() override {
        m_client.removeServiceListener(&m_events);
        m_io.stop();
        m_loop.join();
    }

    // What the library thread does at a data-state event and at a registration report.
    void dataState(int32_t state) { m_service.onGsmEvent(26, &state); }
    void registration(int state) {
        gsm_provider_t provider{};
        provider.regState = state;
        m_service.onGsmEvent(CB_PROVIDER, &provider);
    }
    // Everything posted to the service's loop before now has run.
    void settle() {
        std::promise<void> done;
        m_io.post([&done] { done.set_value(); });
        done.get_future().wait();
    }
    // The client asks for the status: the broadcast after the answer tells it (those before it
    // were sent earlier).
    Status status() {
        int answered = -1;
        m_client.getInternetConnectionStatus(
            [&](const tarn::armi::ErrorCode&) { answered = m_events.count; });
        EXPECT_TRUE(testkit::runUntil(
            m_clientIo, [&] { return answered >= 0 && m_events.count > answered; }, 10s));
        return m_events.last;
    }

    tarn::armi::IoService m_io;
    tarn::armi::IoService::work m_work{m_io};
    std::thread m_loop;
    DiagnosticProxy m_diagnostic{m_io, "Diagnostic"};
    NetConfProxy m_netConf{m_io, "NetConf"};
    tarn::armi::AsioLocalSocketAcceptor m_acceptor{m_io, NadAdapterInterface::socketPath};
    NadAdapterService m_service{m_acceptor, m_diagnostic, m_netConf, m_io};
    tarn::armi::IoService m_clientIo;
    NadAdapterProxy m_client{m_clientIo, "test"};
    StatusClient m_events;
};

// The data link goes up and down while the loop works through registration reports of the home
// network, which change nothing: every status told is one the library reported, each once, the last
// one last. The loop used to read the status, the library thread to store a new one, and the loop
// to store the one it had read over it ("connected, roaming" after "disconnected"). The library's
// thread shares the loop's processor and wakes often, so that its data-state events come wherever
// the loop is.
TEST_F(InternetStatus, TheLoopNeverStoresOverTheLibrarysLastStatus) {
    ASSERT_EQ(status(), Status::disconnected);
    const int before = m_events.count;
    cpu_set_t all;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(all), &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(pthread_setaffinity_np(m_loop.native_handle(), sizeof(one), &one), 0);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
    // Short sleeps end when asked.
    const auto slack = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL), 0);
    struct Restore {
        cpu_set_t& all;
        unsigned long slack;
        ~Restore() {
            pthread_setaffinity_np(pthread_self(), sizeof(all), &all);
            prctl(PR_SET_TIMERSLACK, slack, 0UL, 0UL, 0UL);
        }
    } restore{all, slack};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    m_io.post([released] { released.wait(); });
    for (int i = 0; i < 12000; ++i) {
        registration(1);
    }
    release.set_value();
    constexpr int kChanges = 4000;
    for (int change = 1; change <= kChanges; ++change) {
        std::this_thread::sleep_for(std::chrono::microseconds(10 + change % 7 * 3));
        dataState(change % 2);
    }
    settle();
    EXPECT_EQ(status(), Status::disconnected);
    EXPECT_EQ(m_events.count - before, kChanges + 1) << "statuses told";
}

}  // namespace
