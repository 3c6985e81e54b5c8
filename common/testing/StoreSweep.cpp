#include "testing/StoreSweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "testing/StoredFiles.h"
#include "util/tarn_file.h"
#include "util/tarn_platform.h"

namespace testkit {

namespace {

namespace fs = std::filesystem;

// What stands under a name: nothing, a file and its bytes, a FIFO, or a folder and what it holds.
struct Object {
    enum class Kind { None, File, Fifo, Folder };
    Kind kind = Kind::None;
    std::string bytes;
    std::map<std::string, Object> entries;

    bool operator==(const Object& other) const {
        return kind == other.kind && bytes == other.bytes && entries == other.entries;
    }
    bool operator!=(const Object& other) const { return !(*this == other); }
};

Object fileOf(std::string bytes) {
    Object object;
    object.kind = Object::Kind::File;
    object.bytes = std::move(bytes);
    return object;
}

Object objectAt(const fs::path& path) {
    struct stat st {};
    Object object;
    if (lstat(path.c_str(), &st) != 0) {
        return object;
    }
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        object = fileOf(std::string(static_cast<size_t>(st.st_size), '\0'));
        in.read(object.bytes.data(), static_cast<std::streamsize>(object.bytes.size()));
    } else if (S_ISFIFO(st.st_mode)) {
        object.kind = Object::Kind::Fifo;
    } else if (S_ISDIR(st.st_mode)) {
        object.kind = Object::Kind::Folder;
        for (const auto& entry : fs::directory_iterator(path)) {
            object.entries[entry.path().filename().string()] = objectAt(entry.path());
        }
    }
    return object;
}

void put(const fs::path& path, const Object& object) {
    switch (object.kind) {
        case Object::Kind::None:
            break;
        case Object::Kind::File:
            std::ofstream(path, std::ios::binary) << object.bytes;
            break;
        case Object::Kind::Fifo:
            EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
            break;
        case Object::Kind::Folder:
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
            for (const auto& [name, inside] : object.entries) {
                put(path / name, inside);
            }
            break;
    }
}

std::string absolute(const std::string& path) {
    return path.empty() || path[0] == '/' ? path : (fs::current_path() / path).string();
}

using Entries = std::map<std::string, Object>;

// The folder of a stored file, as far as it is the file's: every entry whose name begins with the
// file's name (the file, its temporary files and its kept copies).
class StoreFolder {
public:
    explicit StoreFolder(const std::string& path)
        : m_path(absolute(path)),
          m_dir(fs::path(m_path).parent_path()),
          m_base(fs::path(m_path).filename().string()) {}

    const std::string& path() const { return m_path; }
    const std::string& base() const { return m_base; }
    std::string aside(int slot) const {
        const std::string name = m_base + TARN_FILE_ASIDE_SUFFIX;
        return slot == 0 ? name : name + "." + std::to_string(slot);
    }
    Object at(const std::string& name) const { return objectAt(m_dir / name); }

    Entries entries() const {
        Entries found;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(m_base, 0) == 0) {
                found[name] = objectAt(entry.path());
            }
        }
        return found;
    }
    void restore(const Entries& entries) const {
        for (const auto& [name, object] : this->entries()) {
            fs::remove_all(m_dir / name);
        }
        for (const auto& [name, object] : entries) {
            put(m_dir / name, object);
        }
    }
    // The name with the random part of a temporary file's name left out.
    static std::string normalised(const std::string& name) {
        const size_t mark = name.find(TARN_FILE_TEMP_MARK);
        return mark == std::string::npos ? name : name.substr(0, mark + std::strlen(TARN_FILE_TEMP_MARK));
    }
    // The state of the folder, temporary files told apart only by their bytes.
    std::string digest() const {
        std::ostringstream out;
        for (const auto& [name, object] : entries()) {
            out << normalised(name) << ' ' << static_cast<int>(object.kind) << ' ' << object.bytes.size()
                << ' ' << object.bytes << ' ' << object.entries.size() << '\n';
        }
        return out.str();
    }

private:
    const std::string m_path;
    const fs::path m_dir;
    const std::string m_base;
};

