// The modem library's init record from kelvane's command line.
#pragma once

#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_controll.h"

namespace nad {

// Fills the record from one "--nadconfig=" argument; `arguments` are all program arguments
// (their "--debug=" words add features and log options). False, with the record untouched,
// when the argument is not a "--nadconfig=" one. Sets `standalone` on the word "standalone".
bool applyNadConfig(const std::string& argument, const std::vector<std::string>& arguments,
                    gsm_params_t& params, bool& standalone);

}  // namespace nad
