#pragma once

namespace tarn {
namespace vigilux {

// Call after SIGSEGV was added to the loop's signal set: a SIGSEGV sent by kill (si_code <= 0) still
// reaches the set (clean shutdown); one raised by a real fault restores the default action and
// re-raises, so the fault is never looped on.
void installSegvGuard();

}  // namespace vigilux
}  // namespace tarn