// While it exists: the file layer's steps (reads apart) and the storage syncs of this process are
// counted; the read of the file fails with readError; the step numbered at fails (ENOSPC at a
// write, EIO otherwise) or is where the process ends (a kill: the folder is taken as it stands,
// and every later step fails), or with no room every write fails. Syncs count as done without
// reaching the storage, so that the many starts cost little.
class Faults {
public:
    enum class Act { None, Fail, Kill, NoRoom };

    Faults(const StoreFolder& folder, int readError, Act act, int at, bool record)
        : m_folder(folder), m_readError(readError), m_act(act), m_at(at), m_record(record) {
        tarn_file_set_step_hook(&Faults::onStep, this);
        tarn_platform_set_sync_hook(&Faults::onSync, this);
    }
    ~Faults() {
        tarn_platform_set_sync_hook(nullptr, nullptr);
        tarn_file_set_step_hook(nullptr, nullptr);
    }
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;

    bool killed() const { return m_killed; }
    const Entries& atKill() const { return m_atKill; }
    // Per step: the step and its name, and the folder's state before it.
    const std::vector<std::pair<std::string, std::string>>& digests() const { return m_digests; }

private:
    static int onStep(const char* step, const char* path, void* arg) {
        auto* self = static_cast<Faults*>(arg);
        if (std::strcmp(step, "read") == 0) {
            if (self->m_readError != 0 && absolute(path) == self->m_folder.path()) {
                errno = self->m_readError;
                return -1;
            }
            return 0;
        }
        return self->next(step, path, std::strcmp(step, "write") == 0 ? ENOSPC : EIO);
    }
    static int onSync(const char* path, void* arg) {
        const int result = static_cast<Faults*>(arg)->next("sync", path, EIO);
        return result == 0 ? 1 : result;
    }

    int next(const std::string& step, const char* path, int error) {
        if (m_killed) {
            errno = EIO;
            return -1;
        }
        const int n = m_steps++;
        if (m_record) {
            const std::string name = fs::path(path).filename().string();
            m_digests.emplace_back(step + ' ' + StoreFolder::normalised(name), m_folder.digest());
        }
        if (n == m_at && m_act == Act::Kill) {
            m_atKill = m_folder.entries();
            m_killed = true;
        }
        if (m_killed || (n == m_at && m_act == Act::Fail) || (m_act == Act::NoRoom && step == "write")) {
            errno = m_killed ? EIO : error;
            return -1;
        }
        return 0;
    }

    const StoreFolder& m_folder;
    const int m_readError;
    const Act m_act;
    const int m_at;
    const bool m_record;
    int m_steps = 0;
    bool m_killed = false;
    Entries m_atKill;
    std::vector<std::pair<std::string, std::string>> m_digests;
};

enum class Start { Stored, Damaged, Fifo, Folder };

struct Condition {
    const char* what;
    Start start;
    int readError;
    bool namesTaken;  // every name for a copy taken, the next to oldest a folder that holds a file
    bool everyStep;   // each step fails and is a kill in turn; else the start without faults and without room
};

const Condition kConditions[] = {
    {"the user's file", Start::Stored, 0, false, true},
    {"a damaged file", Start::Damaged, 0, false, true},
    {"a damaged file, every name for a copy taken", Start::Damaged, 0, true, true},
    {"its read failing with EIO", Start::Stored, EIO, false, true},
    {"its read failing with EACCES", Start::Stored, EACCES, false, false},
    {"its read failing with EMFILE", Start::Stored, EMFILE, false, false},
    {"a FIFO in its place", Start::Fifo, 0, false, true},
    {"a folder in its place", Start::Folder, 0, false, false},
};

std::string olderCopy(int slot) {
    return "an older copy " + std::to_string(slot);
}

