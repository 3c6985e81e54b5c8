// The list of every file the unit stores tells the truth of the tree: each entry says what it must,
// a sweep of its own program reaches each store or the list says why none does, and every call of
// the unit's own sources that writes, renames or removes a file is listed, with the file it touches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "testing/FileCalls.h"
#include "testing/StoredFiles.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = TARN_SOURCE_DIR;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool isSource(const fs::path& path) {
    static const std::set<std::string> extensions = {".c",  ".cc",  ".cpp", ".cxx", ".h",
                                                     ".hh", ".hpp", ".hxx", ".inc", ".ipp"};
    return extensions.count(path.extension().string()) != 0;
}

struct Tree {
    std::map<std::string, std::string> sources;    // the unit's own, by path from the top
    std::map<std::string, std::string> tests;      // the rest: tests, stand-ins, test infrastructure
    std::map<std::string, std::string> makefiles;  // CMakeLists.txt, by folder from the top
};

const Tree& tree() {
    static const Tree found = [] {
        Tree t;
        for (auto it = fs::recursive_directory_iterator(kSource); it != fs::recursive_directory_iterator();
             ++it) {
            const std::string relative = fs::relative(it->path(), kSource).generic_string();
            const std::string name = it->path().filename().string();
            if (it->is_directory()) {
                // Build folders and hidden ones are no part of the tree.
                if (name.rfind("build", 0) == 0 || name.rfind(".", 0) == 0) {
                    it.disable_recursion_pending();
                }
            } else if (name == "CMakeLists.txt") {
                t.makefiles[fs::path(relative).parent_path().generic_string()] = contentOf(it->path());
            } else if (isSource(it->path())) {
                (testkit::unitSource(relative) ? t.sources : t.tests)[relative] = contentOf(it->path());
            }
        }
        return t;
    }();
    return found;
}

// The sources of a test program (tarn_add_test), by path from the top.
std::set<std::string> programSources(const std::string& program) {
    std::set<std::string> sources;
    for (const auto& [folder, text] : tree().makefiles) {
        const std::string head = "tarn_add_test(" + program;
        for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
            const size_t end = text.find(')', at);
            std::istringstream words(text.substr(at + head.size(), end - at - head.size()));
            bool listing = false;
            for (std::string word; words >> word;) {
                if (word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos) {
                    listing = word == "SOURCES";
                } else if (listing && word.find("$<") == std::string::npos) {
                    const std::string own = "${CMAKE_CURRENT_SOURCE_DIR}/";
                    const std::string path = word.rfind(own, 0) == 0 ? word.substr(own.size()) : word;
                    sources.insert((fs::path(folder) / path).lexically_normal().generic_string());
                }
            }
        }
    }
    return sources;
}

// The file layers' writers: the functions their headers declare that write.
std::set<std::string> layerWriters() {
    std::vector<std::string> texts;
    std::set<std::string> declared;
    for (const testkit::FileLayer& layer : testkit::fileLayers()) {
        texts.push_back(contentOf(kSource / layer.source));
        const std::set<std::string> names = testkit::declaredFunctions(contentOf(kSource / layer.header));
        declared.insert(names.begin(), names.end());
    }
    std::set<std::string> writers;
    for (const std::string& name : testkit::writingFunctions(texts)) {
        if (declared.count(name) != 0) {
            writers.insert(name);
        }
    }
    return writers;
}

// Whether text names word whole: no letter, digit or '_' right before or after it.
bool namesWhole(const std::string& text, const std::string& word) {
    auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || !part(text[at - 1])) && (end == text.size() || !part(text[end]))) {
            return true;
        }
    }
    return false;
}

TEST(StoredFiles, EachEntrySaysWhatItMustAndASweepOfItsProgramReachesItOrTheListSaysWhyNot) {
    std::map<std::string, std::string> sweptBy;
    for (const testkit::StoredFile& file : testkit::storedFiles()) {
        SCOPED_TRACE(file.name);
        EXPECT_TRUE(sweptBy.emplace(file.name, file.sweptBy).second) << "listed twice";
        for (const std::string* field :
             {&file.name, &file.owner, &file.path, &file.reader, &file.writer, &file.cost}) {
            EXPECT_FALSE(field->empty());
        }
        EXPECT_NE(file.sweptBy.empty(), file.unswept.empty())
            << "a sweep reaches it, or the list says why none does";
        if (file.sweptBy.empty()) {
            continue;
        }
        const std::set<std::string> sources = programSources(file.sweptBy);
        EXPECT_FALSE(sources.empty()) << file.sweptBy << " is no test program of the tree";
        bool registered = false;
        for (const std::string& source : sources) {
            const auto text = tree().tests.find(source);
            if (text != tree().tests.end()) {
                for (const std::string& name : testkit::sweepRegistrations(text->second)) {
                    registered = registered || name == file.name;
                }
            }
        }
        EXPECT_TRUE(registered) << "no source of " << file.sweptBy << " registers its sweep";
    }
    // Every registration is of a store the list says its program sweeps.
    for (const auto& [source, text] : tree().tests) {
        for (const std::string& name : testkit::sweepRegistrations(text)) {
            const auto store = sweptBy.find(name);
            ASSERT_NE(store, sweptBy.end())
                << source << " registers the sweep of \"" << name << "\", which the list does not name";
            EXPECT_EQ(programSources(store->second).count(source), 1u)
                << source << " registers \"" << name << "\" but is no source of " << store->second;
        }
    }
}

