// wccsim: the WCC peer for the simulated unit. Prints every frame the unit sends, one line each
// ("frame <type> <payload hex>"), and sends what standard input asks: "connect", "disconnect",
// "drop" (close the link).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "simulator/wcc/FakeWccPeer.h"

int main(int argc, char** argv) {
    std::string address = "192.168.220.1";
    uint16_t port = 2101;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--address=", 0) == 0) {
            address = arg.substr(10);
        } else if (arg.rfind("--port=", 0) == 0) {
            port = static_cast<uint16_t>(std::atoi(arg.c_str() + 7));
        } else {
            std::fprintf(stderr, "usage: wccsim [--address=A] [--port=P]\n");
            return 1;
        }
    }
    wccsim::FakeWccPeer peer(address, port);
    std::printf("wccsim listening on %s:%u\n", address.c_str(), peer.port());
    std::fflush(stdout);
    std::thread printer([&peer] {
        std::size_t shown = 0;
        for (;;) {
            peer.waitForFrames(shown + 1, std::chrono::seconds(1));
            auto frames = peer.frames();
            for (; shown < frames.size(); ++shown) {
                std::printf("frame %s\n", wccsim::FakeWccPeer::describe(frames[shown]).c_str());
            }
            std::fflush(stdout);
        }
    });
    printer.detach();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "connect" || line == "disconnect") {
            peer.sendRaw(wccsim::FakeWccPeer::request(line == "connect" ? 1 : 2));
        } else if (line == "drop") {
            peer.drop();
        }
    }
    std::_Exit(0);
}
