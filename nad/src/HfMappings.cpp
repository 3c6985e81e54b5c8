/*
 * Translates between the numbers of the modem library and the hands-free values by fixed rules,
 * with a fallback result for numbers that have no entry. The functions keep no changing state, so
 * they need no order of calls and no lock.
 */
#include "nad/src/HfMappings.h"

namespace nad {

util::Status convertClbkResult(int code) {
    using S = util::Status;
    switch (code) {
        case -1:
            return S::success;
        case 3:
            return S::notReady;
        case 4:
        case 132:
        case 133:
        case 134:
            return S::noSupported;
        case 16:
        case 20:
        case 23:
        case 24:
        case 25:
        case 26:
        case 259:
            return S::invalidParam;
        case 21:
            return S::notFound;
        case 31:
        case -2:
            return S::timeout;
        // Codes without an entry end here, among them the 30 used to close active operations.
        default:
            return S::failed;
    }
}

hf::CmeError mapGsm2HfCmeError(int code, bool extendedErrors) {
    using E = hf::CmeError;
    if (!extendedErrors) {
        return E::no;
    }
    // Ordered by code, starting with code 1, so an entry must not be added or removed without
    // moving all that follow.
    static const E kErrors[32] = {
        E::noConnection,
        E::unknown,
        E::opNotAllowed,
        E::opNotSupported,
        E::phSinPinRequired,
        E::unknown,
        E::unknown,
        E::unknown,
        E::unknown,
        E::simNotInserted,
        E::simPinRequired,
        E::simPukRequired,
        E::simFailure,
        E::simBusy,
        E::unknown,
        E::incorrectPassword,
        E::simPin2Required,
        E::simPuk2Required,
        E::unknown,
        E::memoryFull,
        E::invalidIndex,
        E::unknown,
        E::memoryFailure,
        E::textStringToLong,
        E::invalidCharsInTextString,
        E::dialStringToLong,
        E::invalidCharsInDialString,
        E::unknown,
        E::unknown,
        E::noNetworkService,
        E::unknown,
        E::networkNotAllowed,
    };
    // Code 30 reads entry 29, noNetworkService; codes outside the table, such as -1, 0 or 33, give
    // unknown.
    return code >= 1 && code <= 32 ? kErrors[code - 1] : E::unknown;
}

// The two numberings part after 1: action 2 becomes 3, action 3 becomes 5, and what lies beyond
// becomes 6.
int toGsmCallMgmAction(hf::HoldAction action) {
    switch (static_cast<int>(action)) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return 3;
        case 3:
            return 5;
        default:
            return 6;
    }
}

hf::CallStatus toHFCallStatus(int slotState) {
    // The range check comes before the cast, so a state outside 0 to 5 becomes none instead of an
    // undefined status.
    return slotState >= 0 && slotState <= 5 ? static_cast<hf::CallStatus>(slotState) : hf::CallStatus::none;
}

unsigned char toHFCallSetupIndicator(int slotState) {
    switch (slotState) {
        case 2:
            return 2;
        case 3:
            return 3;
        case 4:
        case 5:
            return 1;
        default:
            return 0;
    }
}

unsigned char toHFCallStatusIndicator(int slotState) {
    // Gives 0 or 1, which lets process combine the slots with a bitwise or.
    return slotState == 0 || slotState == 1 ? 1 : 0;
}

unsigned char toHFHeldStatusIndicator(unsigned activeCount, unsigned heldCount) {
    if (heldCount == 0) {
        return 0;
    }
    return activeCount != 0 ? 1 : 2;
}

}  // namespace nad
