#pragma once

#include <string>

namespace logsnap {

// The trigger identifier: the only argument when it has exactly three characters, else "SYS".
std::string triggerId(int argc, char** argv);

}  // namespace logsnap
