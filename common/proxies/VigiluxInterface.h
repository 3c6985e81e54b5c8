/*
 * Declares the calls with which a program, identified by name and pid, registers, unregisters,
 * asks for its registration and reports itself alive, and the event codes broadcast to clients.
 * One method table feeds the interface macro, from which the client stub and the service
 * registration both follow.
 */
#pragma once

#include <cstdint>
#include <string>

#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"

namespace tarn::vigilux {

// The remark inside the table has to be a block comment: a line comment would run on through the
// backslashes and swallow the entries.
#define TARN_VIGILUX_METHODS(M)                                                                   \
    /* Negative results mean failure. */                                                          \
    M(registerProgram,                                                                            \
      (const std::string& name, int32_t pid, uint32_t timeoutMs, armi::Completion<int32_t> done)) \
    M(unregisterProgram, (const std::string& name, int32_t pid, armi::Completion<int32_t> done))  \
    M(isProgramRegistered, (const std::string& name, int32_t pid, armi::Completion<bool> done))   \
    M(notifyProgramAlive, (const std::string& name, int32_t pid, armi::Completion<int32_t> done))

// The supervisor's interface as its clients see it.
class VigiluxInterface {
public:
    static constexpr const char* interfaceName = "tarn::vigilux::VigiluxInterface";
    static constexpr const char* socketPath = proxies::kVigiluxSocketPath;

    // Broadcast as a 4-byte code.
    enum Event : int32_t {
        // The numbers travel on the wire, so existing ones must keep their values.
        SystemResetScheduled = 1,
        SystemShutdownApproaching = 2,
        AllProgramsRegistered = 3,
    };

    TARN_ARMI_INTERFACE(VigiluxInterface, TARN_VIGILUX_METHODS)
};

}  // namespace tarn::vigilux
