// Parameters of phonebook pulls and the application parameters received with a response.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cereal/types/array.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "hf/pbap/PbapLink.h"
#include "hf/pbap/PbapTypes.h"
#include "util/event/WireValue.h"

namespace pbap {

// Request for a whole phonebook. The member initialisers describe a new object, not a cleared one:
// see format.
class PullPbParams {
public:
    PullPbParams() = default;
    PullPbParams(const PullPbParams&) = default;
    PullPbParams& operator=(const PullPbParams&) = default;
    virtual ~PullPbParams() = default;
    // Returns a separate copy, so changing it leaves this object alone. A subclass has to override
    // it to keep its own fields.
    virtual std::shared_ptr<PullPbParams> clone() const { return std::make_shared<PullPbParams>(*this); }

    // Empties the texts and lists and sets the numbers (format too) to 0.
    void clear();
    std::string toString() const;

    // max travels before offset.
    template <class Archive>
    void serialize(Archive& ar) {
        // One function both writes and reads, so the two orders cannot drift apart. Changing the
        // order or a type breaks exchange with a side built with the old one.
        ar(name, filter, format, max, offset, util::wireValue(reset_mc), v_select, v_selct_op);
    }

    std::string name;
    std::vector<VcardSelectorBit> filter;
    // f30 on construction, but clear() sets f21. Code that reuses an object has to set the format
    // again if it wants f30.
    VcardFormat format = VcardFormat::f30;
    std::uint16_t max = 0;
    std::uint16_t offset = 0;
    bool reset_mc = false;
    std::vector<VcardSelectorBit> v_select;
    VcardSelectorOper v_selct_op = VcardSelectorOper::sOr;
};

// Request for a list of entries in one folder, with an optional search and a sort order.
class PullVcardListingParams {
public:
    PullVcardListingParams() = default;
    PullVcardListingParams(const PullVcardListingParams&) = default;
    PullVcardListingParams& operator=(const PullVcardListingParams&) = default;
    virtual ~PullVcardListingParams() = default;
    virtual std::shared_ptr<PullVcardListingParams> clone() const {
        return std::make_shared<PullVcardListingParams>(*this);
    }

    // Goes back to the initialisers below without exceptions, unlike PullPbParams::clear(): order
    // becomes alpha again, not 0.
    void clear() { *this = PullVcardListingParams(); }
    std::string toString() const;

    template <class Archive>
    void serialize(Archive& ar) {
        ar(folder, search_attr, search_val, order, max, offset, util::wireValue(reset_mc), v_select,
           v_selct_op);
    }

    std::string folder;
    VcardSearchAttribute search_attr = VcardSearchAttribute::name;
    std::string search_val;
    VcardSortOrder order = VcardSortOrder::alpha;
    std::uint16_t max = 0;
    std::uint16_t offset = 0;
    bool reset_mc = false;
    std::vector<VcardSelectorBit> v_select;
    VcardSelectorOper v_selct_op = VcardSelectorOper::sOr;
};

// Values received with a response. The numbers start at the top of their range and not at 0, so
// the defaults must not be taken as counts.
class ParamsRxFlags {
public:
    using Counter = std::array<std::uint8_t, 16>;

    ParamsRxFlags() = default;
    ParamsRxFlags(const ParamsRxFlags&) = default;
    ParamsRxFlags& operator=(const ParamsRxFlags&) = default;
    virtual ~ParamsRxFlags() = default;
    virtual std::shared_ptr<ParamsRxFlags> clone() const { return std::make_shared<ParamsRxFlags>(*this); }

    void clear() { *this = ParamsRxFlags(); }
    std::string toString() const;

    // The three 16-byte fields travel raw, without a count.
    template <class Archive>
    void serialize(Archive& ar) {
        // Without a count, both sides have to agree on the 16 bytes per field; a change to Counter
        // shifts everything read after the first of them.
        ar(flags, newMissedCalls, pbkSize, dbIdentifier, primaryCounter, secondaryCounter);
    }

    std::vector<ParamsRxFlag> flags;
    // A new object shows 255 missed calls until a value is set; 0 is left free as a real count.
    std::uint8_t newMissedCalls = 255;
    std::uint16_t pbkSize = 65535;
    Counter dbIdentifier{};
    Counter primaryCounter{};
    Counter secondaryCounter{};
};

}  // namespace pbap
