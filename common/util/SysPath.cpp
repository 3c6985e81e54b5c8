/*
 * Puts tarn_root(), without its trailing slashes, before absolute paths ("/r/" and "/tmp/x" give
 * "/r/tmp/x"); relative and empty paths return unchanged.
 */
#include "util/SysPath.h"

#include <cstdlib>

#include "util/tarn_path.h"

namespace util {

std::string sysPath(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return path;
    }
    std::string root = tarn_root();
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root + path;
}

}  // namespace util
