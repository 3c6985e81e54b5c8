/*
 * Text file helpers for the tests, using binary mode both ways so that bytes come back unchanged.
 */
#include "supervisor/source/src/test/TestFiles.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/TestRoot.h"

namespace vigiluxtest {

std::string writeSystemFile(const std::string& systemPath, const std::string& text) {
    std::string path = testkit::prepare(systemPath);
    writeFile(path, text);
    return path;
}

void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, leaving no directory to create.
    if (!parent.empty()) {
        std::filesystem::create_directories(parent);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // A file that cannot be opened gives an empty string, just like an empty one.
    text << in.rdbuf();
    return text.str();
}

}  // namespace vigiluxtest
