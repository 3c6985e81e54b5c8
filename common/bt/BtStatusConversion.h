// Conversions between the stack's status codes and util::Status.
#pragma once

#include "util/Status.h"

namespace bt {

// Named stack codes map to their util::Status; every other code to 25 (no named value).
util::Status toStatus(unsigned long btStatus);
// The inverse of the named pairs; values without a stack code give 32.
unsigned long toBtStatus(util::Status status);

}  // namespace bt
