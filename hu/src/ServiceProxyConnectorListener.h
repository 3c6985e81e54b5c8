#pragma once

#include <system_error>

namespace util {
class Event;
}

// The owner of service connectors; every call carries the id the owner gave the connector.
class ServiceProxyConnectorListener {
public:
    virtual ~ServiceProxyConnectorListener() = default;
    virtual void onServiceConnectionError(int id, const std::error_code& ec) = 0;
    virtual void onServiceDisconnected(int id) = 0;
    virtual void onServiceEvent(int id, const util::Event& event) = 0;
};
