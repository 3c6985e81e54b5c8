// Conversions between the stack kit's address record and bt::BtAddress.
#pragma once

#include <string>

#include "BtAddress.h"
#include "btkit.h"

namespace bt {

BtAddress toBtAddress(const BD_ADDR& address);
BD_ADDR toBdAddr(const BtAddress& address);
// "0A:1B:2C:3D:4E:5F", octet 5 first.
std::string addressText(const BD_ADDR& address);

}  // namespace bt
