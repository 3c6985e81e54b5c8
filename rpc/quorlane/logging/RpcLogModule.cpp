/*
 * Fans log lines out to a set of adapters held in a map, whose string keys encode the kind or
 * target of each. Logging checks the level, takes one timestamp and calls the adapters under
 * m_mutex; the enable and disable methods change the map under the same mutex. Adapters are
 * disposed outside it, because that work can reach into other objects, such as a remote client. An
 * RpcException from an adapter does not reach the code that logs.
 */
#include "quorlane/logging/RpcLogModule.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/logging/ConsoleLogAdapter.h"
#include "quorlane/logging/FileLogAdapter.h"
#include "quorlane/logging/RemoteLogAdapter.h"
#include "quorlane/transport/RpcBaseTransport.h"
#include "quorlane/utility/RpcUri.h"

namespace quorlane {
namespace logging {

namespace {
const char kConsoleKey[] = "console";
const char kFilePrefix[] = "file://";
const char kCustomPrefix[] = "custom://";
constexpr uint32_t kDefaultReconnectInterval = 2000;
}  // namespace

RpcLogModule::RpcLogModule() : minLogLevel(RpcLogLevel::LOG_DEBUG) {}

// Adapters still registered are released here without a dispose() call; disableAnyLogging() makes
// those calls.
RpcLogModule::~RpcLogModule() = default;

void RpcLogModule::logString(const RpcLogLevel::type& level, const std::string& tag,
                             const std::string& message) {
    // With the initial LOG_DEBUG (3), LOG_VERBOSE (2) stops here and LOG_INFO (4) goes on. The
    // check needs no mutex because minLogLevel is atomic.
    if (level < minLogLevel.load()) {
        return;
    }
    // Taken before the lock, so time spent waiting for the mutex does not shift it, and the
    // adapters all get the same text.
    std::string timestamp = getTimestamp();
    boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
    for (auto& entry : m_adapters) {
        // The try block sits inside the loop so that one failing adapter does not keep the line
        // from the next ones.
        try {
            entry.second->logString(timestamp, level, tag, message);
        } catch (const exceptions::RpcException&) {
        }
    }
}

void RpcLogModule::logBinary(const RpcLogLevel::type& level, const std::string& tag,
                             const std::vector<uint8_t>& data) {
    if (level < minLogLevel.load()) {
        return;
    }
    std::string timestamp = getTimestamp();
    boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
    for (auto& entry : m_adapters) {
        try {
            entry.second->logBinary(timestamp, level, tag, data);
        } catch (const exceptions::RpcException&) {
        }
    }
}

std::string RpcLogModule::getTimestamp() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    std::tm parts{};
    localtime_r(&now.tv_sec, &parts);
    char text[32];
    // Integer division cuts to whole milliseconds: 45999 microseconds print as ".045".
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(now.tv_usec / 1000));
    return text;
}

void RpcLogModule::addIfAbsent(const std::string& key,
                               const std::function<std::shared_ptr<ILogAdapter>()>& create) {
    // create() runs under the mutex, so two threads cannot both open a log file for the same key.
    // If it throws, the map is unchanged.
    boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
    if (m_adapters.count(key) == 0) {
        m_adapters.emplace(key, create());
    }
}

void RpcLogModule::enableConsoleLogging() {
    addIfAbsent(kConsoleKey, [] { return std::make_shared<ConsoleLogAdapter>(); });
}

void RpcLogModule::enableFileLogging(const std::string& path) {
    addIfAbsent(kFilePrefix + path, [&path] { return std::make_shared<FileLogAdapter>(path); });
}

void RpcLogModule::enableCustomLogging(const std::shared_ptr<ILogAdapter>& adapter, const std::string& name) {
    if (!adapter) {
        return;
    }
    std::shared_ptr<ILogAdapter> replaced;
    {
        boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
        // Unlike the other enable methods, this one replaces. A new name makes an empty slot, so
        // there is nothing to dispose; passing the same adapter again changes nothing, which keeps
        // an adapter in use from being disposed.
        auto& slot = m_adapters[kCustomPrefix + name];
        if (slot != adapter) {
            replaced = slot;
            slot = adapter;
        }
    }
    if (replaced) {
        replaced->dispose();
    }
}

