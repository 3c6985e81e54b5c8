// The message store's file read after damage: every message whose own bytes are intact is kept,
// the damaged original is kept aside, the rewritten file holds what was kept, and nothing in the
// file's place makes the read hang. Which messages damage may cost comes from the layout the test
// wrote (MasLayout.h), not from the reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "nad/gsmlib/test/MasLayout.h"
#include "testing/DaemonProcess.h"
#include "testing/StepFailure.h"
#include "testing/StoreSweep.h"
#include "testing/TestRoot.h"
#include "util/tarn_file.h"
#include "util/tarn_platform.h"

namespace {

using namespace mastest;

const char kKey[] = "ltest";
const std::string kFile = std::string(MAS_DIR) + kKey + ".mas";
const std::string kAside = kFile + TARN_FILE_ASIDE_SUFFIX;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The store context as kelvane's service has it, for the reader and the writer alone.
struct Store {
    Store() {
        m.mutex = osMutexCreate(1);
        std::snprintf(m.key, sizeof(m.key), "%s", kKey);
    }
    ~Store() {
        ma_FreeBoxes(&m);
        osMutexDestroy(m.mutex);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Boxes boxes() {
        Boxes out(kRecords);
        for (int rec = 0; rec < kRecords; ++rec) {
            const ma_box_t& b = m.box[kRecordBoxes[rec]];
            const auto* list = static_cast<const gsm_smsentry_t*>(b.entries);
            out[rec].assign(list, list + b.count);
        }
        return out;
    }
    gsm_ma_t m{};
};

// The syncs of the files are counted as done: thousands of reads and writes stay fast.
int noSync(const char*, void*) {
    return 1;
}

// A small store: a message in each box (two in the inbox), one deletion owed to the SIM.
Boxes smallStore() {
    return {{message(1), message(2)}, {message(3)}, {message(4)}, {message(5)}, {message(6, true)}};
}

class MasFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir =
            testkit::root() + "/mas" + std::to_string(getpid()) + "_" + std::to_string(++s_counter);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(mkdir(MAS_DIR, 0700), 0);
        tarn_platform_set_sync_hook(noSync, nullptr);
    }
    void TearDown() override {
        tarn_platform_set_sync_hook(nullptr, nullptr);
        ASSERT_EQ(chdir(testkit::root().c_str()), 0);
    }

    void removeAsideCopies() {
        for (int slot = 0; slot < TARN_FILE_ASIDE_COPIES; ++slot) {
            const std::string name = slot == 0 ? kAside : kAside + "." + std::to_string(slot);
            ::unlink(name.c_str());
            ::rmdir(name.c_str());
        }
    }

    // Checks what a read of damaged (the file written as good, its bytes [from, to) damaged) kept
    // against the layout: every entry the damage left alone is there as it was, nothing else came
    // in, and damage to the structure or a loss was noticed.
    void expectRead(const Layout& good, const Boxes& original, const std::string& damaged, std::size_t from,
                    std::size_t to, const Boxes& loaded, bool noticed) {
        bool lost = false;
        for (int rec = 0; rec < kRecords; ++rec) {
            std::size_t at = 0;
            std::size_t strangers = 0;
            std::size_t touched = 0;
            for (const Range& r : good.entries) {
                if (r.record != rec) {
                    continue;
                }
                if (r.begin < to && from < r.end) {
                    ++touched;
                    continue;
                }
                const gsm_smsentry_t& wanted = original[rec][r.index];
                while (at < loaded[rec].size() && !sameMessage(loaded[rec][at], wanted)) {
                    ++at;
                    ++strangers;
                }
                EXPECT_LT(at, loaded[rec].size()) << kRecordNames[rec] << " message " << r.index << " lost";
                ++at;
            }
            strangers += at < loaded[rec].size() ? loaded[rec].size() - at : 0;
            EXPECT_LE(strangers, touched) << kRecordNames[rec] << ": messages that were not in the file";
            lost = lost || loaded[rec].size() < original[rec].size();
        }
        // Bytes of the structure: the header and the records but for their 4 unused bytes.
        bool structure = from < kHeader;
        for (std::size_t at : good.recordAt) {
            structure = structure || (from < at + kRecord - 4 && at < to);
        }
        // A file that ends where the deletions owed to the SIM begin is a whole store without them.
        const bool wholeWithoutRemovals =
            good.recordAt.size() == kRecords && damaged.size() == good.recordAt.back();
        if (!wholeWithoutRemovals && (lost || structure)) {
            EXPECT_TRUE(noticed) << "damage not noticed";
        }
    }

