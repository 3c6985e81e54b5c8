// Internals of the stand-in kit that its families share: lock, call recorder, scripts, the
// stack-thread queue and the device model.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "bluesdk/btkit.h"

namespace btkit {
namespace core {

std::recursive_mutex& mutex();
void record(const char* function, std::vector<long long> args = {});
// The scripted result of a call, or `fallback`.
BtStatus resultOf(const char* function, BtStatus fallback);
// Whether a pending call's completion event comes, and after how long.
bool completes(const char* function, std::chrono::milliseconds& delay);
// Runs `run` on the stack thread (or at the next pump) after `delay`.
void schedule(std::function<void()> run, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
// Delivers a global event to the global handlers (on the stack thread).
void dispatch(const BtEvent& event);
// The same for an event about a device, with its error code.
void dispatch(BtEventType type, uint8_t errCode, BtRemoteDevice* remDev);

// The model's record of a device, made (not in range, not paired) when `create` is set.
BtRemoteDevice* device(const BD_ADDR& address, bool create);
BtDeviceContext* contextOf(const BtRemoteDevice* remDev);
// Sets the device's link state and ACL handle; a state other than 0 gives it a link.
void setLink(BtRemoteDevice* remDev, uint8_t state, uint16_t aclHandle);
// The device whose link has that ACL handle, or none.
BtRemoteDevice* linkByHandle(uint16_t aclHandle);

// Connection manager: forgets every handler and link (on reset), and takes a device's ACL
// down with `reason` (audio link, data links, global event 6).
void cmgrReset();
void linkDown(const BD_ADDR& address, uint8_t reason);
// Whether a connection-manager handler holds a data link to the device.
bool linkHeld(const BD_ADDR& address);
// The device connects in (ACL up, global event 4, then every handler).
void linkUp(const BD_ADDR& address);

// Whether the kit has opened the program's device database (DDB_Open, until DDB_Close).
bool databaseOpen();
// Pairing: whether the program's device database holds a link key of the device, and forgetting
// every pending request (on reset).
bool storedPairing(const BD_ADDR& address);
void pairingReset();

}  // namespace core
}  // namespace btkit

namespace btkit {
namespace core {

// Controller model (Controller.cpp): the return parameters of an HCI command sent in process
// when the model answers it, and its reset.
bool controllerAnswer(const MeCommandToken& token, std::vector<uint8_t>& parms);
void controllerReset();

}  // namespace core
}  // namespace btkit
