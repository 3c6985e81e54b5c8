#pragma once

#include <atomic>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorlane/logging/ILogAdapter.h"

namespace quorlane {
class RpcServiceBroker;
namespace transport {
class RpcBaseTransport;
}
namespace logging {

// Passes each line to every registered adapter, in key order, under one recursive lock.
// Removed adapters are disposed after the lock is released.
class RpcLogModule {
public:
    RpcLogModule();
    virtual ~RpcLogModule();
    RpcLogModule(const RpcLogModule&) = delete;
    RpcLogModule& operator=(const RpcLogModule&) = delete;

    virtual void logString(const RpcLogLevel::type& level, const std::string& tag,
                           const std::string& message);
    virtual void logBinary(const RpcLogLevel::type& level, const std::string& tag,
                           const std::vector<uint8_t>& data);

    // Local wall-clock time "hh:mm:ss.mmm".
    static std::string getTimestamp();

    void enableConsoleLogging();
    // E_BROKER_CANT_OPEN_LOG_FILE when the file cannot be opened; nothing is added then.
    void enableFileLogging(const std::string& path);
    // Forwards lines to the remote log service at uri ("scheme://address#serviceId"). With
    // autoReconnect the client transport retries without limit (interval at least 2000 ms).
    // A client that cannot be made leaves remote logging off, without a report.
    void enableRemoteLogging(const std::shared_ptr<RpcServiceBroker>& broker, const std::string& uri,
                             bool autoReconnect, uint32_t reconnectIntervalMs);
    void enableCustomLogging(const std::shared_ptr<ILogAdapter>& adapter, const std::string& name);
    void disableConsoleLogging();
    void disableFileLogging(const std::string& path);
    void disableRemoteLogging(const std::string& uri);
    void disableCustomLogging(const std::string& name);
    void disableAnyLogging();

    // Adds the adapter that create() makes under key unless the key exists. create() runs
    // outside the module's lock (it may take other locks, e.g. a broker's); a RpcException from
    // it is swallowed and nothing is added. Used by remote logging.
    void enableAdapterCreatedOutsideLock(const std::string& key,
                                         const std::function<std::shared_ptr<ILogAdapter>()>& create);
    // The adapter key of a remote log URI (its RpcUri::toString text).
    static std::string remoteLogKey(const std::string& uri);
    // Remote-log transport set-up: with autoReconnect on a reconnecting client transport whose
    // retries are not unlimited yet, makes them unlimited and raises a default interval to
    // max(intervalMs, 2000).
    static void applyRemoteReconnect(transport::RpcBaseTransport& transport, bool autoReconnect,
                                     uint32_t intervalMs);

    std::atomic<RpcLogLevel::type> minLogLevel;

private:
    void addIfAbsent(const std::string& key, const std::function<std::shared_ptr<ILogAdapter>()>& create);
    void tryRemoveLogAdapter(const std::string& key);

    boost::recursive_mutex m_mutex;
    std::map<std::string, std::shared_ptr<ILogAdapter>> m_adapters;
};

}  // namespace logging
}  // namespace quorlane
