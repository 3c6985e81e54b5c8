#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestRoot.h"

extern char** environ;

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the probe program with the given arguments as a real process.
Result runProbe(const std::vector<std::string>& args) {
    std::string program = testkit::binary("common/util/util_command_line_probe");
    std::string outPath = testkit::root() + "/probe.out";
    std::string errPath = testkit::root() + "/probe.err";
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Result result;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
}

TEST(CommandLine, PassesOtherArgumentsToTheHandlerInOrder) {
    Result r = runProbe({"one", "--known", "two"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("arg=one\nknown\narg=two\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("probe out line"), std::string::npos) << "console copy is off without --debug";
}

TEST(CommandLine, DebugSwitchesTheConsoleCopyOn) {
    Result r = runProbe({"--debug"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("probe out line"), std::string::npos) << r.out;
}

TEST(CommandLine, DatapathChangesTheWorkingDirectory) {
    std::string dir = testkit::root() + "/data";
    std::filesystem::create_directories(dir);
    Result r = runProbe({"--debug", "--datapath=" + dir, "after"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("parse() Changing working directory: [" + dir + "]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("arg=after\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cwd=" + std::filesystem::canonical(dir).string() + "\n"), std::string::npos)
        << r.out;
}

TEST(CommandLine, MissingDatapathEndsTheProgramWithStatusOne) {
    std::string missing = testkit::root() + "/no/such/dir";
    Result quiet = runProbe({"--datapath=" + missing, "never"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out.find("arg=never"), std::string::npos) << quiet.out;

    Result r = runProbe({"--debug", "--datapath=" + missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: CommandLine.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": Cannot set working directory! [errno: 2]"), std::string::npos) << r.err;
}

TEST(CommandLine, UnknownOptionEndsTheProgramWithStatusOne) {
    Result r = runProbe({"--debug", "first", "--bogus", "second"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("arg=first"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("arg=second"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("ERROR: CommandLineProbe.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": Unknown command line parameter, exiting!"), std::string::npos) << r.err;

    EXPECT_EQ(runProbe({"--bogus"}).status, 1);
}

}  // namespace