bool includes(const std::set<std::string>& all, const std::set<std::string>& some) {
    return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

bool disjoint(const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::none_of(b.begin(), b.end(), [&a](const std::string& fact) { return a.count(fact) > 0; });
}

class Sweep {
public:
    explicit Sweep(const SweptStore& store) : m_store(store), m_folder(store.path) {}

    void run() {
        const auto stored = m_store.facts(m_store.stored);
        ASSERT_TRUE(stored.has_value()) << "the user's file does not read whole";
        ASSERT_FALSE(holdsChange(*stored)) << "the user's file holds the change already";
        ASSERT_TRUE(includes(*stored, m_store.removed)) << "the change removes facts the file does not hold";
        if (!m_store.damaged.empty()) {
            ASSERT_FALSE(m_store.facts(m_store.damaged).has_value()) << "the damaged file reads whole";
        }
        m_before = *stored;
        for (const Condition& c : kConditions) {
            if (c.start == Start::Damaged && m_store.damaged.empty()) {
                continue;
            }
            SCOPED_TRACE(c.what);
            if (!runCondition(c)) {
                return;
            }
        }
    }

private:
    bool runCondition(const Condition& c) {
        std::vector<std::pair<std::string, std::string>> steps;
        if (!runCase(c, Faults::Act::None, -1, &steps, "no fault") ||
            !runCase(c, Faults::Act::NoRoom, -1, nullptr, "no room")) {
            return false;
        }
        if (!c.everyStep) {
            return true;
        }
        // A failure of the same step on the same files as an earlier one is the same case; a kill
        // where the files stand as they stood at an earlier one is too.
        std::set<std::pair<std::string, std::string>> failed;
        std::set<std::string> killed;
        for (int at = 0; at < static_cast<int>(steps.size()); ++at) {
            const std::string what = "step " + std::to_string(at) + " (" + steps[at].first + ")";
            if ((failed.insert(steps[at]).second &&
                 !runCase(c, Faults::Act::Fail, at, nullptr, what + " fails")) ||
                (killed.insert(steps[at].second).second &&
                 !runCase(c, Faults::Act::Kill, at, nullptr, "killed at " + what))) {
                return false;
            }
        }
        return true;
    }

    // A start in the condition with the fault; after a kill or without room, and with no fault
    // (which then is that start), a start that nothing disturbs.
    bool runCase(const Condition& c, Faults::Act act, int at,
                 std::vector<std::pair<std::string, std::string>>* steps, const std::string& what) {
        SCOPED_TRACE(what);
        prepare(c);
        std::optional<bool> answer;
        {
            Faults faults(m_folder, c.readError, act, at, steps != nullptr);
            const bool stored = m_store.startAndChange();
            if (faults.killed()) {
                // The process ended there: what it left is what the folder held then.
                m_folder.restore(faults.atKill());
            } else {
                answer = stored;
            }
            if (steps != nullptr) {
                *steps = faults.digests();
            }
        }
        if (act == Faults::Act::None && c.readError == 0) {
            EXPECT_TRUE(*answer) << "a start that nothing disturbs does not store the change";
            expectKept(c, answer, true);
            return !::testing::Test::HasFailure();
        }
        expectKept(c, answer, false);
        if (act == Faults::Act::Fail) {
            return !::testing::Test::HasFailure();
        }
        {
            Faults faults(m_folder, 0, Faults::Act::None, -1, false);
            answer = m_store.startAndChange();
        }
        EXPECT_TRUE(*answer) << "a start that nothing disturbs does not store the change";
        expectKept(c, answer, true);
        return !::testing::Test::HasFailure();
    }

    Object original(const Condition& c) const {
        Object object;
        switch (c.start) {
            case Start::Stored:
                return fileOf(m_store.stored);
            case Start::Damaged:
                return fileOf(m_store.damaged);
            case Start::Fifo:
                object.kind = Object::Kind::Fifo;
                return object;
            case Start::Folder:
                object.kind = Object::Kind::Folder;
                object.entries["inside"] = fileOf("kept");
                return object;
        }
        return object;
    }

    Object folderCopy() const {
        Object folder;
        folder.kind = Object::Kind::Folder;
        folder.entries["inside"] = fileOf(olderCopy(TARN_FILE_ASIDE_COPIES - 2));
        return folder;
    }

    void prepare(const Condition& c) const {
        Entries entries{{m_folder.base(), original(c)}};
        for (int slot = 0; c.namesTaken && slot < TARN_FILE_ASIDE_COPIES; ++slot) {
            entries[m_folder.aside(slot)] =
                slot == TARN_FILE_ASIDE_COPIES - 2 ? folderCopy() : fileOf(olderCopy(slot));
        }
        m_folder.restore(entries);
    }

    bool holdsChange(const std::set<std::string>& facts) const {
        return includes(facts, m_store.added) && disjoint(facts, m_store.removed);
    }

    void expectKept(const Condition& c, std::optional<bool> answer, bool settled) const {
        const Object now = m_folder.at(m_folder.base());
        const auto facts = now.kind == Object::Kind::File ? m_store.facts(now.bytes) : std::nullopt;
        const bool changed = facts.has_value() && holdsChange(*facts);
        if (answer.has_value()) {
            EXPECT_EQ(*answer, changed)
                << (*answer ? "answered as stored, but the file does not hold the change"
                            : "answered as not stored, but the file holds the change");
        }
        // Nothing the user stored is lost: the file holds it, or what was there stands as it was,
        // in its place or as a copy (a FIFO holds nothing to lose).
        std::set<std::string> kept = m_before;
        for (const std::string& fact : m_store.removed) {
            kept.erase(fact);
        }
        bool found = c.start == Start::Fifo ||
                     (c.start == Start::Stored && facts.has_value() && includes(*facts, kept));
        std::vector<Object> copies;
        for (int slot = 0; slot < TARN_FILE_ASIDE_COPIES; ++slot) {
            copies.push_back(m_folder.at(m_folder.aside(slot)));
        }
        const Object before = original(c);
        found = found || now == before || std::find(copies.begin(), copies.end(), before) != copies.end();
        EXPECT_TRUE(found) << "what the user stored is lost";
        if (c.namesTaken) {
            EXPECT_EQ(copies.back(), fileOf(olderCopy(TARN_FILE_ASIDE_COPIES - 1)))
                << "the oldest copy is gone";
            EXPECT_TRUE(std::find(copies.begin(), copies.end(), folderCopy()) != copies.end())
                << "the folder kept as a copy is gone";
        }
        if (!settled) {
            return;
        }
        for (const auto& [name, object] : m_folder.entries()) {
            bool known = name == m_folder.base();
            for (int slot = 0; slot < TARN_FILE_ASIDE_COPIES; ++slot) {
                known = known || name == m_folder.aside(slot);
            }
            EXPECT_TRUE(known) << name << " is left";
        }
        for (size_t i = 0; i < copies.size(); ++i) {
            for (size_t j = i + 1; j < copies.size(); ++j) {
                EXPECT_FALSE(copies[i].kind == Object::Kind::File && copies[i] == copies[j])
                    << "copies " << i << " and " << j << " hold the same bytes";
            }
        }
    }

    const SweptStore& m_store;
    const StoreFolder m_folder;
    std::set<std::string> m_before;
};

std::string thisProgram() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? fs::path(std::string(path, static_cast<size_t>(length))).filename().string()
                      : std::string();
}

