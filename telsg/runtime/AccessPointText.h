#pragma once

#include <string>
#include <vector>

#include "telsg/gen/ConnectivityTypes.h"

// The access point for the debug log as chunks of about 256 characters, every field shown
// ("n/a" when unset); the password and user id are masked.
std::vector<std::string> toMultinineString(const communication::connectivity::InternetAccessPoint& iap);
