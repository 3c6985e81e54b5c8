// The list of every file the unit stores is whole: each entry says what it must, a sweep reaches
// it or the list says why none does yet, and every source of the tree that writes a file is named
// in it.
#include "testing/StoredFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = TARN_SOURCE_DIR;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(fs::file_size(path), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// The folders of the tree: build folders and hidden ones apart.
bool apart(const std::string& relative) {
    const std::string name = fs::path(relative).filename().string();
    return name.rfind("build", 0) == 0 || name.rfind(".", 0) == 0;
}

// Test code, stand-ins and generated code, whose files the unit does not store.
bool testOrStandIn(const std::string& relative) {
    for (const char* folder : {"test/", "tests/", "bench/", "simulator/", "scripts/", "gen/", "testing/"}) {
        if (relative.rfind(folder, 0) == 0 || relative.find(std::string("/") + folder) != std::string::npos) {
            return true;
        }
    }
    for (const char* end : {"Test.cpp", "Fuzz.cpp", "Bench.cpp"}) {
        const std::string tail = end;
        if (relative.size() >= tail.size() &&
            relative.compare(relative.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

struct Tree {
    std::vector<std::string> sources;  // of the programs and libraries
    std::string makefiles;             // every CMakeLists.txt, one after another
    std::string tests;                 // every test source, one after another
};

const Tree& tree() {
    static const Tree found = [] {
        Tree t;
        for (auto it = fs::recursive_directory_iterator(kSource); it != fs::recursive_directory_iterator();
             ++it) {
            const std::string relative = it->path().string().substr(kSource.string().size() + 1);
            const std::string extension = it->path().extension().string();
            if (it->is_directory()) {
                if (apart(relative)) {
                    it.disable_recursion_pending();
                }
            } else if (it->path().filename() == "CMakeLists.txt") {
                t.makefiles += contentOf(it->path());
            } else if (extension == ".c" || extension == ".cpp" || extension == ".h" || extension == ".hpp") {
                if (!testOrStandIn(relative)) {
                    t.sources.push_back(relative);
                } else if (relative.rfind("common/testing/", 0) != 0) {
                    t.tests += contentOf(it->path());
                }
            }
        }
        return t;
    }();
    return found;
}

// Whether a source writes a file: through the file layer, a stream, fopen for writing or O_CREAT.
bool writesFiles(const std::string& text) {
    for (const char* call : {"tarn_file_write_atomic(", "tarn_file_write_temp(", "tarn_file_commit(",
                             "writeFileAtomically(", "std::ofstream", "O_CREAT"}) {
        if (text.find(call) != std::string::npos) {
            return true;
        }
    }
    for (size_t at = text.find("fopen("); at != std::string::npos; at = text.find("fopen(", at + 1)) {
        const std::string call = text.substr(at, text.find(';', at) - at);
        const size_t close = call.rfind('"');
        const size_t open =
            close == std::string::npos || close == 0 ? std::string::npos : call.rfind('"', close - 1);
        if (open != std::string::npos && call.find_first_of("wa+", open) < close) {
            return true;
        }
    }
    return false;
}

// Whether a test source registers the store's sweep: a StoreSweepEntry made with its name.
bool registered(const std::string& name) {
    const std::string& tests = tree().tests;
    for (size_t at = tests.find("StoreSweepEntry "); at != std::string::npos;
         at = tests.find("StoreSweepEntry ", at + 1)) {
        const size_t open = tests.find('(', at);
        const std::string made = "(\"" + name + "\"";
        if (open != std::string::npos && tests.compare(open, made.size(), made) == 0) {
            return true;
        }
    }
    return false;
}

TEST(StoredFiles, EachEntrySaysWhatItMustAndASweepReachesItOrTheListSaysWhyNot) {
    const std::string& makefiles = tree().makefiles;
    std::set<std::string> names;
    for (const testkit::StoredFile& file : testkit::storedFiles()) {
        SCOPED_TRACE(file.name);
        EXPECT_TRUE(names.insert(file.name).second) << "listed twice";
        for (const std::string* field :
             {&file.name, &file.owner, &file.path, &file.reader, &file.writer, &file.cost}) {
            EXPECT_FALSE(field->empty());
        }
        EXPECT_NE(file.sweptBy.empty(), file.unswept.empty())
            << "a sweep reaches it, or the list says why none does";
        if (!file.sweptBy.empty()) {
            EXPECT_NE(makefiles.find("tarn_add_test(" + file.sweptBy + " "), std::string::npos)
                << file.sweptBy << " is no test program of the tree";
            EXPECT_TRUE(registered(file.name)) << "no test registers its sweep";
        }
    }
}

// A source that writes a file (through the file layer, a stream, fopen for writing or O_CREAT) is
// named in the list, as a store's writer or as a writer of no store: a store added later joins it.
TEST(StoredFiles, EverySourceThatWritesAFileIsNamedInTheList) {
    std::string named;
    for (const testkit::StoredFile& file : testkit::storedFiles()) {
        named += file.writer + "\n";
    }
    for (const testkit::NotAStore& writer : testkit::writersOfNoStore()) {
        named += writer.source + "\n";
    }
    const std::vector<std::string>& sources = tree().sources;
    EXPECT_GT(sources.size(), 100u);
    for (const std::string& source : sources) {
        if (writesFiles(contentOf(kSource / source))) {
            // A header and its source are one: either name serves.
            const std::string stem = fs::path(source).replace_extension().string();
            EXPECT_NE(named.find(stem + "."), std::string::npos)
                << source << " writes a file the list does not name";
        }
    }
}

}  // namespace
