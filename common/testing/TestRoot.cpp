/*
 * Turns system and build paths into ones a test can use, and gives a fuzz process a root of its
 * own, which is published through the TARN_ROOT environment variable and deleted at exit.
 */
#include "testing/TestRoot.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "util/tarn_path.h"

namespace testkit {

std::string root() {
    return tarn_root();
}

std::string prepare(const std::string& systemPath) {
    std::string full = util::sysPath(systemPath);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    return full;
}

void enterFuzzRoot(const std::string& target) {
    // Static and constructed before the exit handler is registered, so it is still alive when the
    // handler reads it.
    static std::string dir;
    dir = (access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/") + target + ".XXXXXX";
    // mkdtemp replaces the six X in place, so dir holds the real name afterwards.
    if (mkdtemp(dir.data()) == nullptr) {
        std::terminate();
    }
    setenv("TARN_ROOT", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/tmp");
    // Registered before the target's objects that use it: removed after they are gone.
    std::atexit([] {
        // With an error code, remove_all reports a failed removal without throwing out of the exit
        // handler.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
}

std::string binary(const std::string& relative) {
    return std::string(TARN_BINARY_DIR) + "/" + relative;
}

}  // namespace testkit
