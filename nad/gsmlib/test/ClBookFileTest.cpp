// The local database's files read after damage: a database or SIM list that is refused (cut, one
// byte more, a count out of range, another version, a FIFO or a folder in its place) is kept
// aside, never removed, and nothing in its place makes the read wait. The files are laid out here
// as the writer lays them out, not taken from the reader. Both files are in the store sweep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/DaemonProcess.h"
#include "testing/RunProgram.h"
#include "testing/StoreSweep.h"
#include "testing/TestRoot.h"
#include "util/tarn_file.h"

extern "C" {
#include "nad/gsmlib/gsm/gsm_clbook_int.h"
}

namespace clbookfile {

const std::string kKey = "l89490200001234567890";
const std::string kDb = "./data/" + kKey + ".dat";
const std::string kSimList = "./data/simlist.dat";

using testkit::readFile;
using testkit::writeFile;

int32_t le32(const std::string& bytes, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    }
    return static_cast<int32_t>(v);
}

std::string u32(int32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
    }
    return out;
}

std::string named(const std::string& name, std::size_t size) {
    return name + std::string(size - name.size(), '\0');
}

// A database file: header (892 bytes: name, version, five integer parameters, the rest zero),
// then the dialled, missed and received lists (820 bytes each: name, count, ten entries).
std::string database(int32_t version, int32_t dialled) {
    std::string bytes = named("\nSETTINGS:", 16) + u32(version);
    for (int32_t v : {1, 0, 1, 1, 0}) {
        bytes += u32(v);
    }
    bytes += std::string(892 - bytes.size(), '\0');
    const std::pair<const char*, int32_t> lists[] = {
        {"\nDIALLED:", dialled}, {"\nMISSED:", 0}, {"\nRECEIVED:", 0}};
    for (const auto& [name, count] : lists) {
        bytes += named(name, 16) + u32(count) + std::string(800, '\0');
    }
    return bytes;
}

// A SIM list file: count, then 20 slots of 22 bytes.
std::string simList(int32_t count) {
    std::string bytes = u32(count);
    for (int i = 0; i < 20; ++i) {
        bytes += named(i < count ? "8949020000123456789" + std::to_string(i % 10) : "", 22);
    }
    return bytes;
}

bool isFile(const std::string& path, mode_t type) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

class ClBookFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir =
            testkit::root() + "/clfile" + std::to_string(getpid()) + "_" + std::to_string(++s_counter);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(mkdir("data", 0700), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(testkit::root().c_str()), 0); }

    static inline int s_counter = 0;
};

int loadDb() {
    cl_header_t header{};
    cl_list_t lists[3]{};
    cl_list_t* const pointers[3] = {&lists[0], &lists[1], &lists[2]};
    return cl_LoadDb(kKey.c_str(), &header, pointers);
}

int readSimList() {
    cl_simlist_t list{};
    return cl_ReadSimList(&list);
}