    // The reader alone, on the bytes in memory. False after the first failure.
    bool checkRead(const Layout& good, const Boxes& original, const std::string& damaged, std::size_t from,
                   std::size_t to, const std::string& what) {
        SCOPED_TRACE(what);
        Store store;
        const bool noticed = ma_Read(&store.m, damaged.data(), damaged.size()) != 0;
        expectRead(good, original, damaged, from, to, store.boxes(), noticed);
        return !::testing::Test::HasFailure();
    }

    // The same through the file as a start reads it: a damaged original is kept aside whole, a
    // file read whole is not, and the rewritten file reads back whole as what was kept.
    bool checkFile(const Layout& good, const Boxes& original, const std::string& damaged, std::size_t from,
                   std::size_t to, const std::string& what) {
        SCOPED_TRACE(what);
        removeAsideCopies();
        writeFile(kFile, damaged);
        Store store;
        const int rc = ma_Load(&store.m);
        const Boxes loaded = store.boxes();
        if (damaged.empty()) {
            EXPECT_EQ(rc, 1);
        } else {
            EXPECT_TRUE(rc == 0 || rc == 2) << rc;
            expectRead(good, original, damaged, from, to, loaded, rc == 2);
        }
        if (rc != 2) {
            EXPECT_FALSE(exists(kAside)) << "a copy of a file read whole";
            return !::testing::Test::HasFailure();
        }
        EXPECT_EQ(readFile(kAside), damaged) << "the damaged original is not kept";
        EXPECT_EQ(ma_Save(&store.m), 0);
        Store reread;
        EXPECT_EQ(ma_Load(&reread.m), 0) << "the rewritten file";
        const Boxes again = reread.boxes();
        for (int rec = 0; rec < kRecords; ++rec) {
            EXPECT_EQ(again[rec].size(), loaded[rec].size()) << kRecordNames[rec];
            for (std::size_t i = 0; i < again[rec].size() && i < loaded[rec].size(); ++i) {
                EXPECT_TRUE(sameMessage(again[rec][i], loaded[rec][i])) << kRecordNames[rec] << " " << i;
            }
        }
        return !::testing::Test::HasFailure();
    }

    static inline int s_counter = 0;
};

// The writer lays the file out as the test does, and a whole file reads back whole: no copy.
TEST_F(MasFileTest, WholeStoreReadsBackAndIsWrittenInTheSameLayout) {
    const Boxes original = smallStore();
    const Layout good = layout(original);
    writeFile(kFile, good.bytes);
    Store store;
    ASSERT_EQ(ma_Load(&store.m), 0);
    const Boxes loaded = store.boxes();
    for (int rec = 0; rec < kRecords; ++rec) {
        ASSERT_EQ(loaded[rec].size(), original[rec].size()) << kRecordNames[rec];
        for (std::size_t i = 0; i < loaded[rec].size(); ++i) {
            EXPECT_TRUE(sameMessage(loaded[rec][i], original[rec][i])) << kRecordNames[rec] << " " << i;
        }
    }
    ::unlink(kFile.c_str());
    ASSERT_EQ(ma_Save(&store.m), 0);
    EXPECT_EQ(readFile(kFile), good.bytes);
    EXPECT_FALSE(exists(kAside));
    // Without deletions owed to the SIM the file ends after the sent box.
    Boxes fourBoxes = smallStore();
    fourBoxes.back().clear();
    writeFile(kFile, layout(fourBoxes).bytes);
    Store four;
    ASSERT_EQ(ma_Load(&four.m), 0);
    EXPECT_EQ(four.m.box[B_DELETED].count, 0);
    EXPECT_FALSE(exists(kAside));
}

std::string u32(uint32_t v) {
    std::string out;
    putU32(out, v);
    return out;
}

