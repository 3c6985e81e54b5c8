#pragma once

// The phone the dovrel tests connect, as the unit's database knows it.

#include "bt/BtAddress.h"

namespace phonetest {

const bt::BtAddress kPhone("00:11:22:33:44:55");

}  // namespace phonetest
