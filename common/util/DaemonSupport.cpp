#include "util/DaemonSupport.h"

#include <stdexcept>
#include <string>

#include "debug/OSW_debug.h"

namespace util {

void requireOpened(bool opened, const char* what) {
    if (!opened) {
        OSW_ERROR("failed to connect to %s", what);
        throw std::runtime_error(std::string("failed to connect to ") + what);
    }
}

}  // namespace util
