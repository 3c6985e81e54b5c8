#pragma once

#include <cstdint>

#include "SocketPaths.h"
#include "tarn/armi/Completion.h"

// The vehicle-side supervisor as the process supervisor reaches it (served by wickmor).
class ExternalSupervisorInterface {
public:
    static constexpr const char* interfaceName = "ExternalSupervisorInterface";
    static constexpr const char* socketPath = proxies::kExternalSupervisorSocketPath;

    // Broadcast as a 4-byte code.
    enum Event : int32_t { SystemShutdown = 1 };

    virtual ~ExternalSupervisorInterface() = default;
    virtual void notifySystemAlive(tarn::armi::Completion<> done) = 0;
    virtual void triggerSystemReset(tarn::armi::Completion<> done) = 0;
};
