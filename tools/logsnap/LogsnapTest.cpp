/*
 * Checks the choice of the trigger identifier by direct calls, and the program's exit status by
 * running it. The last test also looks at the trigger file afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/RunProgram.h"
#include "testing/TestRoot.h"
#include "tools/logsnap/TriggerId.h"

TEST(Logsnap, TriggerIdIsTheSingleThreeCharacterArgument) {
    struct Case {
        std::vector<std::string> args;
        std::string id;
    } cases[] = {
        {{}, "SYS"},       {{"ABC"}, "ABC"},        {{"AB"}, "SYS"},
        {{"ABCD"}, "SYS"}, {{"ABC", "DEF"}, "SYS"}, {{""}, "SYS"},
    };
    for (const Case& c : cases) {
        // argv holds pointers into c.args, which outlives the call; the casts only satisfy the
        // char** parameter.
        std::vector<char*> argv{const_cast<char*>("logsnap")};
        for (const std::string& a : c.args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        // The closing null is not counted, as in a real argc.
        EXPECT_EQ(logsnap::triggerId(static_cast<int>(argv.size()) - 1, argv.data()), c.id);
    }
}

TEST(Logsnap, AlwaysExitsWithZero) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"ABC"}, {"TOOLONG"}, {"A", "B"}}) {
        EXPECT_EQ(testkit::runProgram("tools/logsnap/logsnap", args).status, 0);
    }
}

TEST(Logsnap, WriteInProgressKeepsTheTriggerFileAndExitsWithZero) {
    std::string trigger = testkit::prepare("/tmp/logbuffer/logtrigger.info");
    // The file's presence before the run stands for a write in progress.
    testkit::writeFile(trigger, "OLD");
    EXPECT_EQ(testkit::runProgram("tools/logsnap/logsnap", {"NEW"}).status, 0);
    EXPECT_EQ(testkit::readFile(trigger), "OLD");
}
