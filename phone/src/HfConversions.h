// Conversions between the kit's hands-free values and the hf records of the gateway interface.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hf/HfTypes.h"

namespace ph {

// A +CME ERROR code (3GPP TS 27.007) as hf::CmeError; codes without a counterpart give unknown.
hf::CmeError toCmeError(uint8_t cmeCode);
hf::NumberFormat toNumberFormat(uint8_t typeOfNumber);
hf::CallStatus toCallStatus(uint8_t state);
hf::CallMode toCallMode(uint8_t mode);
uint8_t toHfHoldAction(hf::HoldAction action);
// Response-and-hold request toward the kit (0 hold, 1 accept, 2 reject) and the phone's state back.
uint8_t toKitRespHold(hf::RespHoldAction action);
hf::RespHoldAction fromKitRespHold(uint8_t state);
// An announced indicator kind, or none for kinds the gateway does not pass on.
std::optional<hf::HfGwIndicator> indicatorOfKind(uint8_t kind);
// The indicator of an indicator event (14 to 16, 22 to 25), or none.
std::optional<hf::HfGwIndicator> indicatorOfEvent(uint8_t event);
std::vector<hf::HfGwFeature> toGwFeatures(uint32_t bits);
std::vector<hf::HfGwHoldFeature> toHoldFeatures(uint8_t bits);

}  // namespace ph
