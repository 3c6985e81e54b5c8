// A program that loads a sanitized module (dlopen), as the daemons' tests load theirs, and links
// nothing that exports its own symbols: the module's overflow reaches log_path only when the
// program exports the runtimes' symbols to it.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarn_dlopen_probe <module>\n");
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW);
    if (module == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    auto overflow = reinterpret_cast<int (*)(int)>(dlsym(module, "dlopenProbeHeapOverflow"));
    if (overflow == nullptr) {
        std::fprintf(stderr, "dlsym: %s\n", dlerror());
        return 3;
    }
    std::printf("%d\n", overflow(argc));
    return 0;
}
