#pragma once

#include <cstdint>
#include <string>

#include "SocketPaths.h"
#include "tarn/armi/Completion.h"

namespace tarn::vigilux {

// The supervisor's interface as its clients see it.
class VigiluxInterface {
public:
    static constexpr const char* interfaceName = "tarn::vigilux::VigiluxInterface";
    static constexpr const char* socketPath = proxies::kVigiluxSocketPath;

    // Broadcast as a 4-byte code.
    enum Event : int32_t {
        SystemResetScheduled = 1,
        SystemShutdownApproaching = 2,
        AllProgramsRegistered = 3,
    };

    // Negative results mean failure.
    virtual void registerProgram(const std::string& name, int32_t pid, uint32_t timeoutMs,
                                 armi::Completion<int32_t> done) = 0;
    virtual void unregisterProgram(const std::string& name, int32_t pid, armi::Completion<int32_t> done) = 0;
    virtual void isProgramRegistered(const std::string& name, int32_t pid, armi::Completion<bool> done) = 0;
    virtual void notifyProgramAlive(const std::string& name, int32_t pid, armi::Completion<int32_t> done) = 0;
    virtual ~VigiluxInterface() = default;
};

}  // namespace tarn::vigilux
