#include "config/src/AtomicFile.h"

#include <limits.h>

#include <cerrno>
#include <cstring>

#include "util/tarn_file.h"

namespace config {

namespace {

// Keeps errno for the caller.
bool fail(std::string& error, const std::string& what, const std::string& path) {
    const int saved = errno;
    error = what + " " + path + ": " + std::strerror(saved);
    errno = saved;
    return false;
}

}  // namespace

std::string writeTemporary(const std::string& path, const std::string& content, std::string& error) {
    char temp[PATH_MAX];
    if (tarn_file_write_temp(path.c_str(), content.data(), content.size(), 0600, temp, sizeof(temp)) != 0) {
        fail(error, "cannot write a temporary file for", path);
        return std::string();
    }
    return temp;
}

bool commitTemporary(const std::string& temp, const std::string& path, std::string& error) {
    if (tarn_file_commit(temp.c_str(), path.c_str()) != 0) {
        return fail(error, "cannot put in place", path);
    }
    return true;
}

std::error_code writeFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    std::string temp = writeTemporary(path, content, error);
    if (temp.empty() || !commitTemporary(temp, path, error)) {
        return std::error_code(errno, std::system_category());
    }
    return std::error_code();
}

}  // namespace config
