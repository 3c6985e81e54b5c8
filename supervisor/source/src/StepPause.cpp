#include "supervisor/source/src/StepPause.h"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace tarn {
namespace vigilux {

void pauseAtStep(const char* step, const char* program) {
    const char* wanted = std::getenv("TARN_VIGILUX_PAUSE_AT");
    if (wanted == nullptr) {
        return;
    }
    std::string name = program == nullptr ? std::string(step) : std::string(step) + " " + program;
    if (name == wanted) {
        raise(SIGSTOP);
    }
}

}  // namespace vigilux
}  // namespace tarn
