// While it exists, the file layer's steps named fail (with ENOSPC unless another errno is given)
// on the names that begin as given; a "read" step fails the read of that file.
#pragma once

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "util/tarn_file.h"

namespace testkit {

class StepFailure {
public:
    struct Failing {
        std::string step;
        std::string name;
        int error = ENOSPC;
    };
    using Steps = std::vector<Failing>;

    explicit StepFailure(Steps steps) : m_steps(std::move(steps)) {
        tarn_file_set_step_hook(&StepFailure::hook, this);
    }
    ~StepFailure() { tarn_file_set_step_hook(nullptr, nullptr); }
    StepFailure(const StepFailure&) = delete;
    StepFailure& operator=(const StepFailure&) = delete;

    // How many steps failed.
    int failed() const { return m_failed; }

private:
    static int hook(const char* step, const char* path, void* arg) {
        auto* self = static_cast<StepFailure*>(arg);
        for (const Failing& f : self->m_steps) {
            if (f.step == step && std::string(path).rfind(f.name, 0) == 0) {
                ++self->m_failed;
                errno = f.error;
                return -1;
            }
        }
        return 0;
    }

    const Steps m_steps;
    std::atomic<int> m_failed{0};
};

}  // namespace testkit
