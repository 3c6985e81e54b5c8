#pragma once

#include <string>

#include "quorlane/protocol/RpcBase.h"

namespace telsg {

// Service type and version as getServiceDescriptor answers them; the wire form of the broker
// library's service descriptor (struct "RpcServiceDescriptor", fields 1 and 2, strings).
// Stands in until the library provides quorlane::RpcServiceDescriptor.
class ServiceDescriptor : public quorlane::protocol::RpcBase {
public:
    ServiceDescriptor() = default;
    ServiceDescriptor(const std::string& type, const std::string& version)
        : serviceType(type), serviceVersion(version) {}

    void read(quorlane::transport::RpcMessageBuffer& buffer,
              quorlane::protocol::RpcProtocol* protocol) override;
    void write(quorlane::transport::RpcMessageBuffer& buffer,
               quorlane::protocol::RpcProtocol* protocol) const override;

    bool operator==(const ServiceDescriptor& other) const {
        return serviceType == other.serviceType && serviceVersion == other.serviceVersion;
    }

    std::string serviceType;
    std::string serviceVersion;
};

}  // namespace telsg
