// While it exists, the storage syncs (tarn_platform_sync) of one path fail with an errno: of
// every path that begins with it when it ends in a dot (the temporary files of a file).
#pragma once

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "util/tarn_platform.h"

namespace testkit {

class SyncFailure {
public:
    SyncFailure(std::string path, int error) : m_path(std::move(path)), m_error(error) {
        tarn_platform_set_sync_hook(&SyncFailure::hook, this);
    }
    ~SyncFailure() { tarn_platform_set_sync_hook(nullptr, nullptr); }
    SyncFailure(const SyncFailure&) = delete;
    SyncFailure& operator=(const SyncFailure&) = delete;

    // How many syncs failed.
    int failed() const { return m_failed; }

private:
    static int hook(const char* path, void* arg) {
        auto* self = static_cast<SyncFailure*>(arg);
        const bool prefix = !self->m_path.empty() && self->m_path.back() == '.';
        if (prefix ? std::string(path).rfind(self->m_path, 0) != 0 : self->m_path != path) {
            return 0;
        }
        ++self->m_failed;
        errno = self->m_error;
        return -1;
    }

    const std::string m_path;
    const int m_error;
    std::atomic<int> m_failed{0};
};

}  // namespace testkit
