#include "util/VigiluxNotifier.h"

#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "debug/OSW_debug.h"
#include "util/TimeScale.h"

using tarn::armi::ErrorCode;

VigiluxNotifier::VigiluxNotifier(tarn::armi::IoService& io, std::string programName,
                                 unsigned aliveIntervalSeconds, std::function<void()> activation)
    : ConnectionListener("Vigilux"),
      m_io(io),
      m_programName(std::move(programName)),
      m_aliveInterval(std::chrono::seconds(aliveIntervalSeconds)),
      m_transport(io, proxies::kVigiluxSocketPath),
      m_proxy(m_transport, *this),
      m_aliveTimer(io),
      m_activation(std::move(activation)) {
    m_proxy.addServiceListener(this);
}

VigiluxNotifier::~VigiluxNotifier() {
    m_proxy.removeServiceListener(this);
    m_activation = nullptr;
    m_closing = true;
    m_aliveTimer.cancel();
}

bool VigiluxNotifier::tryStartNotifications(tarn::armi::IoService& io, unsigned timeoutSeconds) {
    try {
        return startNotifications(io, timeoutSeconds);
    } catch (const std::exception&) {
        return false;
    }
}

bool VigiluxNotifier::startNotifications(tarn::armi::IoService& io, unsigned timeoutSeconds) {
    if (!m_proxy.open()) {
        OSW_ERROR("could not connect to vigilux service");
        return false;
    }
    // Shared with the closure: a reply after the wait below must find it alive.
    struct Registration {
        bool recorded = false;
        int32_t result = -1;
    };
    auto registration = std::make_shared<Registration>();
    m_registering = true;
    m_proxy.registerProgram(m_programName, static_cast<int32_t>(getpid()), timeoutSeconds * 1000u,
                            [registration](int32_t value, const ErrorCode& ec) {
                                if (ec) {
                                    OSW_ERROR("registerProgram method call error: %s", ec.message().c_str());
                                    registration->result = -1;
                                } else {
                                    OSW_debugOut(0, "%s() registerProgram result= %d", "operator()", value);
                                    registration->result = value;
                                }
                                registration->recorded = true;
                            });
    // The loop may have other work (clients of the program's own services): wait for the reply,
    // not for a number of handlers, but no longer than the registration time-out.
    auto expired = std::make_shared<bool>(false);
    tarn::armi::net::steady_timer deadline(io, util::scaled(std::chrono::seconds(timeoutSeconds)));
    deadline.async_wait([expired](const ErrorCode& ec) {
        if (!ec) {
            *expired = true;
        }
    });
    while (!registration->recorded && !*expired && !m_stopRequested) {
        if (io.run_one() == 0) {
            break;
        }
    }
    deadline.cancel();
    m_registering = false;
    if (!registration->recorded && !*expired && (io.stopped() || m_stopRequested)) {
        // The deadline's timer still counted: the program was stopped (its loop, or through stop()),
        // the loop did not run out of work.
        OSW_debugOut(0, "%s() stopped before vigilux answered the registration", "startNotifications");
        m_stopped = true;
        m_deferredActivations = 0;
        return false;
    }
    if (io.stopped()) {
        // Out of work: the loop stopped; leave it ready for the program's run.
        io.restart();
    }
    if (registration->recorded && registration->result >= 0) {
        aliveTimerFunc(ErrorCode());
        // Activations that arrived with the reply run on the program's own loop run.
        for (; m_deferredActivations > 0; --m_deferredActivations) {
            std::weak_ptr<int> alive = m_lifetime;
            tarn::armi::net::post(m_io, [this, alive] {
                if (alive.lock()) {
                    activate();
                }
            });
        }
        return true;
    }
    m_deferredActivations = 0;
    OSW_ERROR("failed to register program in vigilux service");
    return false;
}

void VigiluxNotifier::aliveTimerFunc(const ErrorCode& ec) {
    // An expiry already queued when event 2 closed the connection must not send.
    if (ec == tarn::armi::net::error::operation_aborted || m_closing) {
        return;
    }
    if (ec) {
        OSW_ERROR("asio error for alive notification timer: %s", ec.message().c_str());
        return;
    }
    auto interval = util::scaled(m_aliveInterval);
    auto now = tarn::armi::net::steady_timer::clock_type::now();
    auto latest = tarn::armi::net::steady_timer::clock_type::time_point::max();
    m_aliveTimer.expires_at(latest - now > interval ? now + interval : latest);
    m_aliveTimer.async_wait([this](const ErrorCode& e) { aliveTimerFunc(e); });
    if (m_proxy.isCallClosurePending("notifyProgramAlive")) {
        // The supervisor has not answered the last one yet; it judges by the ones that arrive.
        OSW_debugOut(0, "%s() previous alive notification unanswered, skip this one", "aliveTimerFunc");
        return;
    }
    OSW_debugOut(0, "%s() notify alive", "aliveTimerFunc");
    m_proxy.notifyProgramAlive(
        m_programName, static_cast<int32_t>(getpid()), [](int32_t value, const ErrorCode& e) {
            if (e) {
                OSW_ERROR("notifyProgramAlive method call error: %s", e.message().c_str());
            } else if (value < 0) {
                OSW_ERROR("notifyProgramAlive returned error");
            }
        });
}

void VigiluxNotifier::onServiceEvent(const Event& event) {
    switch (event) {
        case Event::SystemShutdownApproaching:
            OSW_debugOut(0, "%s() shutdown approach, close vigilux connection", "onServiceEvent");
            m_closing = true;
            m_aliveTimer.cancel();
            m_proxy.close();
            break;
        case Event::AllProgramsRegistered:
            if (m_registering) {
                ++m_deferredActivations;
            } else {
                activate();
            }
            break;
        default:
            break;
    }
}

void VigiluxNotifier::activate() {
    if (!m_activation) {
        throw std::bad_function_call();
    }
    m_activation();
}

void VigiluxNotifier::onConnectionError(const ErrorCode& ec) {
    OSW_ERROR("vigilux connection error: %s", ec.message().c_str());
    throw std::runtime_error("Unexpected vigilux connection error: " + ec.message());
}

void VigiluxNotifier::onDisconnected() {
    if (m_closing) {
        return;
    }
    OSW_ERROR("disconnected from vigilux unexpectedly");
    throw std::runtime_error("Unexpected disconnection from vigilux");
}
