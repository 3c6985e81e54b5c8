// Atomic file replacement: content and mode, the old file kept on failure, no temporary left.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/DaemonProcess.h"
#include "testing/StepFailure.h"
#include "testing/SyncFailure.h"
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
    EXPECT_EQ(std::string(temp).rfind(m_path + TARN_FILE_TEMP_MARK + std::to_string(getpid()) + ".", 0), 0u)
        << temp;
    EXPECT_EQ(readFile(m_path), "old");
    ASSERT_EQ(tarn_file_commit(temp, m_path.c_str()), 0);
    EXPECT_EQ(readFile(m_path), "half");
}

// Temporary files that no writer will commit any more (of ended processes, of this process
// outside a write), each a whole copy of the data, go at the next write or clean; those of live
// writers and every other file stay: only names with the layer's mark are taken for temporary
// files, so a person's "state.bin.20241217.backup" or "state.bin.4194305.before" stays too.
TEST_F(AtomicFileTest, StaleTemporariesGoAtTheNextWriteOrCleanAndOnlyThose) {
    testkit::DaemonProcess ended;
    ASSERT_TRUE(ended.startFunction([] { return 0; }));
    ASSERT_EQ(ended.waitExit(), 0);
    const std::string mark = std::string("state.bin") + TARN_FILE_TEMP_MARK;
    const std::string gone = std::to_string(ended.pid());
    const std::vector<std::string> stale{mark + gone + ".a1B2c3",
                                         mark + std::to_string(getpid()) + ".q9Q9q9"};
    const std::vector<std::string> kept{mark + std::to_string(getppid()) + ".a1B2c3",  // a live writer's
                                        "state.bin.20241217.backup",
                                        "state.bin.4194305.before",
                                        "state.bin." + gone + ".a1B2c3",
                                        "state.bin.backup",
                                        mark + "a1B2c3",
                                        mark + "0.a1B2c3",
                                        mark + "12x.a1B2c3",
                                        mark + gone + ".a1B2c",
                                        mark + gone + ".a1B2c3d",
                                        mark + gone + ".a1-2c3",
                                        "state.bin~a1B2c3",
                                        std::string("other.bin") + TARN_FILE_TEMP_MARK + gone + ".a1B2c3",
                                        "x" + mark + gone + ".a1B2c3"};
    for (bool byWrite : {true, false}) {
        SCOPED_TRACE(byWrite ? "write" : "clean");
        for (const auto& names : {stale, kept}) {
            for (const std::string& name : names) {
                std::ofstream(m_dir + "/" + name) << "secret";
            }
        }
        ASSERT_EQ(mkdir((m_dir + "/" + mark + gone + ".dirABC").c_str(), 0700), 0);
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
        ASSERT_EQ(rmdir((m_dir + "/" + mark + gone + ".dirABC").c_str()), 0);
    }
    // A file without a directory part is looked for in the current one.
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    std::ofstream(mark + gone + ".q9Q9q9") << "secret";
    EXPECT_EQ(tarn_file_remove_stale_temps("state.bin"), 1);
    EXPECT_EQ(tarn_file_remove_stale_temps("missing/state.bin"), 0);
    EXPECT_EQ(entriesIn("."), 1);
}

// Another writer of the file, in another process or on another thread of this one, holds its
// temporary file between write and rename while this process writes and cleans: its rename
// still succeeds.
TEST_F(AtomicFileTest, OtherWritersKeepTheirTemporariesUntilTheirRename) {
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const std::string path = m_path;
    testkit::DaemonProcess other;
    ASSERT_TRUE(other.startFunction([&] {
        char temp[PATH_MAX];
        char byte = 0;
        if (tarn_file_write_temp(path.c_str(), "other", 5, 0600, temp, sizeof(temp)) != 0 ||
            write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1) {
            return 2;
        }
        return tarn_file_commit(temp, path.c_str()) == 0 ? 0 : 1;
    }));
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    char mine[PATH_MAX];
    ASSERT_EQ(tarn_file_write_temp(m_path.c_str(), "mine", 4, 0600, mine, sizeof(mine)), 0);
    ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "this", 4, 0600), 0);
    EXPECT_EQ(tarn_file_remove_stale_temps(m_path.c_str()), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(other.waitExit(), 0) << other.output();
    EXPECT_EQ(readFile(m_path), "other");
    ASSERT_EQ(tarn_file_commit(mine, m_path.c_str()), 0);
    EXPECT_EQ(readFile(m_path), "mine");
    EXPECT_EQ(entriesIn(m_dir), 1);
    close(ready[0]);
    close(go[1]);
}

