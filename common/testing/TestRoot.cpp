#include "testing/TestRoot.h"

#include <filesystem>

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

std::string binary(const std::string& relative) {
    return std::string(TARN_BINARY_DIR) + "/" + relative;
}

}  // namespace testkit
