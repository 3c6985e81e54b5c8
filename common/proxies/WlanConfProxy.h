#pragma once

#include "proxies/ProxyHelper.h"
#include "proxies/WlanConfInterface.h"

// The stub's methods are compiled once, in WlanConfProxy.cpp (in each framework flavour).
extern template class WlanConfInterface::Stub<ProxyHelper<WlanConfInterface, 1>>;

// One call per method at a time.
class WlanConfProxy : public WlanConfInterface::Stub<ProxyHelper<WlanConfInterface, 1>> {
public:
    using Stub::Stub;
    // Owning, on the interface's socket, named "WlanConf" in the log lines.
    explicit WlanConfProxy(tarn::armi::IoService& io) : Stub(io, "WlanConf") {}
};
