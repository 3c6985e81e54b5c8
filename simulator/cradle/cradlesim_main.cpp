// cradlesim: the handset's cradle on its serial port for a run of the unit. It answers every
// presence request, prints each command frame it receives ("frame <hex>") and sends each line
// of its standard input to marlend as cradle text ("BTHF:PAIRING" ...). It also provides the
// cradle's enable line file. Options: --port=<system path> (default /dev/tarn/bthctrl/port).
// Ends on SIGTERM, SIGINT or the end of its input.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "debug/OSW_debug.h"
#include "simulator/cradle/FakeCradle.h"
#include "util/SysPath.h"

namespace {

const char* const kEnablePath = "/dev/tarn/bthctrl/enable";

void printFrames(const simcradle::FakeCradle& cradle) {
    std::size_t shown = 0;
    for (;;) {
        cradle.waitForFrames(shown + 1, 1000);
        const auto frames = cradle.frames();
        for (; shown < frames.size(); ++shown) {
            std::string hex;
            char byte[3];
            for (uint8_t b : frames[shown]) {
                std::snprintf(byte, sizeof byte, "%02x", b);
                hex += byte;
            }
            std::printf("frame %s\n", hex.c_str());
        }
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string port = "/dev/tarn/bthctrl/port";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--port=", 0) == 0) {
            port = arg.substr(7);
        } else {
            std::fprintf(stderr, "usage: cradlesim [--port=P]\n");
            return 1;
        }
    }
    OSW_ignoreBrokenPipes();
    std::ofstream(util::sysPath(kEnablePath)) << "0";
    std::unique_ptr<simcradle::FakeCradle> made;
    try {
        made = std::make_unique<simcradle::FakeCradle>(port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cradlesim: %s\n", e.what());
        return 1;
    }
    simcradle::FakeCradle& cradle = *made;
    cradle.answerPresenceFrom(1);
    std::printf("cradlesim on %s\n", port.c_str());
    std::fflush(stdout);
    std::thread printer([&cradle] { printFrames(cradle); });
    printer.detach();
    std::string line;
    while (std::getline(std::cin, line)) {
        cradle.send(line + "\n");
    }
    std::_Exit(0);
}
