// C++ symbol demangling for the backtrace writer.
#include <cxxabi.h>

#include "debug/OSW_debugSink.h"

extern "C" char* OSW_debugDemangle(const char* name, char** buffer, size_t* length) {
    if (name == nullptr || buffer == nullptr || length == nullptr) {
        return nullptr;
    }
    int status = 0;
    char* result = abi::__cxa_demangle(name, *buffer, length, &status);
    if (status != 0 || result == nullptr) {
        return nullptr;
    }
    *buffer = result;  // the demangler may have grown it
    return result;
}
