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

// Also when the program's options name no log_path (a test replaced them): every program takes
// the test runner's RUN_TESTS_LOG_PATH by default. And from a module the program loads (dlopen).
TEST(SanitizerReports, OfAStartedProgramAndItsSharedLibrariesReachLogPath) {
    const std::string undefined = "runtime error: signed integer overflow";
    const std::string overflow = "ERROR: AddressSanitizer: heap-buffer-overflow";
    struct Case {
        std::string name, program, argument, report;
        bool replaced;  // options without log_path; RUN_TESTS_LOG_PATH names the folder
    };
    const std::string probe = testkit::binary("common/testing/tarn_ub_probe");
    const Case cases[] = {
        {"undefined", probe, "undefined", undefined, false},
        {"library-undefined", probe, "library-undefined", undefined, false},
        {"overflow", probe, "overflow", overflow, false},
        {"library-overflow", probe, "library-overflow", overflow, false},
        {"replaced-undefined", probe, "undefined", undefined, true},
        {"replaced-overflow", probe, "overflow", overflow, true},
        {"module-overflow", testkit::binary("common/testing/tarn_dlopen_probe"),
         testkit::binary("common/testing/tarn_dlopen_probe_module.so"), overflow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = testkit::root() + "/reports-" + c.name;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::string logPath = "log_path=" + folder + "/report";
        testkit::Env env{{"ASAN_OPTIONS", logPath}, {"UBSAN_OPTIONS", logPath}, {"LSAN_OPTIONS", logPath}};
        if (c.replaced) {
            env = {{"ASAN_OPTIONS", "detect_leaks=1"},
                   {"UBSAN_OPTIONS", "halt_on_error=1"},
                   {"LSAN_OPTIONS", "report_objects=0"},
                   {"RUN_TESTS_LOG_PATH", folder + "/report"}};
        }
        testkit::DaemonProcess program;
        ASSERT_TRUE(program.start(c.program, {c.argument}, env));
        EXPECT_NE(program.waitExit(), 0);
        EXPECT_NE(filesIn(folder).find(c.report), std::string::npos);
        // Nothing on its standard error (a report there would fail this test in the runner's eyes
        // too, so only its size is shown).
        EXPECT_EQ(program.output().size(), 0u);
    }
}

}  // namespace
