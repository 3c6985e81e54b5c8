#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "proxies/VigiluxProxy.h"
#include "tarn/armi/AsioLocalSocketClientTransport.h"
#include "tarn/armi/Flavour.h"

// Registers the program with the supervisor, proves every alive interval that it lives,
// runs the activation when every program has registered and closes the link when the
// shutdown approaches. A broken link ends the program (the supervisor then resets).
class VigiluxNotifier : public tarn::vigilux::VigiluxProxy::ConnectionListener,
                        public tarn::vigilux::VigiluxProxy::ServiceListener {
public:
    using Event = tarn::vigilux::VigiluxInterface::Event;

    // Connects nothing yet.
    VigiluxNotifier(tarn::armi::IoService& io, std::string programName, unsigned aliveIntervalSeconds,
                    std::function<void()> activation);
    ~VigiluxNotifier() override;
    VigiluxNotifier(const VigiluxNotifier&) = delete;
    VigiluxNotifier& operator=(const VigiluxNotifier&) = delete;

    // On the loop's thread: connects, registers with the time-out (sent in milliseconds; also
    // the longest wait for the answer) and starts the alive notifications; false when registering
    // failed.
    bool startNotifications(tarn::armi::IoService& io, unsigned timeoutSeconds);
    // startNotifications, where an exception out of it (the supervisor cannot be reached, already
    // logged) also gives false.
    bool tryStartNotifications(tarn::armi::IoService& io, unsigned timeoutSeconds);
    // After a false start: the event loop was stopped (the program's stop signal) before the
    // supervisor answered the registration. Nothing failed; the loop stays stopped, so that the
    // program's run of it returns at once and the program stops as it does on that signal.
    bool stopped() const { return m_stopped; }
    // On the loop's thread: the program's stop signal where the loop serves more than the program's
    // main and runs on. A registration wait under way, or one still to come, ends at once as a
    // stopped loop ends it (startNotifications gives false, stopped() true).
    void stop() { m_stopRequested = true; }

    void onServiceEvent(const Event& event) override;
    // Both throw std::runtime_error: the program cannot live without its supervisor.
    void onConnectionError(const tarn::armi::ErrorCode& ec) override;
    void onDisconnected() override;

protected:
    // Set by the supervisor's event 2 (shutdown approaching).
    bool shutdownInProgress() const { return m_closing; }

private:
    void aliveTimerFunc(const tarn::armi::ErrorCode& ec);
    void activate();

    bool m_closing = false;
    bool m_stopped = false;
    bool m_stopRequested = false;
    // Event 3 can arrive before the registration reply; its activation then waits for the loop.
    bool m_registering = false;
    int m_deferredActivations = 0;
    tarn::armi::IoService& m_io;
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
    std::string m_programName;
    std::chrono::nanoseconds m_aliveInterval;
    tarn::armi::AsioLocalSocketClientTransport m_transport;
    tarn::vigilux::VigiluxProxy m_proxy;
    tarn::armi::net::steady_timer m_aliveTimer;
    std::function<void()> m_activation;
};
