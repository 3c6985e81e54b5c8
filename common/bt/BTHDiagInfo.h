// Identification record of the Bluetooth handset: eight fixed-size text fields,
// 90 bytes on the wire in this order.
#pragma once

#include <string>

struct BTHDiagInfo {
    char hw_nr[12] = {};
    char hw_zgs[4] = {};
    char hw_version[16] = {};
    char serialnr[15] = {};
    char sw_nr[12] = {};
    char sw_zgs[4] = {};
    char sw_version[16] = {};
    char e_version[11] = {};

    // Each field as name "[" text "] "; a field without a terminating zero ends at its size.
    std::string toString() const;

    template <class Archive>
    void serialize(Archive& ar) {
        ar(hw_nr, hw_zgs, hw_version, serialnr, sw_nr, sw_zgs, sw_version, e_version);
    }
};

static_assert(sizeof(BTHDiagInfo) == 90, "BTHDiagInfo is 90 bytes");
