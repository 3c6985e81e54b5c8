/*
 * Holds what both ends of the log service must agree on: function ids, service type and version,
 * and the fields of each message. A sender fills a structure and sets the flag of each field it
 * wants sent; a receiver reads into a structure and checks the flags to see what arrived.
 */
#pragma once
// Argument and result structures of the remote log service "logging.RpcLogService" 1.0. Each
// writes only the fields whose flag is set and sets the flag of each field it reads.

#include <cstdint>
#include <string>
#include <vector>

#include "quorlane/RpcServiceDescriptor.h"
#include "quorlane/logging/RpcLogLevel.h"
#include "quorlane/protocol/RpcBase.h"
#include "quorlane/utility/Fnv1a.h"

namespace quorlane {
namespace logging {

// The hash has its top bit set and doesn't fit int32_t as a positive number, so it is written
// unsigned and cast. It becomes -1864928481, while the other two ids stay positive.
constexpr int32_t kLogServiceGetServiceDescriptor = static_cast<int32_t>(0x90D7731Fu);
constexpr int32_t kLogServiceLogString = static_cast<int32_t>(0x78E2578Cu);
constexpr int32_t kLogServiceLogBinary = static_cast<int32_t>(0x328ED360u);
// Each id is the 32-bit FNV-1a hash of its method name. Changing a name here or a constant without
// the other stops the build.
static_assert(static_cast<uint32_t>(kLogServiceLogString) == utility::fnv1a32("logString"), "function id");
static_assert(static_cast<uint32_t>(kLogServiceLogBinary) == utility::fnv1a32("logBinary"), "function id");
static_assert(static_cast<uint32_t>(kLogServiceGetServiceDescriptor) ==
                  utility::fnv1a32("getServiceDescriptor"),
              "function id");

// Declared without a size, so sizeof can't be applied through this header; use them as
// zero-terminated strings.
extern const char kLogServiceType[];
extern const char kLogServiceVersion[];

namespace RpcLogServiceParameters {

struct getServiceDescriptor_args : protocol::RpcBase {
    void read(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) override;
    void write(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) const override;
};

struct getServiceDescriptor_result : protocol::RpcBase {
    void read(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) override;
    void write(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) const override;

    // Meaningful after a read when __isset.success is true; otherwise it keeps its earlier value.
    RpcServiceDescriptor success;
    struct {
        bool success = false;
    } __isset;
};

struct logString_args : protocol::RpcBase {
    void read(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) override;
    void write(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) const override;

    // Remains LOG_VERBOSE if the message had no level, so check the flag to tell a default from a
    // sent value.
    RpcLogLevel::type level = RpcLogLevel::LOG_VERBOSE;
    std::string tag;
    std::string message;
    std::string timestamp;
    // Reading sets flags but doesn't clear them, so read into a fresh object; a reused one would
    // keep flags and values of the previous message.
    struct {
        bool level = false;
        bool tag = false;
        bool message = false;
        bool timestamp = false;
    } __isset;
};

struct logBinary_args : protocol::RpcBase {
    void read(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) override;
    void write(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) const override;

    RpcLogLevel::type level = RpcLogLevel::LOG_VERBOSE;
    std::string tag;
    // Takes the place of message in logString_args and uses the same field id, 3.
    std::vector<uint8_t> binaryStream;
    std::string timestamp;
    struct {
        bool level = false;
        bool tag = false;
        bool binaryStream = false;
        bool timestamp = false;
    } __isset;
};

}  // namespace RpcLogServiceParameters
}  // namespace logging
}  // namespace quorlane
