// The shared-library half of tarn_ub_probe.
#include <climits>
#include <cstdlib>

int ubProbeLibraryOverflow(int by) {
    // volatile keeps the sum from being worked out at compile time.
    volatile int largest = INT_MAX;
    return largest + by;
}

int ubProbeLibraryHeapOverflow(int by) {
    char* block = static_cast<char*>(std::malloc(4));
    // With by = 2 this is index 4, one past the block.
    block[by + 2] = 1;
    int first = block[0];
    std::free(block);
    return first;
}
