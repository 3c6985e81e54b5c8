#pragma once

#include "proxies/HuAdapterInterface.h"
#include "proxies/ProxyHelper.h"

// One call per method at a time.
class HuAdapterProxy : public HuAdapterInterface::Stub<ProxyHelper<HuAdapterInterface, 1>> {
public:
    using Stub::Stub;
    // Owning, on the interface's socket, named "HuAdapter" in the log lines.
    explicit HuAdapterProxy(tarn::armi::IoService& io) : Stub(io, "HuAdapter") {}
};
