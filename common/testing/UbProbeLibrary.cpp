// The shared-library half of tarn_ub_probe.
#include <climits>

int ubProbeLibraryOverflow(int by) {
    volatile int largest = INT_MAX;
    return largest + by;
}
