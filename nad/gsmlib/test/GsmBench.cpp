// Round trip of a command against an instantly answering module, measured beside the
// raw floor (a bare pty write/read), the idle tick, and allocations on the path.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "nad/gsmlib/gsm/gsm_parser.h"
#include "nad/gsmlib/test/MemPort.h"

namespace {
std::atomic<long> g_allocs{0};
}

#if !defined(__SANITIZE_ADDRESS__)
// Counts every allocation of the process (operator new ends here too).
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
#endif

namespace {

int32_t done(io_data_t*) {
    return 2;
}

// Engine over the memory port: the module answers OK in the tick after the command.
void BM_CommandRoundTrip(benchmark::State& state) {
    InitAtEngine();
    gsmtest::MemPort mem;
    io_data_t* io = gsmtest::attachMemPort(mem);
    long ticksTotal = 0;
    long commands = 0;
    long allocsBefore = g_allocs.load();
    for (auto _ : state) {
        gsm_SendAtCommand(io, "AT\r\n", 1000, 0, done, nullptr);
        int n = 0;
        while (mem.written.empty()) {
            eng_ServiceRoutine();
            ++n;
        }
        mem.written.clear();
        mem.toEngine = "\r\nOK\r\n";
        while (io->CurrentCmd != nullptr || !mem.toEngine.empty()) {
            eng_ServiceRoutine();
            ++n;
        }
        ticksTotal += n;
        ++commands;
    }
    state.counters["ticks_per_cmd"] = static_cast<double>(ticksTotal) / static_cast<double>(commands);
    state.counters["allocs_per_cmd"] =
        static_cast<double>(g_allocs.load() - allocsBefore) / static_cast<double>(commands);
    eng_DestroyIOInterface("/dev/ttyMEM");
    DeinitAtEngine();
}
BENCHMARK(BM_CommandRoundTrip);

// Cost of one idle tick (no command, nothing to read); CPU share = time / 20 ms.
void BM_IdleTick(benchmark::State& state) {
    InitAtEngine();
    gsmtest::MemPort mem;
    gsmtest::attachMemPort(mem);
    for (auto _ : state) {
        eng_ServiceRoutine();
    }
    eng_DestroyIOInterface("/dev/ttyMEM");
    DeinitAtEngine();
}
BENCHMARK(BM_IdleTick);

// Raw floor: write a command into a pty and read the answer back, no engine.
void BM_RawPtyRoundTrip(benchmark::State& state) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    char buf[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(slave, "AT\r\n", 4));
        benchmark::DoNotOptimize(read(master, buf, sizeof(buf)));
        benchmark::DoNotOptimize(write(master, "\r\nOK\r\n", 6));
        benchmark::DoNotOptimize(read(slave, buf, sizeof(buf)));
    }
    close(slave);
    close(master);
}
BENCHMARK(BM_RawPtyRoundTrip);

}  // namespace

BENCHMARK_MAIN();
