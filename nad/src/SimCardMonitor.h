// Watches the modem's SIM-detect line on a thread of its own and reports debounced presence
// changes on the event loop; also reads the line once on request.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "tarn/armi/Flavour.h"

class SimCardMonitor {
public:
    using Notification = std::function<void(bool present)>;

    explicit SimCardMonitor(tarn::armi::IoService& io);
    ~SimCardMonitor();
    SimCardMonitor(const SimCardMonitor&) = delete;
    SimCardMonitor& operator=(const SimCardMonitor&) = delete;

    void registerNotification(Notification notification);
    void start();
    void stop();
    // Reads the line once: false when it could not be read (present is then left alone).
    bool isSimPresent(bool& present) const;

private:
    void simMonitoringFunc();
    void onRawState(char state);

    tarn::armi::IoService& m_io;
    std::thread m_worker;
    std::atomic<bool> m_running{false};
    char m_lastState = 'u';
    int m_stopEvent = -1;
    tarn::armi::net::steady_timer m_debounce;
    Notification m_notification;
};
