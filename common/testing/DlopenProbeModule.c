/* The module tarn_dlopen_probe loads: a heap overflow on request. */
#include <stdlib.h>

int dlopenProbeHeapOverflow(int by);

int dlopenProbeHeapOverflow(int by) {
    char* block = malloc(4);
    block[by + 2] = 1;
    int result = block[0];
    free(block);
    return result;
}
