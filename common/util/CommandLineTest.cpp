/*
 * Runs a small probe program as a separate process and judges the argument parser by its exit
 * status and output. A process of its own is needed because the parser can end the program and
 * change its working directory, which would otherwise hit the test program itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/RunProgram.h"
#include "testing/TestRoot.h"

namespace {

using Result = testkit::RunResult;

// Runs the probe program with the given arguments as a real process.
Result runProbe(const std::vector<std::string>& args) {
    return testkit::runProgram("common/util/util_command_line_probe", args);
}

TEST(CommandLine, PassesOtherArgumentsToTheHandlerInOrder) {
    Result r = runProbe({"one", "--known", "two"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One search string for the three lines also proves their order and that nothing is printed
    // between them.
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
    // "--debug" comes first so that the console copy is already on when the directory change is
    // logged.
    Result r = runProbe({"--debug", "--datapath=" + dir, "after"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("parse() Changing working directory: [" + dir + "]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("arg=after\n"), std::string::npos) << r.out;
    // getcwd reports a path without symbolic links, so the expected path is resolved in the same
    // way.
    EXPECT_NE(r.out.find("cwd=" + std::filesystem::canonical(dir).string() + "\n"), std::string::npos)
        << r.out;
}

TEST(CommandLine, MissingDatapathEndsTheProgramWithStatusOne) {
    std::string missing = testkit::root() + "/no/such/dir";
    // The exit happens while this option is handled, so the argument after it never reaches the
    // handler.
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
    // The probe's file name shows that the position logged is the handler's call, which the
    // default arguments capture, and not a place inside the parser.
    EXPECT_NE(r.err.find("ERROR: CommandLineProbe.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": Unknown command line parameter, exiting!"), std::string::npos) << r.err;

    EXPECT_EQ(runProbe({"--bogus"}).status, 1);
}

}  // namespace