TEST_F(MasFileTest, DamagedFileCostsOnlyTheMessagesItTouched) {
    const Boxes original = smallStore();
    const Layout good = layout(original);
    const auto& rec = good.recordAt;
    struct Case {
        std::string what;
        std::size_t at;      // bytes [at, at + length) are replaced by with
        std::size_t length;  // npos: the file is cut at at
        std::string with;
    };
    std::vector<Case> cases = {
        {"header name", 0, 1, "x"},
        {"version", 16, 4, u32(MAS_VERSION + 1)},
        {"version of another store", 16, 4, u32(100005)},
        {"trailing bytes", good.bytes.size(), 0, "xyz"},
    };
    for (int r = 0; r < kRecords; ++r) {
        const std::string name = kRecordNames[r];
        const uint32_t count = static_cast<uint32_t>(original[r].size());
        cases.push_back({name + " record name", rec[r] + 1, 1, "X"});
        cases.push_back({name + " count raised", rec[r] + 16, 4, u32(count + 1)});
        cases.push_back({name + " count lowered", rec[r] + 16, 4, u32(count - 1)});
        cases.push_back({name + " count huge", rec[r] + 16, 4, u32(0xFFFFFFFFu)});
        cases.push_back({name + " capacity zero", rec[r] + 20, 4, u32(0)});
        cases.push_back({name + " capacity too large", rec[r] + 20, 4, u32(5000)});
        cases.push_back({name + " capacity changed", rec[r] + 20, 4, u32(kCapacities[r] - 1)});
        cases.push_back({name + " record cut", rec[r] + 10, std::string::npos, ""});
        cases.push_back({name + " cut before its record", rec[r], std::string::npos, ""});
    }
    for (const Range& e : good.entries) {
        const std::string name = std::string(kRecordNames[e.record]) + " message " + std::to_string(e.index);
        cases.push_back(
            {name + " text", e.begin + offsetof(gsm_smsentry_t, text), 3, std::string("\xff\xfe\x01", 3)});
        cases.push_back({name + " number overwritten with a box name", e.begin, 16,
                         std::string("outbox") + std::string(10, '\0')});
        cases.push_back({name + " cut", e.begin + 100, std::string::npos, ""});
        cases.push_back({name + " cut before it", e.begin, std::string::npos, ""});
    }
    for (const Case& c : cases) {
        std::string damaged = good.bytes;
        if (c.length == std::string::npos) {
            damaged.resize(c.at);
        } else {
            damaged.replace(c.at, c.length, c.with);
        }
        const std::size_t to =
            c.length == std::string::npos ? good.bytes.size() : c.at + std::max<std::size_t>(c.length, 1);
        if (!checkFile(good, original, damaged, c.at, to, c.what)) {
            break;
        }
    }
}

// Each byte damaged in turn (two ways), and the file cut at each byte, read in memory; through
// the file as a start reads it (copy kept aside, file rewritten) at every byte of the header and
// the records, around each entry's bounds and at every 61st byte.
TEST_F(MasFileTest, EveryByteDamagedOrCutCostsOnlyTheMessagesItTouched) {
    const Boxes original = smallStore();
    const Layout good = layout(original);
    const std::string& bytes = good.bytes;
    auto throughFile = [&good](std::size_t at) {
        bool near = at < kHeader + 1 || at % 61 == 0;
        for (std::size_t record : good.recordAt) {
            near = near || (at + 1 >= record && at <= record + kRecord);
        }
        for (const Range& e : good.entries) {
            near = near || at + 1 == e.end || at == e.end + 1;
        }
        return near;
    };
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const bool file = throughFile(at);
        const auto check = [this, file](const Layout& g, const Boxes& o, const std::string& d,
                                        std::size_t from, std::size_t to, const std::string& what) {
            return file ? checkFile(g, o, d, from, to, what) : checkRead(g, o, d, from, to, what);
        };
        for (const int change : {0xFF, 0x01}) {
            std::string damaged = bytes;
            damaged[at] = static_cast<char>(change == 0xFF ? bytes[at] ^ 0xFF : bytes[at] + 1);
            ASSERT_TRUE(check(good, original, damaged, at, at + 1,
                              "byte " + std::to_string(at) + (change == 0xFF ? " inverted" : " plus one")));
        }
        if (at > 0) {
            ASSERT_TRUE(
                check(good, original, bytes.substr(0, at), at, bytes.size(), "cut at " + std::to_string(at)));
        }
    }
}

// A FIFO or a folder in the file's place: the read neither blocks nor fails, it is moved aside,
// the store starts empty and its next write makes a file there.
TEST_F(MasFileTest, FifoOrFolderInTheFilesPlaceIsMovedAsideWithoutBlocking) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        removeAsideCopies();
        ::unlink(kFile.c_str());
        ASSERT_EQ(fifo ? mkfifo(kFile.c_str(), 0600) : mkdir(kFile.c_str(), 0700), 0);
        if (!fifo) {
            writeFile(kFile + "/inside", "kept");
        }
        // In a process of its own: a read that blocks fails the test instead of hanging it.
        testkit::DaemonProcess child;
        ASSERT_TRUE(child.startFunction([] {
            Store store;
            const int rc = ma_Load(&store.m);
            if (rc != 2 || store.m.box[B_INBOX].count != 0) {
                return 10 + rc;
            }
            return ma_Save(&store.m) == 0 ? 0 : 1;
        }));
        EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0) << child.output();
        struct stat st {};
        ASSERT_EQ(lstat(kAside.c_str(), &st), 0);
        EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
        ASSERT_EQ(lstat(kFile.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (!fifo) {
            EXPECT_EQ(readFile(kAside + "/inside"), "kept");
        }
    }
}

