// A fresh working directory under the test's TARN_ROOT, with "data" and "gpcs-db".
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/TestRoot.h"

namespace configtest {

// Gives the tests a scratch directory and whole-file reads and writes in binary mode, so bytes
// compare unchanged.
inline std::string makeWorkDir() {
    std::string dir = testkit::root() + "/work.XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable buffer.
    if (mkdtemp(dir.data()) == nullptr) {
        return std::string();
    }
    mkdir((dir + "/data").c_str(), 0700);
    mkdir((dir + "/gpcs-db").c_str(), 0700);
    return dir;
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace configtest
