#pragma once

// Shared by the benchmark programs: counted allocations, counted system calls, context
// switches, latency percentiles and their ratios to a floor measured in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace benchsupport {

// Global operator new calls so far; counting is off (always 0) in sanitizer builds.
uint64_t allocations();
bool allocationsCounted();

// Socket, read/write and poll calls of the process so far (interposed libc entry points);
// off in sanitizer builds, whose runtimes own these entry points.
uint64_t syscalls();
bool syscallsCounted();

// Context switches of the calling thread and of every thread it starts afterwards.
class ContextSwitches {
public:
    ContextSwitches();
    ~ContextSwitches();
    ContextSwitches(const ContextSwitches&) = delete;
    ContextSwitches& operator=(const ContextSwitches&) = delete;
    bool counted() const { return m_fd >= 0; }
    uint64_t read() const;

private:
    int m_fd = -1;
};

// What one timed loop cost; start() before it, stop() after it.
class Meter {
public:
    void start();
    void stop();
    void sample(double ns) { m_ns.push_back(ns); }
    // Sets p50_us, p99_us and the per-operation counters, and records the figures under
    // (group, size) for the ratios and the closing summary.
    void report(benchmark::State& state, const std::string& group, int64_t size);

private:
    std::vector<double> m_ns;
    uint64_t m_allocations = 0;
    uint64_t m_syscalls = 0;
    uint64_t m_switches = 0;
    ContextSwitches m_contextSwitches;
};

// Records a throughput in operations per second under (group, clients) and sets the counter.
void reportThroughput(benchmark::State& state, const std::string& group, int64_t clients, double perSecond);

// Sets the ratio counters of group against floor for the same size, when the floor ran first.
void reportRatios(benchmark::State& state, const std::string& group, const std::string& floor, int64_t size);

// Prints one table: every group against floor, size by size.
void printSummary(const std::string& floor, const std::vector<std::string>& groups);

// Duration of a throughput run in milliseconds: --duration_ms=N (taken out of argv), else 1000.
int durationMs();
void parseArguments(int* argc, char** argv);

}  // namespace benchsupport
