#pragma once

#include "proxies/HuAdapterInterface.h"
#include "proxies/ProxyHelper.h"

// The stub's methods are compiled once, in HuAdapterProxy.cpp (in each framework flavour).
extern template class HuAdapterInterface::Stub<ProxyHelper<HuAdapterInterface, 1>>;

// One call per method at a time.
class HuAdapterProxy : public HuAdapterInterface::Stub<ProxyHelper<HuAdapterInterface, 1>> {
public:
    using Stub::Stub;
    // Owning, on the interface's socket, named "HuAdapter" in the log lines.
    explicit HuAdapterProxy(tarn::armi::IoService& io) : Stub(io, "HuAdapter") {}
};
