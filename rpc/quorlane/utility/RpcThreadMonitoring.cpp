/*
 * Holds one process-wide callback and calls it on the monitored thread itself, at registration and
 * again from a Boost thread-exit hook.
 */
#include "quorlane/utility/RpcThreadMonitoring.h"

namespace quorlane {
namespace utility {

RpcThreadMonitoring::MonitoringFunction RpcThreadMonitoring::_monitoringFunction;

void RpcThreadMonitoring::setMonitoringFunction(const MonitoringFunction& function) {
    _monitoringFunction = function;
}

void RpcThreadMonitoring::monitorCurrentThread(const char* name) {
    // This copy goes into the exit hook too, so both reports reach the same callback.
    MonitoringFunction function = _monitoringFunction;
    if (!function) {
        return;
    }
    boost::thread::id id = boost::this_thread::get_id();
    function(THREAD_STARTED, id, name);
    boost::this_thread::at_thread_exit([function, id, name] { function(THREAD_ENDING, id, name); });
}

}  // namespace utility
}  // namespace quorlane