TEST_F(AtomicFileTest, DamagedFileIsKeptAsideWhole) {
    const std::string aside = m_path + TARN_FILE_ASIDE_SUFFIX;
    const std::string bytes("dam\0aged", 8);
    std::ofstream(aside) << "older";
    std::ofstream(m_path, std::ios::binary) << bytes;
    ASSERT_EQ(chmod(m_path.c_str(), 0644), 0);
    ASSERT_EQ(tarn_file_keep_aside(m_path.c_str()), 0);
    EXPECT_EQ(readFile(aside), bytes);
    EXPECT_EQ(readFile(m_path), bytes);
    // The older copy is kept under the next name.
    EXPECT_EQ(readFile(aside + ".1"), "older");
    struct stat st {};
    ASSERT_EQ(stat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entriesIn(m_dir), 3);
    errno = 0;
    EXPECT_EQ(tarn_file_keep_aside((m_dir + "/missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Damaged files kept one after another: no copy replaces another; past five, the newest four and
// the oldest stay, the newest as ".corrupt" and the older ones numbered by age.
TEST_F(AtomicFileTest, KeptCopiesAreNeverReplacedAndTheOldestStays) {
    const std::string aside = m_path + TARN_FILE_ASIDE_SUFFIX;
    struct Step {
        std::vector<std::string> kept;  // ".corrupt", ".corrupt.1", ...
    };
    const std::vector<Step> steps = {
        {{"1"}},
        {{"2", "1"}},
        {{"3", "2", "1"}},
        {{"4", "3", "2", "1"}},
        {{"5", "4", "3", "2", "1"}},
        {{"6", "5", "4", "3", "1"}},
        {{"7", "6", "5", "4", "1"}},
    };
    for (size_t n = 0; n < steps.size(); ++n) {
        SCOPED_TRACE(n + 1);
        std::ofstream(m_path, std::ios::binary | std::ios::trunc) << n + 1;
        ASSERT_EQ(tarn_file_keep_aside(m_path.c_str()), 0);
        const auto& kept = steps[n].kept;
        for (size_t slot = 0; slot < kept.size(); ++slot) {
            EXPECT_EQ(readFile(slot == 0 ? aside : aside + "." + std::to_string(slot)), kept[slot]) << slot;
        }
        EXPECT_EQ(entriesIn(m_dir), static_cast<int>(kept.size()) + 1);
    }
    EXPECT_EQ(TARN_FILE_ASIDE_COPIES, 5);
}

// A FIFO or a folder where the file should be: reading it neither blocks nor succeeds, and
// keeping it aside moves it there whole, so that the path is free for a file. A copy that cannot
// make room (every name taken, the one to go a folder that is not empty) fails and moves nothing.
TEST_F(AtomicFileTest, NonRegularFileIsNotReadAndIsMovedAside) {
    const std::string aside = m_path + TARN_FILE_ASIDE_SUFFIX;
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        ASSERT_EQ(fifo ? mkfifo(m_path.c_str(), 0600) : mkdir(m_path.c_str(), 0700), 0);
        // In a process of its own: a read that blocks fails the test instead of hanging it.
        testkit::DaemonProcess child;
        const std::string path = m_path;
        ASSERT_TRUE(child.startFunction([path] {
            char* data = nullptr;
            size_t size = 0;
            errno = 0;
            if (tarn_file_read(path.c_str(), &data, &size) != -1 || errno != EINVAL) {
                return 1;
            }
            return tarn_file_keep_aside(path.c_str()) == 0 ? 0 : 2;
        }));
        EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0) << child.output();
        struct stat st {};
        EXPECT_NE(lstat(m_path.c_str(), &st), 0);
        ASSERT_EQ(lstat(aside.c_str(), &st), 0);
        EXPECT_EQ(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true);
    }
    // The FIFO moved up one name when the folder came.
    struct stat st {};
    ASSERT_EQ(lstat((aside + ".1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    ASSERT_EQ(::unlink((aside + ".1").c_str()), 0);
    ASSERT_EQ(::rmdir(aside.c_str()), 0);
    for (int slot = 0; slot < TARN_FILE_ASIDE_COPIES; ++slot) {
        const std::string name = slot == 0 ? aside : aside + "." + std::to_string(slot);
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
        std::ofstream(name + "/inside") << slot;
    }
    std::ofstream(m_path) << "damaged";
    errno = 0;
    EXPECT_EQ(tarn_file_keep_aside(m_path.c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    for (int slot = 0; slot < TARN_FILE_ASIDE_COPIES; ++slot) {
        const std::string name = slot == 0 ? aside : aside + "." + std::to_string(slot);
        EXPECT_EQ(readFile(name + "/inside"), std::to_string(slot));
    }
    EXPECT_EQ(entriesIn(m_dir), TARN_FILE_ASIDE_COPIES + 1);

    char* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(tarn_file_read(m_path.c_str(), &data, &size), 0);
    EXPECT_EQ(std::string(data, size), "damaged");
    free(data);
    errno = 0;
    EXPECT_EQ(tarn_file_read((m_dir + "/missing").c_str(), &data, &size), -1);
    EXPECT_EQ(errno, ENOENT);
}

using FailingSteps = testkit::StepFailure;

// No room for a copy: the damaged file itself is kept under the name (a link takes no room), and
// the next write replaces only the file. When not even that can be done, nothing is kept and no
// write replaces the file until a copy is kept; a file put there by someone else is not held.
TEST_F(AtomicFileTest, DamagedFileIsNeverReplacedBeforeACopyOfItExists) {
    const std::string aside = m_path + TARN_FILE_ASIDE_SUFFIX;
    struct Case {
        const char* what;
        FailingSteps::Steps failing;
        int kept;
    } cases[] = {
        {"no room for a copy", {{"write", aside}}, TARN_FILE_STORED},
        {"the copy cannot be put in place", {{"rename", aside}}, TARN_FILE_STORED},
        {"no copy and no link", {{"write", aside}, {"link", aside}}, TARN_FILE_NOT_STORED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(aside.c_str());
        ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "damaged", 7, 0600), TARN_FILE_STORED);
        {
            FailingSteps failing(c.failing);
            errno = 0;
            EXPECT_EQ(tarn_file_keep_aside(m_path.c_str()), c.kept);
            if (c.kept == TARN_FILE_NOT_STORED) {
                EXPECT_EQ(errno, ENOSPC);
                EXPECT_EQ(tarn_file_write_atomic(m_path.c_str(), "new", 3, 0600), TARN_FILE_NOT_STORED);
                EXPECT_EQ(errno, ENOSPC);
                EXPECT_EQ(readFile(m_path), "damaged");
                EXPECT_NE(access(aside.c_str(), F_OK), 0);
            }
        }
        // Once there is room, the write keeps the copy first.
        EXPECT_EQ(tarn_file_write_atomic(m_path.c_str(), "new", 3, 0600), TARN_FILE_STORED);
        EXPECT_EQ(readFile(m_path), "new");
        EXPECT_EQ(readFile(aside), "damaged");
        EXPECT_EQ(entriesIn(m_dir), 2);
    }
    // Another file under the name is not held.
    ::unlink(aside.c_str());
    ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "damaged", 7, 0600), TARN_FILE_STORED);
    {
        FailingSteps failing({{"write", aside}, {"link", aside}});
        EXPECT_EQ(tarn_file_keep_aside(m_path.c_str()), TARN_FILE_NOT_STORED);
    }
    ASSERT_EQ(::unlink(m_path.c_str()), 0);
    std::ofstream(m_path) << "someone else's";
    {
        FailingSteps failing({{"write", aside}, {"link", aside}});
        EXPECT_EQ(tarn_file_write_atomic(m_path.c_str(), "new", 3, 0600), TARN_FILE_STORED);
    }
    EXPECT_EQ(readFile(m_path), "new");
    EXPECT_EQ(entriesIn(m_dir), 1);
}

bool sameInode(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino &&
           sa.st_dev == sb.st_dev;
}

// An original whose bytes cannot be read (EIO, EACCES, EMFILE, or too many to copy) is kept
// without reading it: the file itself under the copy's name, a hard link. The next write replaces
// only the file; the copy holds the original.
TEST_F(AtomicFileTest, OriginalWhoseBytesCannotBeReadIsKeptWithoutReadingThem) {
    const std::string aside = m_path + TARN_FILE_ASIDE_SUFFIX;
    const std::string large(((size_t)1 << 20) + 1, 'x');
    struct Case {
        const char* what;
        int error;  // of every read of the file; 0: none
        std::string bytes;
    } cases[] = {
        {"EIO", EIO, "original"},
        {"EACCES", EACCES, "original"},
        {"EMFILE", EMFILE, "original"},
        {"more bytes than a copy takes", 0, large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(aside.c_str());
        ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), c.bytes.data(), c.bytes.size(), 0600),
                  TARN_FILE_STORED);
        {
            FailingSteps failing(c.error != 0 ? FailingSteps::Steps{{"read", m_path, c.error}}
                                              : FailingSteps::Steps{});
            if (c.error != 0) {
                char* data = nullptr;
                size_t size = 0;
                errno = 0;
                EXPECT_EQ(tarn_file_read(m_path.c_str(), &data, &size), -1);
                EXPECT_EQ(errno, c.error);
            }
            EXPECT_EQ(tarn_file_keep_aside(m_path.c_str()), TARN_FILE_STORED);
        }
        EXPECT_TRUE(sameInode(m_path, aside));
        EXPECT_EQ(tarn_file_write_atomic(m_path.c_str(), "new", 3, 0600), TARN_FILE_STORED);
        EXPECT_EQ(readFile(m_path), "new");
        EXPECT_EQ(readFile(aside), c.bytes);
        EXPECT_EQ(entriesIn(m_dir), 2);
    }

    // A process that has run out of descriptors: its reads and its folder sync fail, the link
    // does not.
    ::unlink(aside.c_str());
    ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "original", 8, 0600), TARN_FILE_STORED);
    testkit::DaemonProcess child;
    const std::string path = m_path;
    ASSERT_TRUE(child.startFunction([path] {
        const rlimit few{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) {
            return 1;
        }
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        char* data = nullptr;
        size_t size = 0;
        if (tarn_file_read(path.c_str(), &data, &size) != -1 || errno != EMFILE) {
            return 2;
        }
        return tarn_file_keep_aside(path.c_str()) == TARN_FILE_NOT_DURABLE ? 0 : 3;
    }));
    EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0) << child.output();
    EXPECT_TRUE(sameInode(m_path, aside));
    EXPECT_EQ(readFile(aside), "original");
}

