// Test entry point: every test gets a private TARN_ROOT (unless one is given), so tests run in
// parallel and in any order, and never touch the host's /tmp, /dev or /var paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "debug/OSW_debugTest.h"
#include "testing/TestRoot.h"

namespace {

// A fresh root per test: what one test leaves behind cannot reach the next.
class PrivateRoot : public ::testing::EmptyTestEventListener {
public:
    explicit PrivateRoot(bool given) : m_given(given) {}

    void OnTestStart(const ::testing::TestInfo&) override {
        if (m_given) {
            return;
        }
        char dir[] = "/tmp/tr.XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            std::abort();
        }
        m_dir = dir;
        setenv("TARN_ROOT", dir, 1);
        // Programs that tests start keep their stderr too.
        setenv("TARN_DEBUG_KEEP_STDERR", "1", 1);
        std::filesystem::create_directories(m_dir + "/tmp");
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (!m_dir.empty() && std::getenv("TARN_KEEP_ROOT") == nullptr) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
        m_dir.clear();
    }

private:
    const bool m_given;
    std::string m_dir;
};

}  // namespace

int main(int argc, char** argv) {
    // GoogleTest reports on stderr: the log layer must never redirect it in a test process.
    OSW_debugKeepStderr(1);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    ::testing::UnitTest::GetInstance()->listeners().Append(
        new PrivateRoot(std::getenv("TARN_ROOT") != nullptr));
    return RUN_ALL_TESTS();
}
