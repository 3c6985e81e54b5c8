// The sanitizer build sends every report of a program a test starts to the file its log_path
// names, where the test runner finds it: UndefinedBehaviorSanitizer's too, whose shared runtime
// (GCC's default) would print it to the program's standard error, which a test's DaemonProcess
// keeps to itself.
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

TEST(SanitizerReports, UndefinedBehaviourOfAStartedProgramReachesLogPath) {
    for (const std::string where : {"program", "library"}) {
        SCOPED_TRACE(where);
        std::string folder = testkit::root() + "/reports-" + where;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::string logPath = "log_path=" + folder + "/report";
        testkit::DaemonProcess probe;
        ASSERT_TRUE(probe.start(testkit::binary("common/testing/tarn_ub_probe"), {where},
                                {{"ASAN_OPTIONS", logPath}, {"UBSAN_OPTIONS", logPath}}));
        EXPECT_NE(probe.waitExit(), 0);
        EXPECT_NE(filesIn(folder).find("runtime error: signed integer overflow"), std::string::npos);
        // Not on its standard error (that would fail this test in the runner's eyes too).
        EXPECT_EQ(probe.output().find("runtime error"), std::string::npos);
    }
}

}  // namespace
