// dovrel's SIM Access Profile client link to a phone.
#pragma once

#include <string>

#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"
#include "util/Status.h"
#include "util/event/Event.h"

// All three entries end in a completion that carries a util::Status, so the stub sends each as a
// two-way call. A status other than success can arrive with no error code: callers have to look at
// both.
#define TARN_SAP_SERVER_METHODS(M)                                                    \
    M(createServiceLink, (const std::string& address, Completion<util::Status> done)) \
    M(disconnectServiceLink, (Completion<util::Status> done))                         \
    M(disableSniffMode, (bool disable, Completion<util::Status> done))

class SapServerInterface {
public:
    static constexpr const char* interfaceName = "SapServerInterface";
    static constexpr const char* socketPath = proxies::kSapServerSocketPath;

    template <class R>
    using Completion = tarn::armi::Completion<R>;

    // Stands after the Completion alias because the table's parameter lists use it unqualified.
    TARN_ARMI_INTERFACE(SapServerInterface, TARN_SAP_SERVER_METHODS)
};