// No copy of a damaged store can be kept (no room to write one, none to link it): the start
// leaves the file as it is and runs on what could be read; a later save, once there is room,
// keeps the copy first.
TEST_F(MasFileTest, DamagedStoreOfWhichNoCopyCanBeKeptRunsOnWhatWasRead) {
    const Boxes original = smallStore();
    std::string damaged = layout(original).bytes;
    damaged[layout(original).recordAt[1] + 16] ^= 0x01;  // the outbox's count
    writeFile(kFile, damaged);
    Store store;
    tarn_file_set_step_hook(
        [](const char* step, const char* path, void*) {
            const bool copy = std::string(path).rfind(kAside, 0) == 0;
            if (copy && (std::string(step) == "write" || std::string(step) == "link")) {
                errno = ENOSPC;
                return -1;
            }
            return 0;
        },
        nullptr);
    EXPECT_EQ(ma_Open(&store.m), 0);
    tarn_file_set_step_hook(nullptr, nullptr);
    EXPECT_EQ(store.boxes()[0].size(), original[0].size());
    EXPECT_EQ(readFile(kFile), damaged);
    EXPECT_FALSE(exists(kAside));
    EXPECT_EQ(ma_Save(&store.m), 0);
    EXPECT_EQ(readFile(kAside), damaged);
    EXPECT_NE(readFile(kFile), damaged);
}

// While it exists no descriptor can be opened (EMFILE), as when the process has run out of them.
class NoDescriptors {
public:
    NoDescriptors() {
        getrlimit(RLIMIT_NOFILE, &m_limit);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        struct rlimit none = m_limit;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoDescriptors() { setrlimit(RLIMIT_NOFILE, &m_limit); }
    NoDescriptors(const NoDescriptors&) = delete;
    NoDescriptors& operator=(const NoDescriptors&) = delete;

private:
    struct rlimit m_limit {};
};

// The store the library's functions work on, for the life of the object.
struct InUse {
    explicit InUse(gsm_ma_t* m) { mas = m; }
    ~InUse() { mas = nullptr; }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
};

// A store whose file could not be read at the start writes nothing: a pushed message, a read mark
// and a deletion are refused and the file keeps what the user stored; a later start reads it all.
TEST_F(MasFileTest, StoreWhoseFileCouldNotBeReadWritesNothing) {
    const Boxes original = smallStore();
    const std::string bytes = layout(original).bytes;
    writeFile(kFile, bytes);
    Store store;
    {
        NoDescriptors none;
        EXPECT_NE(ma_Open(&store.m), 0);
    }
    InUse inUse(&store.m);
    EXPECT_EQ(gsm_PushMsg("+4917012345", "hello", "draft"), 0u);
    // A message in memory only (as the SIM's messages are merged in): neither marked nor deleted.
    gsm_smsentry_t received = message(9);
    ASSERT_EQ(gsm_AddEntry2BoxList(gsm_GetBox("inbox"), &received), 0);
    EXPECT_EQ(gsm_SetReadStatus(received.uid, 1), -1);
    EXPECT_EQ(gsm_DeleteMessage(received.uid), -1);
    ASSERT_NE(gsm_GetEntryByUID(received.uid), nullptr) << "deleted, though not stored";
    EXPECT_EQ(gsm_GetEntryByUID(received.uid)->flags & SMS_F_UNREAD, SMS_F_UNREAD);
    const gsm_smsentry_t delivered = message(10);
    EXPECT_EQ(gsm_StoreReceivedSms(&delivered), -1);
    EXPECT_EQ(readFile(kFile), bytes);
    EXPECT_FALSE(exists(kAside));
    Store later;
    ASSERT_EQ(ma_Open(&later.m), 0);
    EXPECT_EQ(later.boxes()[0].size(), original[0].size());
}

// A file larger than any store (64 MB, its first bytes a whole store) is damaged: it is kept aside
// (as itself, too large to copy), the messages its first bytes hold (as many as the largest store
// holds) are read, and the store writes them anew. While no copy can be kept the store runs on
// them and the file stays as it is; the next save keeps it first.
TEST_F(MasFileTest, FileLargerThanAnyStoreIsKeptAsideAndTheMessagesAtItsStartAreRead) {
    const Boxes original = smallStore();
    const auto expectOriginal = [&original](const Boxes& loaded) {
        for (int rec = 0; rec < kRecords; ++rec) {
            ASSERT_EQ(loaded[rec].size(), original[rec].size()) << kRecordNames[rec];
            for (std::size_t i = 0; i < loaded[rec].size(); ++i) {
                EXPECT_TRUE(sameMessage(loaded[rec][i], original[rec][i])) << kRecordNames[rec] << " " << i;
            }
        }
    };
    const auto size = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    };
    for (const bool linkFails : {false, true}) {
        SCOPED_TRACE(linkFails ? "no copy can be kept" : "kept");
        removeAsideCopies();
        writeFile(kFile, layout(original).bytes);
        ASSERT_EQ(truncate(kFile.c_str(), 64 << 20), 0);
        Store store;
        {
            testkit::StepFailure failing(linkFails ? testkit::StepFailure::Steps{{"link", kAside}}
                                                   : testkit::StepFailure::Steps{});
            EXPECT_EQ(ma_Open(&store.m), 0);
        }
        expectOriginal(store.boxes());
        if (linkFails) {
            EXPECT_FALSE(exists(kAside));
            EXPECT_EQ(size(kFile), 64 << 20) << "replaced before a copy exists";
            EXPECT_EQ(ma_Save(&store.m), 0);
        }
        EXPECT_EQ(size(kAside), 64 << 20);
        EXPECT_LT(size(kFile), 1 << 20);
        Store reread;
        ASSERT_EQ(ma_Load(&reread.m), 0);
        expectOriginal(reread.boxes());
    }
}

