/*
 * Holds one indicator with a value that set keeps within the range of that indicator, and turns
 * the pair into log text. Values that arrive through serialize bypass set, so toString cannot rely
 * on the range and has a text for numbers beyond its tables.
 */
#include "hf/HfGwIndicatorValue.h"

#include "debug/OSW_debug.h"

namespace hf {
namespace {

// Highest value of each indicator 0 to 6.
const unsigned char kMaxValues[] = {1, 5, 1, 1, 5, 3, 2};

const char* const kCallSetupTexts[] = {"not currently in call set up", "an incoming call process ongoing",
                                       "an outgoing call set up is ongoing",
                                       "remote party being alerted in an outgoing call"};
const char* const kCallHeldTexts[] = {"no calls held", "call is placed on hold or active/held calls swapped",
                                      "call on hold, no active call"};

// N comes from the array itself, so the bound follows the table: a callSetup value of 3 finds the
// last text, while a received 9 gives "unknown: 9".
template <size_t N>
std::string stateText(const char* const (&texts)[N], unsigned char value) {
    return value < N ? std::string(texts[value]) : "unknown: " + std::to_string(value);
}

}  // namespace

HfGwIndicatorValue::HfGwIndicatorValue(HfGwIndicator indicator, unsigned char value) {
    set(indicator, value);
}

std::shared_ptr<HfGwIndicatorValue> HfGwIndicatorValue::clone() const {
    return std::make_shared<HfGwIndicatorValue>(*this);
}

void HfGwIndicatorValue::set(HfGwIndicator indicator, unsigned char value) {
    // Stored before any check, so an unknown indicator is kept too.
    m_indicator = indicator;
    auto index = static_cast<unsigned>(indicator);
    // The table holds single bytes, so sizeof equals its number of entries. An object constructed
    // with the unknown indicator and value 4 leaves here with value 0.
    if (index >= sizeof(kMaxValues)) {
        return;
    }
    // Signal allows up to 5, so 5 is kept; call allows up to 1, so 2 is logged and becomes 0.
    if (value <= kMaxValues[index]) {
        m_value = value;
        return;
    }
    OSW_ERROR("Wrong indicator value: ind[%s] val[%d], set default: 0", hf::toString(indicator), value);
    m_value = 0;
}

std::string HfGwIndicatorValue::toString() const {
    std::string text = std::string("id[") + hf::toString(m_indicator) + "]";
    switch (m_indicator) {
        case HfGwIndicator::call:
        case HfGwIndicator::service:
        case HfGwIndicator::roaming:
            // Any value other than 0 reads as yes, including one above 1 that was received
            // unchecked.
            return text + ", value[" + (m_value != 0 ? "yes" : "no") + "]";
        case HfGwIndicator::signal:
        case HfGwIndicator::battCharg:
            return text + ", value[" + std::to_string(m_value) + "]";
        case HfGwIndicator::callSetup:
            return text + ", value[" + stateText(kCallSetupTexts, m_value) + "]";
        case HfGwIndicator::callHeld:
            return text + ", value[" + stateText(kCallHeldTexts, m_value) + "]";
        default:
            return text + " | " + std::to_string(m_value);
    }
}

}  // namespace hf
