/*
 * Turns the calls of a generated TelSG client into a simple interface for tests. Requests go
 * straight out through the client; events come in on the overridden callbacks of EventClient,
 * which store them in one shared Received. The waiting and reading methods look at that store
 * under its mutex. Nothing is removed from it, so a wait is also met by an event that came before
 * the wait began.
 */
#include "telsg/src/test/HeadUnitClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "quorlane/RpcServiceBroker.h"
#include "telsg/gen/TelSGServiceClient.h"

namespace telsgtest {

namespace {

namespace tsg = communication::telephoneSG;
namespace conn = communication::connectivity;

// The mutex guards the three stores below; whoever adds to events or counters also signals
// changed, or a waiting test would sleep until its time is up.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<Counter> counters;
    std::optional<conn::InternetAccessPoint> accessPoint;

    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
        changed.notify_all();
    }
};

class EventClient : public tsg::TelSGServiceClient {
public:
    EventClient(const std::shared_ptr<quorlane::RpcServiceBroker>& broker, const std::string& uri,
                const std::shared_ptr<quorlane::locks::ILockable>& lock, Received& received)
        : TelSGServiceClient(broker, uri, lock), m_received(received) {}

    // The status is dropped and the bool and the enum become numbers: allowed, result 0 and client
    // 5 give "dataConnectionPermissionChanged 1 0 5".
    void dataConnectionPermissionChanged(bool isAllowed, const tsg::TelSGProcessStatus::type&,
                                         const tsg::TelSGProcessResult::type& result,
                                         int16_t clientID) override {
        m_received.add("dataConnectionPermissionChanged " + std::to_string(isAllowed) + " " +
                       std::to_string(result) + " " + std::to_string(clientID));
    }
    // The access point is stored before its text is added, so a test that has waited for the text
    // can confirm that access point at once. The inner scope lets go of the mutex first, because
    // add() locks it again and a std::mutex cannot be locked twice by one thread.
    void notifyInternetAccessPointChanged(const conn::InternetAccessPoint& iap, bool,
                                          int16_t clientID) override {
        {
            std::lock_guard<std::mutex> lock(m_received.mutex);
            m_received.accessPoint = iap;
        }
        m_received.add("notifyInternetAccessPointChanged " + iap.connectionSettings.accessPointName + " " +
                       std::to_string(iap.mobileNetwork.generation) + " " + std::to_string(clientID));
    }
    // Counters are kept as values and not as texts, so waitFor() and events() do not see them;
    // waitForCounter() does.
    void dataVolumeCounterChanged(const conn::DataVolumeCounter& c, int16_t) override {
        std::lock_guard<std::mutex> lock(m_received.mutex);
        m_received.counters.push_back(
            Counter{c.receivedData, c.receivedDataUnit, c.transmittedData, c.transmittedDataUnit});
        m_received.changed.notify_all();
    }
    void offlineModeChanged(bool isActivated, int16_t clientID) override {
        m_received.add("offlineModeChanged " + std::to_string(isActivated) + " " + std::to_string(clientID));
    }

private:
    Received& m_received;
};

// Makes createClient() build an EventClient that writes into the given store, which has to outlive
// the client.
class Factory : public tsg::TelSGServiceClient::Factory {
public:
    explicit Factory(Received& received) : m_received(received) {}
    std::shared_ptr<quorlane::RpcClient> create(
        const std::shared_ptr<quorlane::RpcServiceBroker>& broker, const std::string& uri,
        const std::shared_ptr<quorlane::locks::ILockable>& lock) const override {
        return std::make_shared<EventClient>(broker, uri, lock, m_received);
    }

private:
    Received& m_received;
};

}  // namespace

// Takes a dotted IPv4 address. The completed connection is the whole answer: nothing is sent
// before the socket is closed.
bool tcpConnects(const char* address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
}

// The order of the members matters: received comes first and so is destroyed last, after the
// broker and the client whose callbacks write into it.
struct HeadUnitClient::Impl {
    Received received;
    std::shared_ptr<quorlane::RpcServiceBroker> broker =
        std::make_shared<quorlane::RpcServiceBroker>(1u, nullptr, 0);
    std::shared_ptr<tsg::TelSGServiceClient> client;
};

HeadUnitClient::HeadUnitClient(const std::string& uri) : m(std::make_unique<Impl>()) {
    m->client = tsg::TelSGServiceClient::createClient(m->broker, uri, Factory(m->received));
    m->client->getTransport()->waitForConnection();
}

// The client goes before its broker is shut down, and the store they use is freed with Impl after
// both.
HeadUnitClient::~HeadUnitClient() {
    m->client.reset();
    m->broker->shutdown();
}

void HeadUnitClient::subscribe(int16_t clientID) {
    m->client->subscribe(clientID);
}

void HeadUnitClient::setOfflineMode(bool active, int16_t clientID) {
    m->client->setOfflineMode(active, clientID);
}

// Works on a copy and sends it with the mutex free, so that an event arriving during the call can
// still be stored. The isset flags go with the two values, since they mark a field as present.
bool HeadUnitClient::confirmAccessPoint(int16_t clientID) {
    std::optional<conn::InternetAccessPoint> iap;
    {
        std::lock_guard<std::mutex> lock(m->received.mutex);
        iap = m->received.accessPoint;
    }
    if (!iap) {
        return false;
    }
    iap->isConfigured = true;
    iap->isset.isConfigured = true;
    iap->isUserConfirmed = true;
    iap->isset.isUserConfirmed = true;
    m->client->setInternetAccessPoint(*iap, clientID);
    return true;
}

// Compares whole texts against all events so far, for at most ten seconds. A second wait for the
// same text therefore returns at once and does not show that the event came twice.
bool HeadUnitClient::waitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(m->received.mutex);
    return m->received.changed.wait_for(lock, std::chrono::seconds(10), [&] {
        for (const auto& e : m->received.events) {
            if (e == text) {
                return true;
            }
        }
        return false;
    });
}

// The test runs with the mutex held, so it must not call this client's waiting or reading methods.
bool HeadUnitClient::waitForCounter(const std::function<bool(const Counter&)>& test) {
    std::unique_lock<std::mutex> lock(m->received.mutex);
    return m->received.changed.wait_for(lock, std::chrono::seconds(10), [&] {
        for (const auto& c : m->received.counters) {
            if (test(c)) {
                return true;
            }
        }
        return false;
    });
}

std::vector<Counter> HeadUnitClient::counters() const {
    std::lock_guard<std::mutex> lock(m->received.mutex);
    return m->received.counters;
}

std::string HeadUnitClient::events() const {
    std::lock_guard<std::mutex> lock(m->received.mutex);
    std::string all;
    for (const auto& e : m->received.events) {
        all += e + "\n";
    }
    return all;
}

}  // namespace telsgtest
