// Stand-alone driver for fuzz targets in the ordinary (gcc, sanitizer) build: runs the
// target over every file given on the command line (a corpus) and then over a fixed
// number of pseudo-random inputs, so each target runs in CTest as a regression test.
// With -dict=<file> every other random input is made of the dictionary's entries; -max_len=<n>
// bounds the random inputs (default 600 bytes); other libFuzzer flags are ignored.
// With clang and TARN_FUZZ=ON the same targets link with libFuzzer instead.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "FuzzDictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    long iterations = 20000;
    if (const char* env = std::getenv("TARN_FUZZ_ITERATIONS")) {
        iterations = std::strtol(env, nullptr, 10);
    }
    std::size_t maxLength = 600;
    std::vector<std::string> dictionary;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-dict=", 6) == 0) {
            dictionary = testkit::readFuzzDictionary(argv[i] + 6);
            if (dictionary.empty()) {
                std::fprintf(stderr, "fuzz driver: no entries in %s\n", argv[i] + 6);
                return 2;
            }
            continue;
        }
        if (std::strncmp(argv[i], "-max_len=", 9) == 0) {
            maxLength = std::strtoul(argv[i] + 9, nullptr, 10);
            continue;
        }
        if (argv[i][0] == '-') {
            continue;
        }
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++files;
    }
    std::mt19937 rng(12345);
    std::vector<uint8_t> buf;
    long fromDictionary = 0;
    for (long n = 0; n < iterations; ++n) {
        if (!dictionary.empty() && n % 2 == 1) {
            const std::string input = testkit::fuzzInputOf(dictionary, maxLength, rng);
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
            ++fromDictionary;
            continue;
        }
        size_t len = rng() % maxLength;
        buf.resize(len);
        // Mostly printable bytes with some control characters and high bytes.
        for (auto& b : buf) {
            unsigned r = rng() % 100;
            b = static_cast<uint8_t>(r < 70 ? 32 + rng() % 95
                                            : (r < 85 ? "\r\n\",:;+ 0"[rng() % 9] : rng() % 256));
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::printf("fuzz driver: %d corpus files, %ld random inputs (%ld of dictionary entries)\n", files,
                iterations, fromDictionary);
    return 0;
}
