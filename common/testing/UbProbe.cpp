// Sanitizer reports on request, for the test that every report of a program a test starts reaches
// its log_path: undefined behaviour ("undefined") or a heap overflow ("overflow"), in this program
// or in a shared library it uses ("library-undefined", "library-overflow").
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int ubProbeLibraryOverflow(int by);
int ubProbeLibraryHeapOverflow(int by);

int main(int argc, char** argv) {
    std::string what = argc == 2 ? argv[1] : "";
    volatile int largest = INT_MAX;
    int result = 0;
    if (what == "undefined") {
        result = largest + argc;
    } else if (what == "overflow") {
        char* block = static_cast<char*>(std::malloc(4));
        block[argc + 2] = 1;
        result = block[0];
        std::free(block);
    } else if (what == "library-undefined") {
        result = ubProbeLibraryOverflow(argc);
    } else if (what == "library-overflow") {
        result = ubProbeLibraryHeapOverflow(argc);
    } else {
        std::fprintf(stderr, "usage: tarn_ub_probe [library-]undefined|overflow\n");
        return 2;
    }
    std::printf("%d\n", result);
    return 0;
}