// Each refused file is kept aside as it was and stays in place until a new one replaces it.
TEST_F(ClBookFileTest, RefusedFilesAreKeptAsideNeverRemoved) {
    const std::string good = database(CL_DB_VERSION, 2);
    const std::string list = simList(3);
    struct Case {
        const char* what;
        const std::string& path;
        std::string bytes;
        int (*read)();
        int result;  // 0 read, 1 new, 2 refused
    };
    const Case cases[] = {
        {"database", kDb, good, loadDb, 0},
        {"empty database", kDb, "", loadDb, 1},
        {"database cut by one byte", kDb, good.substr(0, good.size() - 1), loadDb, 2},
        {"database with one byte more", kDb, good + "x", loadDb, 2},
        {"dialled list counting 11", kDb, database(CL_DB_VERSION, 11), loadDb, 2},
        {"dialled list counting -1", kDb, database(CL_DB_VERSION, -1), loadDb, 2},
        {"database of another version", kDb, database(CL_DB_VERSION + 1, 2), loadDb, 2},
        {"SIM list", kSimList, list, readSimList, 0},
        {"SIM list cut by one byte", kSimList, list.substr(0, list.size() - 1), readSimList, 2},
        {"SIM list with one byte more", kSimList, list + "x", readSimList, 2},
        {"SIM list counting 21", kSimList, simList(21), readSimList, 2},
        {"SIM list counting -1", kSimList, u32(-1) + list.substr(4), readSimList, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string aside = c.path + TARN_FILE_ASIDE_SUFFIX;
        ::unlink(aside.c_str());
        writeFile(c.path, c.bytes);
        EXPECT_EQ(c.read(), c.result);
        EXPECT_EQ(readFile(c.path), c.bytes) << "the file itself changed";
        if (c.result == 2) {
            EXPECT_TRUE(isFile(aside, S_IFREG));
            EXPECT_EQ(readFile(aside), c.bytes);
        } else {
            EXPECT_FALSE(isFile(aside, S_IFREG)) << "a copy of a file that was read";
        }
    }
}

// A FIFO or a folder in a file's place is moved aside whole, without waiting on the FIFO.
TEST_F(ClBookFileTest, FifoOrFolderInAFilesPlaceIsMovedAsideWithoutWaiting) {
    for (const std::string* path : {&kDb, &kSimList}) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(*path + (fifo ? ", FIFO" : ", folder"));
            const std::string aside = *path + TARN_FILE_ASIDE_SUFFIX;
            ASSERT_EQ(fifo ? mkfifo(path->c_str(), 0600) : mkdir(path->c_str(), 0700), 0);
            // In a process of its own: a read that waits fails the test instead of hanging it.
            testkit::DaemonProcess child;
            ASSERT_TRUE(child.startFunction([path] { return *path == kDb ? loadDb() : readSimList(); }));
            EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 2) << child.output();
            EXPECT_FALSE(isFile(*path, fifo ? S_IFIFO : S_IFDIR));
            EXPECT_TRUE(isFile(aside, fifo ? S_IFIFO : S_IFDIR));
            ::unlink(aside.c_str());
            ::rmdir(aside.c_str());
        }
    }
}

// A database or SIM list that grows while it is read (a writer beside us) is refused as larger
// than the file may be: never read past its bound, and kept aside as it then was.
TEST_F(ClBookFileTest, FileThatGrowsWhileItIsReadIsNeverReadPastItsBound) {
    struct Growing {
        std::string path;
        bool grown = false;
    };
    const std::pair<std::string, std::string> files[] = {{kDb, database(CL_DB_VERSION, 2)},
                                                         {kSimList, simList(3)}};
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        writeFile(path, bytes);
        // Once, before the file is opened: after whatever looked at its size before.
        Growing growing{path};
        tarn_file_set_step_hook(
            [](const char* step, const char* name, void* arg) {
                auto* g = static_cast<Growing*>(arg);
                if (std::string(step) == "read" && name == g->path && !g->grown) {
                    std::ofstream(name, std::ios::binary | std::ios::app) << std::string(4096, 'x');
                    g->grown = true;
                }
                return 0;
            },
            &growing);
        const int result = path == kDb ? loadDb() : readSimList();
        tarn_file_set_step_hook(nullptr, nullptr);
        EXPECT_EQ(result, 2);
        EXPECT_TRUE(readFile(path + TARN_FILE_ASIDE_SUFFIX) == bytes + std::string(4096, 'x'));
    }
}

// The book as the library holds it once the SIM of key is known, for its files alone (no engine,
// no port), for the life of the object.
class Book {
public:
    explicit Book(const std::string& key) {
        clb = static_cast<gsm_clbook_t*>(std::calloc(1, sizeof(gsm_clbook_t)));
        clb->mutex = osMutexCreate(1);
        std::snprintf(clb->key, sizeof(clb->key), "%s", key.c_str());
    }
    ~Book() {
        osMutexLock(clb->mutex);
        cl_FreeData();
        osMutexUnLock(clb->mutex);
        osMutexDestroy(clb->mutex);
        std::free(clb);
        clb = nullptr;
    }
    Book(const Book&) = delete;
    Book& operator=(const Book&) = delete;

    // The start of the book on its SIM.
    int load() {
        osMutexLock(clb->mutex);
        const int r = cl_Load();
        osMutexUnLock(clb->mutex);
        return r;
    }
};

std::string hex(const std::string& bytes, std::size_t from, std::size_t to) {
    std::string out;
    char digits[3];
    for (std::size_t at = from; at < to; ++at) {
        std::snprintf(digits, sizeof(digits), "%02x", static_cast<uint8_t>(bytes[at]));
        out += digits;
    }
    return out;
}