// An original whose bytes cannot be read and that cannot be linked either: nothing is kept, and
// no write replaces it while that lasts; once a copy can be kept, the next write keeps it first: the
// file itself (a link) while its bytes still cannot be read, else a copy of them.
TEST_F(AtomicFileTest, OriginalOfWhichNoCopyCanBeKeptIsNeverReplaced) {
    const std::string aside = m_path + TARN_FILE_ASIDE_SUFFIX;
    for (const bool readable : {false, true}) {
        SCOPED_TRACE(readable ? "its bytes read again" : "its bytes still unreadable");
        ::unlink(aside.c_str());
        ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "original", 8, 0600), TARN_FILE_STORED);
        {
            FailingSteps failing({{"read", m_path, EIO}, {"link", aside}});
            errno = 0;
            EXPECT_EQ(tarn_file_keep_aside(m_path.c_str()), TARN_FILE_NOT_STORED);
            EXPECT_EQ(errno, ENOSPC);
            for (int attempt = 0; attempt < 2; ++attempt) {
                errno = 0;
                EXPECT_EQ(tarn_file_write_atomic(m_path.c_str(), "new", 3, 0600), TARN_FILE_NOT_STORED);
                EXPECT_EQ(errno, ENOSPC);
            }
        }
        EXPECT_EQ(readFile(m_path), "original");
        EXPECT_EQ(entriesIn(m_dir), 1);
        {
            FailingSteps unreadable(readable ? FailingSteps::Steps{}
                                             : FailingSteps::Steps{{"read", m_path, EIO}});
            EXPECT_EQ(tarn_file_write_atomic(m_path.c_str(), "new", 3, 0600), TARN_FILE_STORED);
        }
        EXPECT_EQ(readFile(m_path), "new");
        EXPECT_EQ(readFile(aside), "original");
        EXPECT_EQ(entriesIn(m_dir), 2);
    }
}

