/*
 * Replaces a file by writing a temporary one and then committing it over the target. The cause of
 * a failure travels in errno from the tarn_file calls to the error code of the result, while the
 * message text is built on the way.
 */
#include "config/src/AtomicFile.h"

#include <limits.h>

#include <cerrno>
#include <cstring>

#include "util/tarn_file.h"

namespace config {

namespace {

// Keeps errno for the caller.
void fail(std::string& error, const std::string& what, const std::string& path) {
    // Building the message may change errno, which writeFileAtomically() still reads afterwards.
    const int saved = errno;
    error = what + " " + path + ": " + std::strerror(saved);
    errno = saved;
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

FileWrite writeFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    FileWrite result;
    const std::string temp = writeTemporary(path, content, error);
    if (temp.empty()) {
        result.error = std::error_code(errno, std::system_category());
        return result;
    }
    const int committed = tarn_file_commit(temp.c_str(), path.c_str());
    if (committed == TARN_FILE_NOT_STORED) {
        fail(error, "cannot put in place", path);
    } else if (committed == TARN_FILE_NOT_DURABLE) {
        fail(error, "put in place, but cannot sync the directory of", path);
    }
    // A file that is in place but not durable counts as stored and still carries an error, so
    // callers have to look at both fields.
    result.stored = committed != TARN_FILE_NOT_STORED;
    if (committed != TARN_FILE_STORED) {
        result.error = std::error_code(errno, std::system_category());
    }
    return result;
}

}  // namespace config
