/* A module that logs when it is loaded (the loader holds its lock meanwhile). The log layer's
 * functions come from the program that loads it. */
#include "debug/OSW_debug.h"

__attribute__((constructor)) static void dlopenModuleLoaded(void) {
    OSW_debugOut(0, "%s() module loaded", "dlopenModuleLoaded");
}
