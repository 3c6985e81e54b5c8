#pragma once

#include <cstdint>

#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"

#define TARN_EXTERNAL_SUPERVISOR_METHODS(M)               \
    M(notifySystemAlive, (tarn::armi::Completion<> done)) \
    M(triggerSystemReset, (tarn::armi::Completion<> done))

// The vehicle-side supervisor as the process supervisor reaches it (served by wickmor).
class ExternalSupervisorInterface {
public:
    static constexpr const char* interfaceName = "ExternalSupervisorInterface";
    static constexpr const char* socketPath = proxies::kExternalSupervisorSocketPath;

    // Broadcast as a 4-byte code.
    enum Event : int32_t { SystemShutdown = 1 };

    TARN_ARMI_INTERFACE(ExternalSupervisorInterface, TARN_EXTERNAL_SUPERVISOR_METHODS)
};
