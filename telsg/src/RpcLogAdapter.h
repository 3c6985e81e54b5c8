/*
 * Declares an adapter without state: its text and binary entry points each map their level alone
 * and need no order of calls.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorlane/logging/ILogAdapter.h"

// Forwards the RPC library's log lines into brisklet's log layer.
class RpcLogAdapter : public quorlane::logging::ILogAdapter {
public:
    void logString(const std::string& timestamp, const quorlane::logging::RpcLogLevel::type& level,
                   const std::string& tag, const std::string& message) override;
    void logBinary(const std::string& timestamp, const quorlane::logging::RpcLogLevel::type& level,
                   const std::string& tag, const std::vector<uint8_t>& data) override;
    // Empty because the adapter holds nothing to release.
    void dispose() override {}
};
