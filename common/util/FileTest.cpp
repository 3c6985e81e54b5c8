// Atomic file replacement: content and mode, the old file kept on failure, no temporary left.

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/TestRoot.h"
#include "util/tarn_file.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int entriesIn(const std::string& dir) {
    int count = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        count += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    }
    if (d) {
        closedir(d);
    }
    return count;
}

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(testkit::root().c_str()), 0);
        ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
    }
    std::string m_dir = "atomic";
    std::string m_path = m_dir + "/state.bin";
};

TEST_F(AtomicFileTest, ReplacesWholeWithModeAndLeavesNothingElse) {
    ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "old", 3, 0644), 0);
    const std::string bytes("new\0content", 11);
    ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), bytes.data(), bytes.size(), 0600), 0);
    EXPECT_EQ(readFile(m_path), bytes);
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entriesIn(m_dir), 1);
}

TEST_F(AtomicFileTest, UncommittedTemporaryLeavesTheOldFile) {
    ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "old", 3, 0600), 0);
    char temp[PATH_MAX];
    ASSERT_EQ(tarn_file_write_temp(m_path.c_str(), "half", 4, 0600, temp, sizeof(temp)), 0);
    EXPECT_EQ(readFile(m_path), "old");
    ASSERT_EQ(tarn_file_commit(temp, m_path.c_str()), 0);
    EXPECT_EQ(readFile(m_path), "half");
}

TEST_F(AtomicFileTest, FailuresSetErrnoAndKeepTheOldFile) {
    ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "old", 3, 0600), 0);
    const int besideBefore = entriesIn(".");
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {"missing/state.bin", ENOENT},
        {m_dir + "/", EINVAL},
        {"", EINVAL},
        {m_dir, EISDIR},  // rename of a file over a directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(tarn_file_write_atomic(c.path.c_str(), "x", 1, 0600), -1);
        EXPECT_EQ(errno, c.error);
    }
    char small[8];
    EXPECT_EQ(tarn_file_write_temp(m_path.c_str(), "x", 1, 0600, small, sizeof(small)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(readFile(m_path), "old");
    EXPECT_EQ(entriesIn(m_dir), 1);
    EXPECT_EQ(entriesIn("."), besideBefore);
}

}  // namespace
