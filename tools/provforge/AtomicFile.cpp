/*
 * Replaces a file by writing a temporary one beside it and renaming that, and removes the
 * temporary file on failure.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace provforge {

namespace {

bool writeAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& content) {
    if (path.empty() || path.back() == '/') {
        return false;
    }
    // Staying in the same directory keeps the rename within one file system. mkstemp fills in the
    // X characters, hence the writable copy.
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        return false;
    }
    // mkstemp creates the file for its owner only, so the mode is widened for other readers.
    // Syncing before the rename keeps the final name from pointing at unwritten data.
    bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, content) && fsync(fd) == 0;
    // close stands first so that it runs even after a failure.
    ok = (close(fd) == 0) && ok;
    if (ok && std::rename(name.data(), path.c_str()) == 0) {
        return true;
    }
    unlink(name.data());
    return false;
}

}  // namespace provforge
