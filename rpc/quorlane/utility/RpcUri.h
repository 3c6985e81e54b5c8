#pragma once

#include <cstdint>
#include <string>

namespace quorlane {
namespace utility {

// scheme://host:port/path#fragment for "tcp", "udp" and "ws"; scheme://path#fragment otherwise.
// Parsing never throws: it keeps whatever parts it could take.
class RpcUri {
public:
    RpcUri() = default;
    RpcUri(const std::string& text);  // NOLINT: implicit by design

    // Normalises an IP host of a network URI to its printed form.
    void correctHostIPAddress();
    // The address without fragment: the key of a server or shared client transport.
    std::string createServerID() const;
    std::string toString() const;
    bool operator==(const RpcUri& other) const;
    bool operator!=(const RpcUri& other) const { return !(*this == other); }

    std::string scheme;
    std::string host;
    uint16_t port = 0;
    std::string path;
    std::string fragment;
};

}  // namespace utility
}  // namespace quorlane
