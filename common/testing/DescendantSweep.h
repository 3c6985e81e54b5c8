#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace testkit {

// The processes whose parent is parent, zombies included.
std::vector<pid_t> childrenOf(pid_t parent);

// What a test starts ends with the test. While a sweep lives, the test process is a child
// subreaper: a process whose parent ends (a killed script's last `sleep`) comes to the test
// process instead of running on below one of its ancestors. end(), at the test's end, kills
// whatever is still below the test process and reaps it (a DaemonProcess whose process it took
// then finds that process ended).
//
//   class ScriptTest : public ::testing::Test {
//       void TearDown() override { EXPECT_TRUE(m_sweep.end()); }
//       testkit::DescendantSweep m_sweep;
//   };
class DescendantSweep {
public:
    DescendantSweep();
    // The subreaper setting as it was before.
    ~DescendantSweep();
    DescendantSweep(const DescendantSweep&) = delete;
    DescendantSweep& operator=(const DescendantSweep&) = delete;

    // Kills and reaps the test process's children, in rounds (the children of each come to it as
    // it ends), until none is left; false when some are still there once the bound has passed.
    bool end(std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
    int m_wasSubreaper = 0;
};

}  // namespace testkit
