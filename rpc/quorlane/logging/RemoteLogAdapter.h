/*
 * Fits a log service client to the ILogAdapter interface, so that RpcLogModule can treat a remote
 * log like a local one. An RpcException thrown while sending passes through here and is dropped by
 * the module's logging loop.
 */
#pragma once

#include <memory>

#include "quorlane/logging/ILogAdapter.h"
#include "quorlane/logging/RpcLogService.h"

namespace quorlane {
namespace logging {

// Forwards log lines to a remote log service as one-way calls.
class RemoteLogAdapter : public ILogAdapter {
public:
    explicit RemoteLogAdapter(const std::shared_ptr<RpcLogServiceClient>& client) : m_client(client) {}

    void logString(const std::string& timestamp, const RpcLogLevel::type& level, const std::string& tag,
                   const std::string& message) override {
        m_client->logString(timestamp, level, tag, message);
    }
    void logBinary(const std::string& timestamp, const RpcLogLevel::type& level, const std::string& tag,
                   const std::vector<uint8_t>& data) override {
        m_client->logBinary(timestamp, level, tag, data);
    }
    void dispose() override { m_client->dispose(); }

private:
    // Shared ownership keeps the client alive at least as long as the adapter.
    std::shared_ptr<RpcLogServiceClient> m_client;
};

}  // namespace logging
}  // namespace quorlane