// A read within a bound: a file larger than the bound is not read (EFBIG); one that fits is read
// whole, also when it has no bytes. A read of a file's head takes as many bytes as the bound and
// says whether more followed.
TEST_F(AtomicFileTest, ReadWithinABoundRefusesALargerFile) {
    struct Case {
        std::string bytes;
        size_t limit;
        int error;
    } cases[] = {{"12345", 5, 0}, {"123456", 5, EFBIG}, {"", 0, 0}, {"1", 0, EFBIG}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes + " within " + std::to_string(c.limit));
        ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), c.bytes.data(), c.bytes.size(), 0600),
                  TARN_FILE_STORED);
        char* data = nullptr;
        size_t size = 0;
        errno = 0;
        const int result = tarn_file_read_bounded(m_path.c_str(), c.limit, &data, &size);
        EXPECT_EQ(result, c.error == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.error);
        if (result == 0) {
            EXPECT_EQ(std::string(data, size), c.bytes);
            free(data);
        }
        data = nullptr;
        ASSERT_EQ(tarn_file_read_head(m_path.c_str(), c.limit, &data, &size), c.error == 0 ? 0 : 1);
        EXPECT_EQ(std::string(data, size), c.bytes.substr(0, c.limit));
        free(data);
    }
    // A file that grows past the bound once it was looked at (a writer beside us) is refused too.
    ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "12345", 5, 0600), TARN_FILE_STORED);
    tarn_file_set_step_hook(
        [](const char*, const char* path, void*) {
            std::ofstream(path, std::ios::app) << "6789";
            return 0;
        },
        nullptr);
    char* data = nullptr;
    size_t size = 0;
    errno = 0;
    EXPECT_EQ(tarn_file_read_bounded(m_path.c_str(), 5, &data, &size), -1);
    tarn_file_set_step_hook(nullptr, nullptr);
    EXPECT_EQ(errno, EFBIG);
}

