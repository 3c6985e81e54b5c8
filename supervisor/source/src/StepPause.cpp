/*
 * Stops the process with SIGSTOP at the step an environment entry names; the entry must equal the
 * step, or step and program joined by one space, as in "exec demo".
 */
#include "supervisor/source/src/StepPause.h"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace tarn {
namespace vigilux {

bool isPauseStep(const char* step, const char* program) {
    const char* wanted = std::getenv("TARN_VIGILUX_PAUSE_AT");
    if (wanted == nullptr) {
        return false;
    }
    std::string name = program == nullptr ? std::string(step) : std::string(step) + " " + program;
    return name == wanted;
}

void pauseAtStep(const char* step, const char* program) {
    if (isPauseStep(step, program)) {
        raise(SIGSTOP);
    }
}

}  // namespace vigilux
}  // namespace tarn
