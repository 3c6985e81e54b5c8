// The program's own handlers for a call of a pure or deleted virtual function.
#include <exception>

#include "debug/OSW_debug.h"

extern "C" void __cxa_pure_virtual() {
    OSW_ERROR("pure virtual method called from:");
    OSW_logBacktrace();
    std::terminate();
}

extern "C" void __cxa_deleted_virtual() {
    OSW_ERROR("deleted virtual method called from:");
    OSW_logBacktrace();
    std::terminate();
}
