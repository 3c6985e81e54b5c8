/*
 * Declares the output side of logging: RpcLogModule hands each line or byte block that passes its
 * level check, with a ready-made timestamp, to the adapters registered with it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorlane/logging/RpcLogLevel.h"

namespace quorlane {
namespace logging {

class ILogAdapter {
public:
    virtual ~ILogAdapter() = default;
    virtual void logString(const std::string& timestamp, const RpcLogLevel::type& level,
                           const std::string& tag, const std::string& message) = 0;
    virtual void logBinary(const std::string& timestamp, const RpcLogLevel::type& level,
                           const std::string& tag, const std::vector<uint8_t>& data) = 0;
    // RpcLogModule calls this when the adapter is not, or no longer, in its map, with its own lock
    // released.
    virtual void dispose() = 0;
};

}  // namespace logging
}  // namespace quorlane