// A sweep's own folder below the test's root, its data folder made: the working directory from
// then on.
void enterSweepFolder(const std::string& name) {
    const std::string dir = testkit::root() + "/" + name + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(mkdir("data", 0700), 0);
}

// What a database file holds as the writer lays it out, one fact per setting and per call-list
// entry; none when it is not such a file (another size or version, a list counting more than ten).
std::optional<std::set<std::string>> databaseFacts(const std::string& bytes) {
    if (bytes.size() != 892 + 3 * 820 || le32(bytes, 16) != CL_DB_VERSION) {
        return std::nullopt;
    }
    struct Field {
        const char* name;
        std::size_t from, to;
    };
    const Field fields[] = {{"parameters", 20, 132},
                            {"access point", 132, 640},
                            {"extra settings", 640, 780},
                            {"provider", 780, 788},
                            {"linked phone", 788, 892}};
    std::set<std::string> facts;
    for (const Field& f : fields) {
        facts.insert(std::string(f.name) + " " + hex(bytes, f.from, f.to));
    }
    for (int list = 0; list < 3; ++list) {
        const std::size_t at = 892 + static_cast<std::size_t>(list) * 820;
        const int32_t count = le32(bytes, at + 16);
        if (count < 0 || count > 10) {
            return std::nullopt;
        }
        for (int32_t entry = 0; entry < count; ++entry) {
            const std::size_t from = at + 20 + static_cast<std::size_t>(entry) * 80;
            facts.insert("list " + std::to_string(list) + " entry " + hex(bytes, from, from + 80));
        }
    }
    return facts;
}

// What a SIM list file holds, one fact per SIM and the one used last; none when it is not such a
// file (another size, a count out of range).
std::optional<std::set<std::string>> simListFacts(const std::string& bytes) {
    const int32_t count = bytes.size() == 4 + 20 * 22 ? le32(bytes, 0) : -1;
    if (count < 0 || count > 20) {
        return std::nullopt;
    }
    std::set<std::string> facts;
    for (int32_t i = 0; i < count; ++i) {
        const std::string id(bytes.c_str() + 4 + i * 22);
        facts.insert("SIM " + id);
        if (i == 0) {
            facts.insert("last used " + id);
        }
    }
    return facts;
}

// The database in the store sweep: the book's start on its SIM (known to the SIM list already),
// then new extra settings.
const testkit::StoreSweepEntry kDatabaseSweep("call lists and settings of a SIM", [] {
    enterSweepFolder("clsweep");
    writeFile(kSimList, simList(3));
    testkit::SweptStore store;
    store.path = kDb;
    store.stored = database(CL_DB_VERSION, 2);
    store.stored.replace(640, CL_EXT_SIZE, std::string(CL_EXT_SIZE, 'e'));
    store.stored.replace(788, 17, "00:1A:7D:DA:71:13");
    store.stored.replace(892 + 20, 8, "03012345");
    store.stored.replace(892 + 20 + 80, 8, "03067890");
    store.damaged = store.stored;
    store.damaged.replace(892 + 16, 4, u32(11));
    store.facts = databaseFacts;
    store.startAndChange = [] {
        Book book(kKey);
        book.load();
        const std::string ext(CL_EXT_SIZE, 'n');
        return gsm_WriteExtSettings(ext.data()) == 0;
    };
    store.added = {"extra settings " + hex(std::string(CL_EXT_SIZE, 'n'), 0, CL_EXT_SIZE)};
    store.removed = {"extra settings " + hex(std::string(CL_EXT_SIZE, 'e'), 0, CL_EXT_SIZE)};
    return store;
});

// The SIM list in the store sweep: a SIM the unit has not seen yet.
const testkit::StoreSweepEntry kSimListSweep("SIM list", [] {
    enterSweepFolder("simsweep");
    testkit::SweptStore store;
    store.path = kSimList;
    store.stored = simList(3);
    store.damaged = simList(21);
    store.facts = simListFacts;
    store.startAndChange = [] { return cl_UpdateSimList("l89490200009999999999") == 0; };
    store.added = {"SIM 89490200009999999999", "last used 89490200009999999999"};
    store.removed = {"last used 89490200001234567890"};
    return store;
});

}  // namespace clbookfile