// "head-unit device database" as "HeadUnitDeviceDatabase": the test's name.
std::string testName(const std::string& store) {
    std::string name;
    bool word = true;
    for (const char c : store) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            word = true;
        } else {
            name += word ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            word = false;
        }
    }
    return name;
}

// The sweep of one registered store: the list names this program for it.
class RegisteredStore : public ::testing::Test {
public:
    RegisteredStore(std::string name, std::function<SweptStore()> make)
        : m_name(std::move(name)), m_make(std::move(make)) {}

    void TestBody() override {
        const auto& files = storedFiles();
        const auto listed = std::find_if(files.begin(), files.end(),
                                         [this](const StoredFile& file) { return file.name == m_name; });
        ASSERT_NE(listed, files.end()) << m_name << " is not in the list of stored files";
        EXPECT_EQ(listed->sweptBy, thisProgram()) << "the list names another program to sweep it";
        // Where the test began, even when an earlier test's root took it with it: a store may work
        // in a folder of its own.
        const int working = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        sweepStore(m_make());
        EXPECT_EQ(fchdir(working), 0);
        close(working);
    }

private:
    const std::string m_name;
    const std::function<SweptStore()> m_make;
};

}  // namespace

StoreSweepEntry::StoreSweepEntry(const std::string& name, std::function<SweptStore()> make) {
    ::testing::RegisterTest("StoreSweep", testName(name).c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [name, make]() -> ::testing::Test* { return new RegisteredStore(name, make); });
}

void sweepStore(const SweptStore& store) {
    Sweep(store).run();
}

}  // namespace testkit
