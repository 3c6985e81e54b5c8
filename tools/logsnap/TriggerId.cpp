/*
 * Picks the trigger identifier from the arguments; its length is counted in bytes.
 */
#include "tools/logsnap/TriggerId.h"

#include <cstring>

namespace logsnap {

std::string triggerId(int argc, char** argv) {
    if (argc == 2 && argv[1] != nullptr && std::strlen(argv[1]) == 3) {
        return argv[1];
    }
    return "SYS";
}

}  // namespace logsnap
