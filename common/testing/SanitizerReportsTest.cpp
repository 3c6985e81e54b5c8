// The sanitizer build sends every report of a program a test starts to the file its log_path
// names, where the test runner finds it, also a report from a shared library it loads; with GCC's
// shared runtimes UndefinedBehaviorSanitizer's would go to the program's standard error (which a
// test's DaemonProcess keeps to itself), and with the UBSan runtime alone in the program
// AddressSanitizer's would, as daemons export their symbols (-rdynamic).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "testing/DaemonProcess.h"
#include "testing/TestRoot.h"

namespace {

// The contents of the regular files in folder.
std::string filesIn(const std::string& folder) {
    std::string all;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return all;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_type == DT_REG) {
            std::ifstream file(folder + "/" + entry->d_name);
            std::stringstream text;
            text << file.rdbuf();
            all += text.str();
        }
    }
    closedir(dir);
    return all;
}

TEST(SanitizerReports, OfAStartedProgramAndItsSharedLibrariesReachLogPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"undefined", "runtime error: signed integer overflow"},
        {"library-undefined", "runtime error: signed integer overflow"},
        {"overflow", "ERROR: AddressSanitizer: heap-buffer-overflow"},
        {"library-overflow", "ERROR: AddressSanitizer: heap-buffer-overflow"},
    };
    for (const auto& [what, report] : cases) {
        SCOPED_TRACE(what);
        std::string folder = testkit::root() + "/reports-" + what;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::string logPath = "log_path=" + folder + "/report";
        testkit::DaemonProcess probe;
        ASSERT_TRUE(
            probe.start(testkit::binary("common/testing/tarn_ub_probe"), {what},
                        {{"ASAN_OPTIONS", logPath}, {"UBSAN_OPTIONS", logPath}, {"LSAN_OPTIONS", logPath}}));
        EXPECT_NE(probe.waitExit(), 0);
        EXPECT_NE(filesIn(folder).find(report), std::string::npos);
        // Nothing on its standard error (a report there would fail this test in the runner's eyes
        // too, so only its size is shown).
        EXPECT_EQ(probe.output().size(), 0u);
    }
}

}  // namespace
