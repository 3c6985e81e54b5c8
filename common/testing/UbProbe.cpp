// Undefined behaviour on request, for the test that every sanitizer report of a program a test
// starts reaches its log_path: a signed overflow in this program ("program") or in a shared
// library it uses ("library").
#include <climits>
#include <cstdio>
#include <cstring>

int ubProbeLibraryOverflow(int by);

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarn_ub_probe program|library\n");
        return 2;
    }
    volatile int largest = INT_MAX;
    int sum = std::strcmp(argv[1], "library") == 0 ? ubProbeLibraryOverflow(argc) : largest + argc;
    std::printf("%d\n", sum);
    return 0;
}
