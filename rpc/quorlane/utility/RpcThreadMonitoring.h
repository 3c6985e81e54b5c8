#pragma once

#include <pthread.h>

#include <boost/thread/thread.hpp>
#include <functional>

namespace quorlane {
namespace utility {

// One process-wide callback told when library threads start and end.
class RpcThreadMonitoring {
public:
    enum ThreadStatus { THREAD_STARTED = 0, THREAD_ENDING = 1 };
    using MonitoringFunction = std::function<void(ThreadStatus, boost::thread::id, const char*)>;

    // Set once, before any library thread starts.
    static void setMonitoringFunction(const MonitoringFunction& function);
    // Reports the calling thread as started now and as ending when it exits; name must outlive the thread.
    static void monitorCurrentThread(const char* name);

    template <typename Handle, typename Priority>
    static void AdjustThreadPriority(Handle handle, Priority priority) {
        (void)pthread_setschedprio(static_cast<pthread_t>(handle), static_cast<int>(priority));
    }

    static MonitoringFunction _monitoringFunction;
};

}  // namespace utility
}  // namespace quorlane
