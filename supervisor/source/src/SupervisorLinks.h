#pragma once

#include <cstdint>
#include <functional>
#include <system_error>

namespace tarn {
namespace vigilux {

// Events the supervisor broadcasts to its clients.
enum class VigiluxEvent : int32_t {
    ResetScheduled = 1,
    ShutdownApproaching = 2,
    AllModulesRegistered = 3,
};

// The control cycle's view of its own clients: the service implements it over the RPC framework.
class ClientNotifier {
public:
    virtual ~ClientNotifier() = default;
    // To the clients connected now; nothing when none is connected.
    virtual void broadcastEvent(VigiluxEvent event) = 0;
};

// The control cycle's view of the external supervisor (the vehicle link). The RPC adapter implements it.
// Contract: every call started completes exactly once; a lost link completes the pending ones with an error.
class ExternalSupervisorLink {
public:
    using Completion = std::function<void(const std::error_code& error)>;

    virtual ~ExternalSupervisorLink() = default;
    virtual bool isOpen() const = 0;
    // Connects on the calling thread; true when the link is open afterwards.
    virtual bool open() = 0;
    virtual void close() = 0;
    // May throw std::exception when the call cannot be sent (for example an earlier one still pending).
    virtual void notifySystemAlive(Completion done) = 0;
    virtual void triggerSystemReset(Completion done) = 0;
    // Called with each event the external supervisor broadcasts (1: system shutdown).
    virtual void setEventListener(std::function<void(int32_t event)> listener) = 0;
};

// How the supervisor asks for its own clean shutdown (SIGTERM to itself in the program; a fake in tests).
using ShutdownRequester = std::function<void()>;

}  // namespace vigilux
}  // namespace tarn
