// Shared by the end-to-end test and the benchmark: settings of two fixture programs, starting vigilux
// with them, and a client that records vigilux's events.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proxies/VigiluxProxy.h"
#include "testing/DaemonProcess.h"
#include "testing/LoopThread.h"

namespace vigiluxtest {

using Event = tarn::vigilux::VigiluxInterface::Event;

// Settings of two fixture programs (with their options, pre-execute commands and the second's
// post-execute command), both required, killed in that order.
std::string settings(const std::string& first, const std::string& second, const std::string& firstOption,
                     const std::string& secondOption, const char* monitoring = "true",
                     const std::string& extraRequired = "", const std::string& firstPreExecute = "",
                     const std::string& secondPreExecute = "", const std::string& secondPostExecute = "");

// Writes the settings to /etc/vigilux/all.xml, links the fixture under both names into
// <TARN_ROOT>/bin and starts vigilux with that PATH and time scale (and the entries of env, and the
// further options); through the launcher when one is given (a command line that runs the program and
// arguments after it). False when it cannot start.
bool startVigilux(testkit::DaemonProcess& vigilux, const std::string& xml, const std::string& first,
                  const std::string& second, const char* timeScale, const testkit::Env& env = {},
                  const std::vector<std::string>& launcher = {},
                  const std::vector<std::string>& options = {});

// Records the supervisor's events, with their arrival times, as a daemon sees them.
class Observer : public tarn::vigilux::VigiluxProxy::ServiceListener {
public:
    using Clock = std::chrono::steady_clock;

    Observer();
    ~Observer() override;

    bool connect();
    void onServiceEvent(const Event& event) override;
    std::vector<int> events();
    bool waitFor(int event, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Arrival of the first such event, or nothing (time_point{}) when it did not come in time.
    Clock::time_point arrival(int event, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    testkit::LoopThread m_loop;
    tarn::vigilux::VigiluxProxy m_proxy;
    std::mutex m_mutex;
    std::vector<std::pair<int, Clock::time_point>> m_events;
};

}  // namespace vigiluxtest
