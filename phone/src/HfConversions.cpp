/*
 * Translates raw hands-free numbers from the kit into hf enums and lists, and the hold actions
 * back into numbers. The functions keep no state between calls. An input outside the known range
 * gets a fallback value or an empty optional, so callers can pass on what the phone sent without
 * checking it first.
 */
#include "phone/src/HfConversions.h"

#include "bluesdk/hf.h"

namespace ph {

hf::CmeError toCmeError(uint8_t cmeCode) {
    using E = hf::CmeError;
    // Entry i belongs to code i + 1, so entries must keep their place; a code without a
    // counterpart is filled with unknown.
    static const E table[32] = {E::noConnection,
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
                                E::networkNotAllowed};
    // Code 0 wraps to 255 and fails the range check, so it gives unknown like codes above 32. Code
    // 10 becomes index 9, simNotInserted.
    const uint8_t index = static_cast<uint8_t>(cmeCode - 1);
    return index < 32 ? table[index] : E::unknown;
}

hf::NumberFormat toNumberFormat(uint8_t typeOfNumber) {
    using F = hf::NumberFormat;
    // Takes the whole type byte as one value. In 145 (0x91) the top bit, the type and the plan are
    // matched together, which is why 1 and 129 give different formats.
    switch (typeOfNumber) {
        case 0:
            return F::planUnknown;
        case 1:
            return F::planIsdnTelephony;
        case 3:
            return F::planDataNumbering;
        case 4:
            return F::planTelexNumbering;
        case 8:
            return F::planNational;
        case 9:
            return F::planPrivate;
        case 129:
            return F::isdnTelephony;
        case 144:
            return F::typeInternational;
        case 145:
            return F::internationalIsdn;
        case 160:
            return F::typeNational;
        case 161:
            return F::nationalIsdn;
        case 176:
            return F::typeNetworkSpecific;
        case 192:
            return F::typeDedicatedAcc;
        default:
            return F::typeUnknown;
    }
}

hf::CallStatus toCallStatus(uint8_t state) {
    // The cast relies on hf::CallStatus using the kit's numbers 0 to 6; 7 and above become none.
    return state <= 6 ? static_cast<hf::CallStatus>(state) : hf::CallStatus::none;
}

hf::CallMode toCallMode(uint8_t mode) {
    // Modes 0 and 1 are cast as they are, and 2 or more counts as fax.
    return mode <= 1 ? static_cast<hf::CallMode>(mode) : hf::CallMode::fax;
}

uint8_t toHfHoldAction(hf::HoldAction action) {
    const auto value = static_cast<uint8_t>(action);
    // Values 0 to 3 pass unchanged; every higher one is folded into 4.
    return value <= 3 ? value : 4;
}

uint8_t toKitRespHold(hf::RespHoldAction action) {
    switch (action) {
        case hf::RespHoldAction::hold:
            return 0;
        case hf::RespHoldAction::accept:
            return 1;
        default:
            // Any action besides hold and accept goes out as 2, reject.
            return 2;
    }
}

hf::RespHoldAction fromKitRespHold(uint8_t state) {
    switch (state) {
        case 0:
            return hf::RespHoldAction::hold;
        case 1:
            return hf::RespHoldAction::accept;
        default:
            return hf::RespHoldAction::reject;
    }
}

std::optional<hf::HfGwIndicator> indicatorOfKind(uint8_t kind) {
    using I = hf::HfGwIndicator;
    switch (kind) {
        case HF_IND_CALL:
            return I::call;
        case HF_IND_SIGNAL:
            return I::signal;
        case HF_IND_SERVICE:
            return I::service;
        case HF_IND_ROAM:
            return I::roaming;
        case HF_IND_BATTERY:
            return I::battCharg;
        // Two kit kinds stand for the same indicator, so a phone's list can yield callSetup twice;
        // the gateway filters such repeats when it builds its list.
        case HF_IND_CALL_SETUP:
        case HF_IND_CALLSETUP:
            return I::callSetup;
        case HF_IND_CALL_HELD:
            return I::callHeld;
        default:
            return std::nullopt;
    }
}

// The gateway dereferences this result unchecked for the seven events listed here, so a case
// removed here must also go there.
std::optional<hf::HfGwIndicator> indicatorOfEvent(uint8_t event) {
    using I = hf::HfGwIndicator;
    switch (event) {
        case HF_EVENT_CALL_IND:
            return I::call;
        case HF_EVENT_CALLSETUP_IND:
            return I::callSetup;
        case HF_EVENT_CALLHELD_IND:
            return I::callHeld;
        case HF_EVENT_SERVICE_IND:
            return I::service;
        case HF_EVENT_BATTERY_IND:
            return I::battCharg;
        case HF_EVENT_SIGNAL_IND:
            return I::signal;
        case HF_EVENT_ROAM_IND:
            return I::roaming;
        default:
            return std::nullopt;
    }
}

std::vector<hf::HfGwFeature> toGwFeatures(uint32_t bits) {
    std::vector<hf::HfGwFeature> features;
    // The enum values are the bit masks themselves: 0x801 gives the features with values 1 and
    // 2048. Bits above 2048 are ignored.
    for (uint32_t bit = 1; bit <= 2048; bit <<= 1) {
        if (bits & bit) {
            features.push_back(static_cast<hf::HfGwFeature>(bit));
        }
    }
    return features;
}

std::vector<hf::HfGwHoldFeature> toHoldFeatures(uint8_t bits) {
    std::vector<hf::HfGwHoldFeature> features;
    // Here the enum value is the bit's position, not its mask: 0x12 has bits 1 and 4 set and gives
    // the values 1 and 4. Bit 7 is ignored.
    for (uint8_t i = 0; i < 7; ++i) {
        if (bits & (1u << i)) {
            features.push_back(static_cast<hf::HfGwHoldFeature>(i));
        }
    }
    return features;
}

}  // namespace ph
