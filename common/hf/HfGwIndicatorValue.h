// One gateway indicator with its value.
#pragma once

#include <memory>
#include <string>

#include "hf/HfLink.h"
#include "hf/HfTypes.h"

namespace hf {

class HfGwIndicatorValue {
public:
    HfGwIndicatorValue() = default;
    // Starts from the default and calls set.
    HfGwIndicatorValue(HfGwIndicator indicator, unsigned char value);
    HfGwIndicatorValue(const HfGwIndicatorValue&) = default;
    HfGwIndicatorValue& operator=(const HfGwIndicatorValue&) = default;
    virtual ~HfGwIndicatorValue() = default;

    virtual std::shared_ptr<HfGwIndicatorValue> clone() const;

    // Stores the indicator; a value outside its range is logged and replaced by 0. For
    // indicator 7 or more the value stays as it was.
    void set(HfGwIndicator indicator, unsigned char value);
    std::string toString() const;

    HfGwIndicator getIndicator() const { return m_indicator; }
    unsigned char getValue() const { return m_value; }

    // Read as received: the range is not checked.
    template <class Archive>
    void serialize(Archive& ar) {
        ar(m_indicator, m_value);
    }

private:
    HfGwIndicator m_indicator = HfGwIndicator::unknown;
    unsigned char m_value = 0;
};

}  // namespace hf
