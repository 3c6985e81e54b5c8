/*
 * Runs a program to its end through DaemonProcess and gathers its status and output, and reads and
 * writes whole files.
 */
#include "testing/RunProgram.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "testing/TestRoot.h"

namespace testkit {

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    return runCommand(binary(program), args, env);
}

RunResult runCommand(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    DaemonProcess process;
    RunResult result;
    if (process.start(program, args, env)) {
        // A failed start skips this and leaves status at -1, the same value as a time-out.
        result.status = process.waitExit(std::chrono::seconds(60));
    }
    result.out = process.standardOutput();
    result.err = process.standardError();
    // A time-out gets here too, when the program wrote nothing to standard error.
    if (result.status < 0 && result.err.empty()) {
        result.err = process.output();  // the reason it could not start
    }
    return result;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // With an empty or unopened file this sets failbit on text, yet str() still gives "", so a
    // caller cannot tell the two apart.
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testkit
