#pragma once

#include <string>
#include <vector>

#include "quorlane/protocol/RpcBase.h"
#include "quorlane/utility/RpcUri.h"

namespace quorlane {

// Type and version of a service: struct "RpcServiceDescriptor" {1: serviceType, 2: serviceVersion}.
class RpcServiceDescriptor : public protocol::RpcBase {
public:
    RpcServiceDescriptor() = default;
    RpcServiceDescriptor(const std::string& type, const std::string& version)
        : serviceType(type), serviceVersion(version) {}

    void read(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) override;
    void write(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) const override;
    // RpcServiceDescriptor(Type="<type>")
    std::string toString() const;

    std::string serviceType;
    std::string serviceVersion;
};

// Where a service is reached: struct "RpcServiceReference" {1: descriptor, 2: list of URI texts}.
class RpcServiceReference : public protocol::RpcBase {
public:
    void read(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) override;
    void write(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) const override;
    // RpcServiceReference(<descriptor>, Uris=["a","b"])
    std::string toString() const;
    // Every URI of scheme "same" takes scheme, host, port and path of serverUri, keeping its fragment.
    void completeServerUris(const utility::RpcUri& serverUri);

    RpcServiceDescriptor serviceDescriptor;
    std::vector<utility::RpcUri> serviceUris;
};

}  // namespace quorlane
