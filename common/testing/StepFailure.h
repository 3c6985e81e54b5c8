// While it exists, the file layer's steps named fail (with ENOSPC unless another errno is given)
// on the names that begin as given; a "read" step fails the read of that file.
#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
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

    explicit StepFailure(Steps steps) : m_state(new State{std::move(steps)}) {
        tarn_file_set_step_hook(&StepFailure::hook, m_state);
    }
    // A thread of the code under test may have taken the hook just before it was cleared: what the
    // hook reads outlives the object, kept until the process ends.
    ~StepFailure() {
        tarn_file_set_step_hook(nullptr, nullptr);
        static std::vector<std::unique_ptr<State>> ended;
        ended.emplace_back(m_state);
    }
    StepFailure(const StepFailure&) = delete;
    StepFailure& operator=(const StepFailure&) = delete;

    // How many steps failed.
    int failed() const { return m_state->failed; }

private:
    struct State {
        const Steps steps;
        std::atomic<int> failed{0};
    };

    static int hook(const char* step, const char* path, void* arg) {
        auto* state = static_cast<State*>(arg);
        for (const Failing& f : state->steps) {
            if (f.step == step && std::string(path).rfind(f.name, 0) == 0) {
                ++state->failed;
                errno = f.error;
                return -1;
            }
        }
        return 0;
    }

    State* const m_state;
};

}  // namespace testkit