void RpcLogModule::enableRemoteLogging(const std::shared_ptr<RpcServiceBroker>& broker,
                                       const std::string& uri, bool autoReconnect,
                                       uint32_t reconnectIntervalMs) {
    // The client is made outside the module's lock: creating it takes the broker's locks.
    enableAdapterCreatedOutsideLock(remoteLogKey(uri), [&]() -> std::shared_ptr<ILogAdapter> {
        std::shared_ptr<RpcLogServiceClient> client = RpcLogServiceClient::createClient(broker, uri, nullptr);
        applyRemoteReconnect(*client->getTransport(), autoReconnect, reconnectIntervalMs);
        return std::make_shared<RemoteLogAdapter>(client);
    });
}

void RpcLogModule::enableAdapterCreatedOutsideLock(
    const std::string& key, const std::function<std::shared_ptr<ILogAdapter>()>& create) {
    {
        boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
        if (m_adapters.count(key) != 0) {
            return;
        }
    }
    std::shared_ptr<ILogAdapter> adapter;
    try {
        adapter = create();
    } catch (const exceptions::RpcException&) {
        return;
    }
    if (!adapter) {
        return;
    }
    bool added = false;
    {
        boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
        // The mutex was free while create() ran, so the key may exist by now; emplace() then adds
        // nothing and returns false in second.
        added = m_adapters.emplace(key, adapter).second;
    }
    if (!added) {
        // Another thread registered the key meanwhile.
        adapter->dispose();
    }
}

std::string RpcLogModule::remoteLogKey(const std::string& uri) {
    return utility::RpcUri(uri).toString();
}

void RpcLogModule::applyRemoteReconnect(transport::RpcBaseTransport& transport, bool autoReconnect,
                                        uint32_t intervalMs) {
    // A retry count of -1 already means no limit; such a transport is left alone, its interval
    // included.
    if (!autoReconnect || (transport.getFlags() & transport::RpcTransportFlags::AUTO_RECONNECT) == 0 ||
        transport.getAutoReconnectRetries() == -1) {
        return;
    }
    transport.setAutoReconnectRetries(-1);
    // Only an interval still at 2000 is changed: a request for 5000 sets 5000, one for 500 leaves
    // 2000, and a transport already set to 3000 keeps 3000.
    if (transport.getAutoReconnectInterval() == kDefaultReconnectInterval) {
        transport.setAutoReconnectInterval(std::max(intervalMs, kDefaultReconnectInterval));
    }
}

void RpcLogModule::disableConsoleLogging() {
    tryRemoveLogAdapter(kConsoleKey);
}

void RpcLogModule::disableFileLogging(const std::string& path) {
    tryRemoveLogAdapter(kFilePrefix + path);
}

void RpcLogModule::disableRemoteLogging(const std::string& uri) {
    tryRemoveLogAdapter(remoteLogKey(uri));
}

void RpcLogModule::disableCustomLogging(const std::string& name) {
    tryRemoveLogAdapter(kCustomPrefix + name);
}

void RpcLogModule::tryRemoveLogAdapter(const std::string& key) {
    std::shared_ptr<ILogAdapter> removed;
    {
        boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
        auto it = m_adapters.find(key);
        if (it == m_adapters.end()) {
            return;
        }
        // This copy keeps the adapter alive after erase(), until dispose() has run.
        removed = it->second;
        m_adapters.erase(it);
    }
    removed->dispose();
}

void RpcLogModule::disableAnyLogging() {
    std::map<std::string, std::shared_ptr<ILogAdapter>> removed;
    {
        boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
        // The swap empties the map in one step, so the slower dispose() calls can run without the
        // mutex.
        removed.swap(m_adapters);
    }
    for (auto& entry : removed) {
        entry.second->dispose();
    }
}

}  // namespace logging
}  // namespace quorlane
