/*
 * Joins the record's fields into one string through a helper whose template parameter takes each
 * array's size, which bounds the search for the terminating zero.
 */
#include "bt/BTHDiagInfo.h"

#include <cstring>

namespace {

template <size_t N>
std::string field(const char* name, const char (&text)[N]) {
    return std::string(name) + "[" + std::string(text, strnlen(text, N)) + "] ";
}

}  // namespace

std::string BTHDiagInfo::toString() const {
    return field("hw_nr", hw_nr) + field("hw_zgs", hw_zgs) + field("hw_version", hw_version) +
           field("serialnr", serialnr) + field("sw_nr", sw_nr) + field("sw_zgs", sw_zgs) +
           field("sw_version", sw_version) + field("e_version", e_version);
}
