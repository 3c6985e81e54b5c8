#include "AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace config {

namespace {

bool fail(std::string& error, const std::string& what, const std::string& path) {
    error = what + " " + path + ": " + std::strerror(errno);
    return false;
}

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string writeTemporary(const std::string& path, const std::string& content, std::string& error) {
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());  // mode 0600
    if (fd < 0) {
        fail(error, "cannot create", temp);
        return std::string();
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(error, "cannot write", temp);
            ::close(fd);
            ::unlink(temp.c_str());
            return std::string();
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        fail(error, "cannot sync", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return std::string();
    }
    if (::close(fd) != 0) {
        fail(error, "cannot close", temp);
        ::unlink(temp.c_str());
        return std::string();
    }
    return temp;
}

bool commitTemporary(const std::string& temp, const std::string& path, std::string& error) {
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        fail(error, "cannot rename to", path);
        ::unlink(temp.c_str());
        return false;
    }
    int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    std::string temp = writeTemporary(path, content, error);
    return !temp.empty() && commitTemporary(temp, path, error);
}

}  // namespace config
