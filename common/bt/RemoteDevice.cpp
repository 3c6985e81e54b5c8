/*
 * Builds a one-line text of a device, with flags as words and cod in hex: 255 gives 0xff.
 */
#include "bt/RemoteDevice.h"

#include <cstdio>

namespace bt {

std::string RemoteDevice::toString() const {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    // Holds 0x, eight digits and the terminator.
    char codText[16];
    std::snprintf(codText, sizeof(codText), "0x%x", cod);
    return "addr[" + address.toString() + "] name[" + name + "] paired[" + flag(paired) + "] trusted[" +
           flag(trusted) + "] inRange[" + flag(inRange) + "] connected[" + flag(connected) + "] cod[" +
           codText + "]";
}

}  // namespace bt
