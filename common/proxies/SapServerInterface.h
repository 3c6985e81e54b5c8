// dovrel's SIM Access Profile client link to a phone.
#pragma once

#include <string>

#include "Event.h"
#include "SocketPaths.h"
#include "Status.h"
#include "tarn/armi/Completion.h"

class SapServerInterface {
public:
    static constexpr const char* interfaceName = "SapServerInterface";
    static constexpr const char* socketPath = proxies::kSapServerSocketPath;

    template <class R>
    using Completion = tarn::armi::Completion<R>;

    virtual ~SapServerInterface() = default;

    virtual void createServiceLink(const std::string& address, Completion<util::Status> done) = 0;
    virtual void disconnectServiceLink(Completion<util::Status> done) = 0;
    virtual void disableSniffMode(bool disable, Completion<util::Status> done) = 0;
};
