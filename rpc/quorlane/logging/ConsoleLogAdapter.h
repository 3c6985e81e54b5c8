#pragma once

#include "quorlane/logging/ILogAdapter.h"

namespace quorlane {
namespace logging {

// LEVEL:tag:message on standard output; relies on the module's lock.
class ConsoleLogAdapter : public ILogAdapter {
public:
    void logString(const std::string& timestamp, const RpcLogLevel::type& level, const std::string& tag,
                   const std::string& message) override;
    void logBinary(const std::string&, const RpcLogLevel::type&, const std::string&,
                   const std::vector<uint8_t>&) override {}
    void dispose() override {}
};

}  // namespace logging
}  // namespace quorlane
