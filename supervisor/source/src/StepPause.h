#pragma once

namespace tarn {
namespace vigilux {

// A test seam: where the environment entry TARN_VIGILUX_PAUSE_AT names the step, vigilux stops
// itself there (SIGSTOP) until it is continued, so that a signal sent meanwhile arrives at exactly
// that step of its start or stop. Steps: "main", "logs", "handler", "start <program>", "loop",
// "shutdown", "kill <program>", "exit".
void pauseAtStep(const char* step, const char* program = nullptr);

}  // namespace vigilux
}  // namespace tarn