// A kept copy that holds the same bytes already (the start that kept it was killed before it
// rewrote the file) is not kept again: it would push an older, different copy out.
TEST_F(AtomicFileTest, TheSameBytesAreNotKeptTwice) {
    const std::string aside = m_path + TARN_FILE_ASIDE_SUFFIX;
    for (const char* bytes : {"1", "2", "3", "4", "5", "5", "5", "6"}) {
        std::ofstream(m_path, std::ios::trunc) << bytes;
        ASSERT_EQ(tarn_file_keep_aside(m_path.c_str()), TARN_FILE_STORED) << bytes;
    }
    const std::vector<std::string> kept{"6", "5", "4", "3", "1"};
    for (size_t slot = 0; slot < kept.size(); ++slot) {
        EXPECT_EQ(readFile(slot == 0 ? aside : aside + "." + std::to_string(slot)), kept[slot]) << slot;
    }
}

// Every name taken and the next to oldest a folder that cannot go (moved aside earlier, then
// filled): the rotation works around it; the oldest and the folder stay.
TEST_F(AtomicFileTest, RotationWorksAroundACopyItCannotRemove) {
    const std::string aside = m_path + TARN_FILE_ASIDE_SUFFIX;
    const auto name = [&aside](int slot) { return slot == 0 ? aside : aside + "." + std::to_string(slot); };
    for (int slot = 0; slot < TARN_FILE_ASIDE_COPIES; ++slot) {
        if (slot == TARN_FILE_ASIDE_COPIES - 2) {
            ASSERT_EQ(mkdir(name(slot).c_str(), 0700), 0);
            std::ofstream(name(slot) + "/inside") << "kept";
        } else {
            std::ofstream(name(slot)) << "old " << slot;
        }
    }
    for (const char* bytes : {"a", "b", "c", "d"}) {
        std::ofstream(m_path, std::ios::trunc) << bytes;
        ASSERT_EQ(tarn_file_keep_aside(m_path.c_str()), TARN_FILE_STORED) << bytes;
        EXPECT_EQ(readFile(aside), bytes);
    }
    EXPECT_EQ(readFile(name(1)), "c");
    EXPECT_EQ(readFile(name(2)), "b");
    EXPECT_EQ(readFile(name(3) + "/inside"), "kept");
    EXPECT_EQ(readFile(name(4)), "old 4");
}

