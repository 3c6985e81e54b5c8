#pragma once

namespace tarn {
namespace vigilux {

// A test seam: where the environment entry TARN_VIGILUX_PAUSE_AT names the step, vigilux stops
// itself there (SIGSTOP) until it is continued, so that a signal sent meanwhile arrives at exactly
// that step of its start or stop. Steps: "main", "logs", "handler", "start <program>", "loop",
// "shutdown", "kill <program>", "exit"; and "exec <program>", where the child started for the program
// stops itself before its exec.
void pauseAtStep(const char* step, const char* program = nullptr);
// Whether the entry names that step.
bool isPauseStep(const char* step, const char* program = nullptr);

}  // namespace vigilux
}  // namespace tarn
