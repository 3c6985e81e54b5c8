// A long WebSocket message reassembled by the frame reader in one frame and in fragments of 64 KiB,
// 4 KiB and 1 KiB, against a plain copy of its payload (the floor, measured in the same run): the
// time of each (the fastest of --runs=N, default 5), its ratio to one frame and to the copy, and
// the buffers the message took. On a server's share of the frame budget, as a connection reads.
// Run the optimised build: build/run/rpc/bench/quorlane_ws_fragment_bench [--runs=N] [--mib=N].
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quorlane/server/RpcWebSocketServer.h"
#include "quorlane/transport/RpcFrameBudget.h"
#include "rpc/test/WsReassembly.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorlane::server::RpcWebSocketServer;
using quorlane::transport::RpcArrivingMessage;
using quorlane::transport::RpcFrameBudget;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long argument(int argc, char** argv, const char* name, long fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            return std::strtol(argv[i] + prefix.size(), nullptr, 10);
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    // Every buffer of 64 KiB or more is mapped afresh, in each case alike: malloc's threshold does
    // not move with what earlier cases freed.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    const long runs = std::max(1L, argument(argc, argv, "runs", 5));
    const size_t length = static_cast<size_t>(std::max(1L, argument(argc, argv, "mib", 4))) << 20;
    const std::string payload(length, 'w');

    // The floor: the payload copied once into a new buffer of its size.
    double floorMs = 1e9;
    for (long run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        std::unique_ptr<char[]> copy(new char[length]);
        std::memcpy(copy.get(), payload.data(), length);
        floorMs = std::min(floorMs, msSince(start));
        if (copy[length - 1] != 'w') {
            return 1;
        }
    }

    struct Case {
        const char* name;
        size_t fragment;
    };
    const Case cases[] = {{"one frame", 0},
                          {"64 KiB fragments", 64 << 10},
                          {"4 KiB fragments", 4 << 10},
                          {"1 KiB fragments", 1 << 10}};
    std::printf("%zu MiB message, fastest of %ld runs; plain copy %.2f ms\n", length >> 20, runs, floorMs);
    std::printf("%-18s %10s %10s %10s %8s\n", "framing", "ms", "x frame", "x copy", "buffers");
    double oneFrameMs = 0;
    for (const Case& c : cases) {
        double best = 1e9;
        size_t buffers = 0;
        for (long run = 0; run < runs; ++run) {
            auto whole = std::make_shared<RpcFrameBudget>(RpcWebSocketServer::kMaxUnfinishedFrameBytes);
            auto share = std::make_shared<RpcFrameBudget>(
                RpcWebSocketServer::kMaxUnfinishedFrameBytesPerAddress, whole);
            RpcArrivingMessage arriving;
            arriving.setBudget(share);
            const auto start = Clock::now();
            const testing_ws::Reassembly got = testing_ws::reassemble(payload, c.fragment, arriving);
            best = std::min(best, msSince(start));
            if (!got.message) {
                std::printf("%s: no message\n", c.name);
                return 1;
            }
            buffers = got.buffers;
        }
        if (c.fragment == 0) {
            oneFrameMs = best;
        }
        std::printf("%-18s %10.2f %10.2f %10.2f %8zu\n", c.name, best, best / oneFrameMs, best / floorMs,
                    buffers);
    }
    return 0;
}
