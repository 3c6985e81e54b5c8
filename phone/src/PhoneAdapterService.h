// The phone adapter and its service: the adapter interface is answered by later work.
#pragma once

#include <string>

#include "phone/src/BtAdapter.h"
#include "phone/src/Placeholder.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/PhoneAdapterServiceBase.h"

class PhoneAdapterService : public ph::BtAdapter,
                            public ph::PlaceholderService<PhoneAdapterInterface, PhoneAdapterServiceBase> {
public:
    PhoneAdapterService(tarn::armi::Acceptor& acceptor, asio::io_service& io, const std::string& dbLocation,
                        DiagnosticProxy& diagnostic);

    static PhoneAdapterService& get() { return static_cast<PhoneAdapterService&>(ph::BtAdapter::get()); }

    using ph::BtAdapter::emit;
    using Stub::setLocalDeviceName;
    bool setLocalDeviceName(const std::string& name) { return ph::BtAdapter::setLocalDeviceName(name); }
    // True while work of the service itself is in progress.
    bool isBusy() const { return false; }

private:
    DiagnosticProxy& m_diagnostic;
};
