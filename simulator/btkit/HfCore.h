// Internals of the stand-in kit's hands-free family shared with the simulated phone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bluesdk/hf.h"

namespace btkit {
namespace hfcore {

// Stack thread: delivers one event to the registered channel (none: nothing).
void emit(HfEvent event, const std::function<void(HfCallbackParms&)>& fill = {},
          BtStatus status = BT_STATUS_SUCCESS, uint8_t errCode = 0);
// Stack thread: the service level connection toward the phone comes up (events 8, 9, 46, 2).
void serviceLinkUp();
// Stack thread: the link drops; queued commands complete with 17, then event 3. An ACL that the
// link brought up and nothing else holds goes down after it.
void serviceLinkDown(BtStatus status, uint8_t errCode);
// Stack thread: the phone's ACL is lost with `reason`: its service link first, then the ACL with
// the connection manager's events.
void linkLost(const BD_ADDR& address, uint8_t reason);
// Stack thread: the head command gets its answer.
void completeHead(BtStatus status, uint8_t cmeError);
void hfReset();

}  // namespace hfcore

namespace phonecore {

struct Answer {
    bool silent = false;
    BtStatus status = BT_STATUS_SUCCESS;
    uint8_t cmeError = 0;
    std::function<void()> after;  // what the phone reports once the command has completed
};

bool present(const BD_ADDR& address);
// The phone at the address becomes the one the hands-free unit talks to; false when none is there.
bool link(const BD_ADDR& address);
// The indicator kinds the phone announces.
std::vector<uint8_t> indicatorKinds();
// Stack thread: the phone's part of the service level connection (features, hold features, HF
// indicators).
void setUp();
// Stack thread: the phone reports its network and battery indicators after the service level
// connection.
void reportIndicators();
// Stack thread: the phone executes a command; events of its result lines are emitted here.
Answer execute(const HfCommand& command);
void phoneReset();

}  // namespace phonecore
}  // namespace btkit
