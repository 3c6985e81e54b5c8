// Modem library values as the modem's hands-free gateway answers and reports them.
#pragma once

#include "hf/HfTypes.h"
#include "util/Status.h"

namespace nad {

// Status of a library completion code (-1 success, -2 time-out, else the modem's error).
util::Status convertClbkResult(int code);
// The CME error of a completion code: `no` while extended errors are off.
hf::CmeError mapGsm2HfCmeError(int code, bool extendedErrors);
// The library's call-management action of a hold action.
int toGsmCallMgmAction(hf::HoldAction action);
hf::CallStatus toHFCallStatus(int slotState);
unsigned char toHFCallSetupIndicator(int slotState);
unsigned char toHFCallStatusIndicator(int slotState);
// callHeld: 0 no held call, 1 held and active calls, 2 held calls only.
unsigned char toHFHeldStatusIndicator(unsigned activeCount, unsigned heldCount);

}  // namespace nad
