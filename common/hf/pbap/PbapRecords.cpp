/*
 * Resets the pull parameters and writes the phonebook records as text for logs, with small helpers
 * turning numbers and flag lists into strings.
 */
#include "hf/pbap/PbapRecords.h"

#include "hf/LogField.h"

namespace pbap {
namespace {

using logtext::field;

std::string number(unsigned value) {
    return std::to_string(value);
}

template <class T>
std::string list(const std::vector<T>& values) {
    std::string text;
    for (T value : values) {
        // Each name is followed by a space, the last one included; an empty list gives an empty
        // text.
        text += std::string(toString(value)) + " ";
    }
    return text;
}

}  // namespace

void PullPbParams::clear() {
    *this = PullPbParams();
    // The field initialiser gives f30, so a cleared object differs from a new one in this field.
    format = VcardFormat::f21;
}

std::string PullPbParams::toString() const {
    // pbap:: is needed because the member toString hides the free functions of that name. The text
    // puts offset before max, the reverse of the stored order.
    return field("name", name) + field("filter", list(filter)) + field("offset", number(offset)) +
           field("max", number(max)) + field("reset_mc", number(reset_mc)) +
           field("v_select", list(v_select)) + field("v_selct_op", pbap::toString(v_selct_op));
}

std::string PullVcardListingParams::toString() const {
    return field("folder", folder) + field("search_attr", pbap::toString(search_attr)) +
           field("search_val", search_val) + field("order", pbap::toString(order)) +
           field("offset", number(offset)) + field("max", number(max)) + field("reset_mc", number(reset_mc)) +
           field("v_select", list(v_select)) + field("v_selct_op", pbap::toString(v_selct_op));
}

std::string ParamsRxFlags::toString() const {
    return field("flags", list(flags)) + field("newMissedCalls", number(newMissedCalls)) +
           field("pbkSize", number(pbkSize));
}

}  // namespace pbap