int failWith(const char* step, const char* temp, void* arg) {
    if (std::string(step) != "write") {
        return 0;
    }
    *static_cast<std::string*>(arg) = readFile(temp);
    errno = ENOSPC;
    return -1;
}

TEST_F(AtomicFileTest, StepHookSeesTheWholeTemporaryAndCanFailTheWrite) {
    ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "old", 3, 0600), 0);
    std::string seen;
    tarn_file_set_step_hook(&failWith, &seen);
    errno = 0;
    EXPECT_EQ(tarn_file_write_atomic(m_path.c_str(), "new", 3, 0600), -1);
    EXPECT_EQ(errno, ENOSPC);
    tarn_file_set_step_hook(nullptr, nullptr);
    EXPECT_EQ(seen, "new");
    EXPECT_EQ(readFile(m_path), "old");
    EXPECT_EQ(entriesIn(m_dir), 1);
}

// A sync failure before the rename (the temporary file's) leaves the old file; after it (the
// directory's), the file holds the new data and the result says so apart from a failure. A file
// system that cannot sync directories is no failure.
TEST_F(AtomicFileTest, FailedSyncTellsStoredButNotDurableApartFromNotStored) {
    struct Case {
        const char* what;
        std::string failing;
        int error;
        int result;
        const char* content;
    } cases[] = {
        {"temporary file", m_path + ".", EIO, TARN_FILE_NOT_STORED, "old"},
        {"directory", m_dir, EIO, TARN_FILE_NOT_DURABLE, "new"},
        {"directory, no sync there", m_dir, EINVAL, TARN_FILE_STORED, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tarn_file_write_atomic(m_path.c_str(), "old", 3, 0600), TARN_FILE_STORED);
        int error = 0;
        {
            testkit::SyncFailure failure(c.failing, c.error);
            errno = 0;
            EXPECT_EQ(tarn_file_write_atomic(m_path.c_str(), "new", 3, 0600), c.result);
            error = errno;
            EXPECT_EQ(failure.failed(), 1);
        }
        if (c.result != TARN_FILE_STORED) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(readFile(m_path), c.content);
        EXPECT_EQ(entriesIn(m_dir), 1);
    }
}

// A copy kept aside whose directory could not be synced is there: the result says so apart
// from no copy, for a file copied and for a FIFO moved aside alike.
TEST_F(AtomicFileTest, KeptCopyWhoseDirectorySyncFailedIsKeptNotDurable) {
    const std::string aside = m_path + TARN_FILE_ASIDE_SUFFIX;
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "file");
        ::unlink(m_path.c_str());
        ::unlink(aside.c_str());
        if (fifo) {
            ASSERT_EQ(mkfifo(m_path.c_str(), 0600), 0);
        } else {
            std::ofstream(m_path) << "damaged";
        }
        int result = 0;
        int error = 0;
        {
            testkit::SyncFailure failure(m_dir, EIO);
            errno = 0;
            result = tarn_file_keep_aside(m_path.c_str());
            error = errno;
            EXPECT_EQ(failure.failed(), 1);
        }
        EXPECT_EQ(result, TARN_FILE_NOT_DURABLE);
        EXPECT_EQ(error, EIO);
        struct stat st {};
        ASSERT_EQ(lstat(aside.c_str(), &st), 0);
        if (fifo) {
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        } else {
            EXPECT_EQ(readFile(aside), "damaged");
        }
    }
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