uint32_t u32At(const std::string& bytes, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, sizeof(v));
    return v;
}

// What a store file holds as the writer lays it out (MasLayout.h): per message its box, number
// and text, and apart from them its id and flags (read, a deletion owed); none when it is not
// such a file.
std::optional<std::set<std::string>> storeFacts(const std::string& bytes) {
    if (bytes.size() < kHeader || bytes.compare(0, 16, std::string("settings") + std::string(8, '\0')) != 0 ||
        u32At(bytes, 16) != MAS_VERSION) {
        return std::nullopt;
    }
    std::set<std::string> facts;
    std::size_t at = kHeader;
    for (int rec = 0; rec < kRecords && !(rec == kRecords - 1 && at == bytes.size()); ++rec) {
        const std::string name(kRecordNames[rec]);
        if (bytes.size() - at < kRecord ||
            bytes.compare(at, 16, name + std::string(16 - name.size(), '\0')) != 0 ||
            u32At(bytes, at + 20) != kCapacities[rec]) {
            return std::nullopt;
        }
        const uint32_t count = u32At(bytes, at + 16);
        at += kRecord;
        if (count > (bytes.size() - at) / kEntry) {
            return std::nullopt;
        }
        for (uint32_t i = 0; i < count; ++i, at += kEntry) {
            gsm_smsentry_t e;
            std::memcpy(&e, bytes.data() + at, sizeof(e));
            const std::string message = name + " " +
                                        std::string(e.number, strnlen(e.number, sizeof(e.number))) + ": " +
                                        std::string(e.text, strnlen(e.text, sizeof(e.text)));
            facts.insert(message);
            facts.insert(message + " (id " + std::to_string(e.uid) + ", flags " + std::to_string(e.flags) +
                         ", SIM index " + std::to_string(e.index) + ")");
        }
    }
    if (at != bytes.size()) {
        return std::nullopt;
    }
    return facts;
}

// The store in the store sweep: its start, then a draft the user writes.
const testkit::StoreSweepEntry kSweep("message store of a SIM", [] {
    const std::string dir = testkit::root() + "/massweep" + std::to_string(getpid());
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(mkdir(MAS_DIR, 0700), 0);
    testkit::SweptStore store;
    store.path = kFile;
    const Layout good = layout(smallStore());
    store.stored = good.bytes;
    store.damaged = good.bytes;
    store.damaged[good.recordAt[1] + 16] ^= 0x01;  // the outbox's count
    store.facts = storeFacts;
    store.startAndChange = [] {
        Store s;
        ma_Open(&s.m);
        InUse inUse(&s.m);
        return gsm_PushMsg("+4917012345", "a draft", "draft") != 0;
    };
    store.added = {"draft +4917012345: a draft"};
    return store;
});

// An empty file is a new store (nothing to keep); no file is one too.
TEST_F(MasFileTest, EmptyOrMissingFileIsANewStore) {
    Store store;
    EXPECT_EQ(ma_Load(&store.m), 1);
    writeFile(kFile, "");
    EXPECT_EQ(ma_Load(&store.m), 1);
    EXPECT_FALSE(exists(kAside));
}

}  // namespace
