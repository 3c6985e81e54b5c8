// Stand-alone driver for fuzz targets in the ordinary (gcc, sanitizer) build: runs the
// target over every file given on the command line (a corpus) and then over a fixed
// number of pseudo-random inputs, so each target runs in CTest as a regression test.
// With clang and TARN_FUZZ=ON the same targets link with libFuzzer instead.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    long iterations = 20000;
    if (const char* env = std::getenv("TARN_FUZZ_ITERATIONS")) {
        iterations = std::strtol(env, nullptr, 10);
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::mt19937 rng(12345);
    std::vector<uint8_t> buf;
    for (long n = 0; n < iterations; ++n) {
        size_t len = rng() % 600;
        buf.resize(len);
        // Mostly printable bytes with some control characters and high bytes.
        for (auto& b : buf) {
            unsigned r = rng() % 100;
            b = static_cast<uint8_t>(r < 70 ? 32 + rng() % 95
                                            : (r < 85 ? "\r\n\",:;+ 0"[rng() % 9] : rng() % 256));
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::printf("fuzz driver: %d corpus files, %ld random inputs\n", argc - 1, iterations);
    return 0;
}
