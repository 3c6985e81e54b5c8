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
#include <vector>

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

// Temporary files that a writer killed before its rename left behind, each a whole copy of
// the data, go when the file is next written or cleaned at start; other files stay.
TEST_F(AtomicFileTest, StaleTemporariesOfTheFileGoAtTheNextWriteOrClean) {
    const std::vector<std::string> stale{"state.bin.a1B2c3", "state.bin.XXXXXX", "state.bin.000000"};
    const std::vector<std::string> kept{"state.bin.a1B2c",  "state.bin.a1B2c3d", "state.bin.a1-2c3",
                                        "state.bin~a1B2c3", "other.bin.a1B2c3",  "xstate.bin.a1B2c3"};
    auto lay = [&] {
        for (const auto& names : {stale, kept}) {
            for (const std::string& name : names) {
                std::ofstream(m_dir + "/" + name) << "secret";
            }
        }
        ASSERT_EQ(mkdir((m_dir + "/state.bin.dirABC").c_str(), 0700), 0);
    };
    for (bool byWrite : {true, false}) {
        SCOPED_TRACE(byWrite ? "write" : "clean");
        ASSERT_NO_FATAL_FAILURE(lay());
        if (byWrite) {
            ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "new", 3, 0600), 0);
            EXPECT_EQ(readFile(m_path), "new");
        } else {
            EXPECT_EQ(tarn_file_remove_stale_temps(m_path.c_str()), static_cast<int>(stale.size()));
        }
        for (const std::string& name : stale) {
            EXPECT_NE(access((m_dir + "/" + name).c_str(), F_OK), 0) << name;
        }
        for (const std::string& name : kept) {
            EXPECT_EQ(access((m_dir + "/" + name).c_str(), F_OK), 0) << name;
            ASSERT_EQ(unlink((m_dir + "/" + name).c_str()), 0);
        }
        ASSERT_EQ(rmdir((m_dir + "/state.bin.dirABC").c_str()), 0);
    }
    // A file without a directory part is looked for in the current one.
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    std::ofstream("state.bin.q9Q9q9") << "secret";
    EXPECT_EQ(tarn_file_remove_stale_temps("state.bin"), 1);
    EXPECT_EQ(tarn_file_remove_stale_temps("missing/state.bin"), 0);
    EXPECT_EQ(entriesIn("."), 1);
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
