// The list of the daemons' outside waits is whole and reached: each row says what it must, a row
// that names a case names one of its own, and each daemon whose rows name cases has its sweep: one
// test source of a test program runs the sweep runner for it (testing/OutsideWaitSweep.h), which
// runs each named case once.
#include "testing/OutsideWaits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The code of a C++ source: comments become spaces, literals stay.
std::string codeOf(const std::string& text) {
    std::string code;
    code.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != c && text[end] != '\n') {
                end += text[end] == '\\' ? 2 : 1;
            }
            code.append(text, i, end + 1 - i);
            i = end;
        } else if (text.compare(i, 2, "//") == 0) {
            i = text.find('\n', i);
            if (i == std::string::npos) {
                break;
            }
            code += '\n';
        } else if (text.compare(i, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            code += ' ';
        } else {
            code += c;
        }
    }
    return code;
}

struct Sweeps {
    std::map<std::string, std::vector<std::string>> callers;  // daemon -> a source for each call
    std::string makefiles;                                    // every CMakeLists.txt, one after another
};

// The calls of the sweep runner in the tree's sources, by the daemon they name.
const Sweeps& sweeps() {
    static const Sweeps found = [] {
        static const std::string kCall = "sweepOutsideWaits(";
        const fs::path root = TARN_SOURCE_DIR;
        Sweeps s;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
             ++it) {
            const std::string name = it->path().filename().string();
            if (it->is_directory()) {
                if (name.rfind("build", 0) == 0 || name.rfind(".", 0) == 0) {
                    it.disable_recursion_pending();
                }
                continue;
            }
            if (name == "CMakeLists.txt") {
                std::ostringstream text;
                text << std::ifstream(it->path()).rdbuf();
                s.makefiles += text.str();
                continue;
            }
            const std::string relative = it->path().string().substr(root.string().size() + 1);
            if (it->path().extension() != ".cpp" || relative.rfind("common/testing/", 0) == 0) {
                continue;  // the test kit's own tests name the runner without running it
            }
            std::ostringstream text;
            text << std::ifstream(it->path(), std::ios::binary).rdbuf();
            if (text.str().find(kCall) == std::string::npos) {
                continue;
            }
            const std::string code = codeOf(text.str());
            for (std::size_t at = code.find(kCall); at != std::string::npos; at = code.find(kCall, at + 1)) {
                const std::size_t open = code.find_first_not_of(" \t\n", at + kCall.size());
                if (open == std::string::npos || code[open] != '"') {
                    continue;  // not a call with the daemon's name
                }
                s.callers[code.substr(open + 1, code.find('"', open + 1) - open - 1)].push_back(relative);
            }
        }
        return s;
    }();
    return found;
}

TEST(OutsideWaits, EachRowSaysWhatItMustAndNamesACaseOfItsOwn) {
    std::set<std::pair<std::string, std::string>> cases;
    for (const testkit::OutsideWait& wait : testkit::kOutsideWaits) {
        SCOPED_TRACE(wait.call);
        for (const char* field : {wait.daemon, wait.call, wait.thread, wait.bound}) {
            EXPECT_NE(field[0], '\0');
        }
        if (wait.sweep[0] != '\0') {
            EXPECT_TRUE(cases.emplace(wait.daemon, wait.sweep).second)
                << "\"" << wait.sweep << "\" is named by another row of " << wait.daemon << " too";
        }
    }
}

TEST(OutsideWaits, EveryDaemonWhoseRowsNameACaseIsSweptOnce) {
    std::set<std::string> swept;
    for (const testkit::OutsideWait& wait : testkit::kOutsideWaits) {
        if (wait.sweep[0] != '\0') {
            swept.insert(wait.daemon);
        }
    }
    const Sweeps& s = sweeps();
    for (const std::string& daemon : swept) {
        SCOPED_TRACE(daemon);
        const auto found = s.callers.find(daemon);
        ASSERT_TRUE(found != s.callers.end())
            << "no test source runs testkit::sweepOutsideWaits(\"" << daemon << "\", ...)";
        ASSERT_EQ(found->second.size(), 1u) << "swept " << found->second.size() << " times";
        const std::string source = fs::path(found->second.front()).filename().string();
        EXPECT_NE(s.makefiles.find(source), std::string::npos) << source << " is in no test program";
    }
    for (const auto& [daemon, sources] : s.callers) {
        EXPECT_EQ(swept.count(daemon), 1u)
            << sources.front() << " sweeps \"" << daemon << "\", whose rows name no case";
    }
}

}  // namespace