using Site = std::tuple<std::string, std::string, std::string>;  // source, function, call

// Every call of the unit's own sources that writes, renames or removes a file is an entry of the
// list, and every entry such a call: one added, moved or taken away fails until the list says so.
TEST(StoredFiles, EveryCallThatWritesAFileIsListedAndEveryListedCallIsThere) {
    std::set<std::string> layers;
    for (const testkit::FileLayer& layer : testkit::fileLayers()) {
        EXPECT_EQ(tree().sources.count(layer.source), 1u) << layer.source << " is no source of the unit";
        EXPECT_TRUE(fs::exists(kSource / layer.header)) << layer.header;
        layers.insert(layer.source);
    }
    const std::set<std::string> writers = layerWriters();
    EXPECT_GT(tree().sources.size(), 400u);
    std::multiset<Site> found;
    std::map<Site, std::vector<int>> lines;
    for (const auto& [source, text] : tree().sources) {
        if (layers.count(source) != 0) {
            continue;
        }
        for (const testkit::FileCallSite& call : testkit::findFileCalls(text, writers)) {
            const Site site{source, call.function, call.call};
            found.insert(site);
            lines[site].push_back(call.line);
        }
    }
    std::multiset<Site> listed;
    for (const testkit::FileCall& call : testkit::fileCalls()) {
        listed.insert({call.source, call.function, call.call});
    }
    std::set<Site> sites(found.begin(), found.end());
    sites.insert(listed.begin(), listed.end());
    for (const Site& site : sites) {
        const auto& [source, function, call] = site;
        const size_t there = found.count(site);
        const size_t named = listed.count(site);
        if (there > named) {
            std::string at;
            for (const int line : lines[site]) {
                at += (at.empty() ? ":" : ",") + std::to_string(line);
            }
            ADD_FAILURE() << source << at << ": " << there - named << " more " << call << " in " << function
                          << " than the list has; an entry: {\"" << source << "\", \"" << function << "\", \""
                          << call << "\", {<the files it touches>}}";
        } else if (named > there) {
            ADD_FAILURE() << source << ": " << named - there << " more " << call << " in " << function
                          << " listed than there are";
        }
    }
}

// Each listed call touches files of the list; each file of the list is touched by one; a store's
// writer names the function and the source of every call that touches it.
TEST(StoredFiles, EachCallTouchesFilesOfTheListAndEachStoreNamesTheCallsThatTouchIt) {
    std::map<std::string, const testkit::StoredFile*> stores;
    for (const testkit::StoredFile& file : testkit::storedFiles()) {
        stores[file.name] = &file;
    }
    std::set<std::string> names;
    for (const testkit::OtherFile& file : testkit::otherFiles()) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(stores.count(file.name), 0u) << "a store too";
        EXPECT_TRUE(names.insert(file.name).second) << "listed twice";
        EXPECT_FALSE(file.what.empty());
        EXPECT_FALSE(file.why.empty());
    }
    std::set<std::string> touched;
    for (const testkit::FileCall& call : testkit::fileCalls()) {
        SCOPED_TRACE(call.source + ", " + call.function + ", " + call.call);
        EXPECT_FALSE(call.files.empty());
        for (const std::string& file : call.files) {
            touched.insert(file);
            const auto store = stores.find(file);
            if (store == stores.end()) {
                EXPECT_EQ(names.count(file), 1u) << "\"" << file << "\" is no file of the list";
                continue;
            }
            const std::string function = call.function.substr(call.function.rfind(':') + 1);
            EXPECT_TRUE(namesWhole(store->second->writer, function))
                << "the writer of \"" << file << "\" does not name " << call.function;
            EXPECT_NE(store->second->writer.find(call.source), std::string::npos)
                << "the writer of \"" << file << "\" does not name " << call.source;
        }
    }
    for (const auto& [name, store] : stores) {
        EXPECT_EQ(touched.count(name), 1u) << "no listed call writes \"" << name << "\"";
    }
    for (const std::string& name : names) {
        EXPECT_EQ(touched.count(name), 1u) << "no listed call touches \"" << name << "\"";
    }
}

// The layers' writers are found from their code: those that write, not those that only read.
TEST(StoredFiles, TheFileLayersWritersAreFoundFromTheirCode) {
    const std::set<std::string> writers = layerWriters();
    for (const char* writer :
         {"tarn_file_write_temp", "tarn_file_commit", "tarn_file_write_atomic", "tarn_file_keep_aside",
          "tarn_file_discard", "tarn_file_remove_stale_temps", "gsm_FileWrite", "gsm_FileRemove",
          "gsm_FileKeepAside", "writeFileAtomically"}) {
        EXPECT_EQ(writers.count(writer), 1u) << writer;
    }
    for (const char* reader : {"tarn_file_read", "tarn_file_read_bounded", "tarn_file_read_head",
                               "tarn_file_open_regular", "tarn_file_set_step_hook"}) {
        EXPECT_EQ(writers.count(reader), 0u) << reader;
    }
}

}  // namespace
