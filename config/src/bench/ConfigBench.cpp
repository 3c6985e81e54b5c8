// Latency of a set (which rewrites the whole file) and of getCategoryProperties for
// categories of 10, 1,000 and 10,000 properties, called in-process on the service.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/src/ConfigurationService.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"

namespace {

// Gives each benchmark run a fresh service in its own temporary directory. mkdtemp replaces the X
// characters in dir itself, so dir names the real directory afterwards; the working directory,
// TARN_ROOT and data must be set up before initialize reads and writes files.
struct Fixture {
    explicit Fixture(int64_t properties) {
        std::string dir = "/tmp/optivault-bench.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) {
            abort();
        }
        setenv("TARN_ROOT", dir.c_str(), 1);
        mkdir("data", 0700);
        service.initialize();
        // Adds straight to the store, past setValue, so that filling 10,000 properties does not
        // cost 10,000 file writes.
        for (int64_t i = 0; i < properties; ++i) {
            service.configuration().getForCategory(3).add<int>("wlan.p" + std::to_string(i)) = int(i);
        }
    }
    // Declared in order of use: the acceptor needs io and the service needs the acceptor;
    // destruction runs the other way round.
    tarn::armi::IoService io;
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, ConfigurationInterface::socketPath};
    ConfigurationService service{acceptor};
};

void setInteger(benchmark::State& state) {
    Fixture f(state.range(0));
    int value = 0;
    for (auto _ : state) {
        f.service.setInteger(ConfigurationInterface::WlanConfig, "wlan.p0", ++value, nullptr);
    }
}

void getCategoryProperties(benchmark::State& state) {
    Fixture f(state.range(0));
    for (auto _ : state) {
        // After C++ unescaping the pattern is wlan\..*, which matches the whole name of each
        // property the fixture added, so the reply grows with the argument.
        f.service.getCategoryProperties(ConfigurationInterface::WlanConfig, "wlan\\..*",
                                        [](const util::ParcelCollection& c, const tarn::armi::ErrorCode&) {
                                            benchmark::DoNotOptimize(c.size());
                                        });
    }
}

}  // namespace

BENCHMARK(setInteger)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(getCategoryProperties)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
