// Test program of the command-line parser: prints the arguments its handler receives and the working
// directory; an argument starting with "--" that it does not know ends it by the unknown-option rule.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "debug/OSW_debug.h"
#include "util/CommandLine.h"

int main(int argc, char** argv) {
    util::CommandLine::parse(argc, argv, [](const std::string& argument) {
        if (argument == "--known") {
            std::printf("known\n");
        } else if (argument.rfind("--", 0) == 0) {
            util::CommandLine::unknownOption();
        } else {
            std::printf("arg=%s\n", argument.c_str());
        }
    });
    OSW_debugOut(0, "probe out line");
    char cwd[4096];
    std::printf("cwd=%s\n", getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "?");
    return 0;
}
