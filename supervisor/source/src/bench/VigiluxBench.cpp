// vigilux_bench: child death -> event 1 and SIGTERM -> end of the kill sequence with vigilux as a real
// process (timers scaled down), and the process-table lookup with a few hundred extra processes
// against the floor of reading /proc directly.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proxies/ExternalSupervisorInterface.h"
#include "supervisor/source/src/shps_process_info.h"
#include "supervisor/source/src/test/VigiluxScenario.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "util/SysPath.h"

namespace {

using namespace std::chrono_literals;
using vigiluxtest::Event;
using Clock = std::chrono::steady_clock;

// Kept as text because startVigilux takes the scale as a string.
const char* const TimeScale = "0.01";
const int ExtraProcesses = 300;

// The pid keeps the fixture names of two bench processes running side by side apart. A
// three-letter prefix plus a pid of up to seven digits is 10 characters, below the 15 the process
// table keeps, so findProcess can compare whole names.
std::string nameOf(const char* prefix) {
    return prefix + std::to_string(getpid());
}

// Pid of the first process whose command name is the given one, or -1.
pid_t findProcess(const std::string& name) {
    // Stays null when the lookup fails. The count is then -1, the loop does not run and
    // free(nullptr) does nothing.
    ShpsProcInfo* list = nullptr;
    const char* names[] = {name.c_str()};
    int count = shps_process_info(nullptr, names, 1, &list);
    pid_t pid = -1;
    for (int i = 0; i < count; ++i) {
        // shps_process_info matches by substring, so a search for "lum12" also returns "lum123";
        // the exact comparison picks the right one.
        if (name == list[i].name) {
            pid = list[i].pid;
            break;
        }
    }
    free(list);
    return pid;
}

// Ends vigilux (and with it its children) when the benchmark did not.
void stopVigilux(testkit::DaemonProcess& vigilux, const std::string& first, const std::string& second) {
    // The parent goes first, so that it is no longer there to react when its children die.
    vigilux.kill();
    for (const std::string& name : {first, second}) {
        // Looked up again after each kill, because several processes may carry the name and a
        // killed one stays listed until it is reaped. The test for a positive pid also ends the
        // loop and keeps -1 away from kill(), where it would address every process the caller may
        // signal.
        for (pid_t child = findProcess(name); child > 0; child = findProcess(name)) {
            kill(child, SIGKILL);
            std::this_thread::sleep_for(5ms);
        }
    }
}

double millisSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// One vigilux run with two fixture children and the external supervisor present.
struct Run {
    // Members are destroyed in reverse order: vigilux goes before the observer and the fake
    // service, and the loop that the fake service runs on goes last.
    testkit::LoopThread extLoop;
    testkit::FakeService<ExternalSupervisorInterface> ext{extLoop};
    std::string first = nameOf("lum");
    std::string second = nameOf("kel");
    vigiluxtest::Observer observer;
    testkit::DaemonProcess vigilux;

    bool start() {
        // The replies are set before the launch, so that a call vigilux makes while still starting
        // is answered.
        ext.on("notifySystemAlive").replyDone();
        ext.on("triggerSystemReset").replyDone();
        // Short-circuits at the first step that fails. True means that all programs are
        // registered, so start-up never falls into a measured span.
        return vigiluxtest::startVigilux(vigilux, vigiluxtest::settings(first, second, "", ""), first, second,
                                         TimeScale) &&
               observer.connect() && observer.waitFor(Event::AllProgramsRegistered);
    }
    ~Run() {
        // Runs on every way out of an iteration, also after a failed start() or a skipped
        // benchmark. A vigilux that has already ended is left alone, and its output is still
        // readable here because the members outlive this body.
        if (vigilux.running()) {
            stopVigilux(vigilux, first, second);
        }
        std::ofstream(util::sysPath("/tmp/vigilux.log"), std::ios::app) << vigilux.output();
    }
};

void BM_ChildDeathToEvent1(benchmark::State& state) {
    for (auto _ : state) {
        // Each iteration needs a fresh vigilux, since the measured event is the start of its end.
        // Only the time given to SetIterationTime counts, so launch and teardown stay out of the
        // result.
        Run run;
        if (!run.start()) {
            state.SkipWithError("vigilux did not start");
            break;
        }
        pid_t child = findProcess(run.second);
        // Taken after findProcess, so that the scan of the process table is not part of the
        // measured time.
        auto start = Clock::now();
        kill(child, SIGKILL);
        auto arrival = run.observer.arrival(Event::SystemResetScheduled);
        // A default-constructed time point stands for an event that did not arrive.
        if (arrival == Clock::time_point{}) {
            state.SkipWithError("no event 1");
            break;
        }
        // SetIterationTime expects seconds: 12.5 ms is passed as 0.0125.
        state.SetIterationTime(millisSince(start, arrival) / 1000.0);
    }
}
// The fixed count keeps the library from choosing its own, which could mean a great many full
// starts of vigilux.
BENCHMARK(BM_ChildDeathToEvent1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SigtermToEndOfKillSequence(benchmark::State& state) {
    for (auto _ : state) {
        Run run;
        if (!run.start()) {
            state.SkipWithError("vigilux did not start");
            break;
        }
        auto start = Clock::now();
        run.vigilux.signal(SIGTERM);
        // The external supervisor is one of the terminated programs: its link ends with the shutdown.
        if (!run.observer.waitFor(Event::SystemShutdownApproaching)) {
            state.SkipWithError("no event 2");
            break;
        }
        run.ext.disconnectAll();
        // The 10 s limit runs from the signal, not from here: if event 2 took 2 s, 8 s are left
        // for the exit.
        int status = run.vigilux.waitExit(
            std::chrono::duration_cast<testkit::DaemonProcess::Duration>(start + 10s - Clock::now()));
        auto end = Clock::now();
        if (status < 0) {
            state.SkipWithError("vigilux did not end");
            break;
        }
        state.SetIterationTime(millisSince(start, end) / 1000.0);
        // Holds the exit status of the last iteration; vigilux returns 0 after a plain stop and 4
        // when a reset was scheduled.
        state.counters["exit"] = status;
    }
}
BENCHMARK(BM_SigtermToEndOfKillSequence)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A few hundred extra processes for the lookups, ended after them: children of one shell
// that ends them on SIGTERM.
class ExtraProcessesFixture : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State&) override {
        // "started" is printed after the loop, so waiting for it means that all the sleeps have
        // been launched. The shell then sits in wait, which a trapped signal interrupts at once.
        // Should the trap not run, the sleeps end by themselves after 30 s.
        std::string script = "trap 'kill $pids; exit 0' TERM; i=0; while [ $i -lt " +
                             std::to_string(ExtraProcesses) +
                             R"( ]; do sleep 30 & pids="$pids $!"; i=$((i+1)); done; echo started; wait)";
        if (!m_shell.start("/bin/sh", {"-c", script}) || !m_shell.waitForOutput("started\n")) {
            std::fprintf(stderr, "extra processes not started: %s\n", m_shell.output().c_str());
        }
    }
    void TearDown(const benchmark::State&) override { m_shell.stop(SIGTERM); }

private:
    testkit::DaemonProcess m_shell;
};

BENCHMARK_DEFINE_F(ExtraProcessesFixture, ShpsLookupAll)(benchmark::State& state) {
    // Kept across the iterations, so that from the second one on the lookup also does the work of
    // computing processor shares.
    ShpsBaseline* baseline = shps_baseline_new();
    int count = 0;
    for (auto _ : state) {
        ShpsProcInfo* list = nullptr;
        count = shps_process_info(baseline, nullptr, 0, &list);
        free(list);
    }
    shps_baseline_free(baseline);
    state.counters["processes"] = count;
}
BENCHMARK_REGISTER_F(ExtraProcessesFixture, ShpsLookupAll)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(ExtraProcessesFixture, ShpsLookupByName)(benchmark::State& state) {
    ShpsBaseline* baseline = shps_baseline_new();
    // The filter applies after each process has been read, so this run differs from ShpsLookupAll
    // in the entries filled, not in the table read. Matching is by substring: a process called
    // "vigilux_bench" counts too.
    const char* names[] = {"sleep", "vigilux"};
    int count = 0;
    for (auto _ : state) {
        ShpsProcInfo* list = nullptr;
        count = shps_process_info(baseline, names, 2, &list);
        free(list);
    }
    shps_baseline_free(baseline);
    state.counters["processes"] = count;
}
BENCHMARK_REGISTER_F(ExtraProcessesFixture, ShpsLookupByName)->Unit(benchmark::kMillisecond);

// The floor: list /proc and read each /proc/<pid>/stat once.
BENCHMARK_DEFINE_F(ExtraProcessesFixture, RawProcStat)(benchmark::State& state) {
    int count = 0;
    char buffer[1024];
    for (auto _ : state) {
        // Reset on each pass, so that the counter shows the processes of one pass and not a sum.
        count = 0;
        DIR* dir = opendir("/proc");
        if (dir == nullptr) {
            state.SkipWithError("no /proc");
            break;
        }
        while (dirent* entry = readdir(dir)) {
            // Process directories are the entries of /proc that begin with a digit; names such as
            // "self" or "meminfo" drop out here.
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            char path[300];
            std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            // A process can end between readdir and open; it is left out and the pass goes on.
            if (fd < 0)
                continue;
            ssize_t n = read(fd, buffer, sizeof buffer);
            close(fd);
            if (n > 0) {
                ++count;
                benchmark::DoNotOptimize(buffer);
            }
        }
        closedir(dir);
    }
    state.counters["processes"] = count;
}
BENCHMARK_REGISTER_F(ExtraProcessesFixture, RawProcStat)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A private TARN_ROOT, removed at the end, unless the caller gave one.
    std::string root;
    if (getenv("TARN_ROOT") == nullptr) {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
        // afterwards holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "vigilux_bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        root = pattern;
        // Set before the benchmarks run, because the processes they start inherit the environment.
        setenv("TARN_ROOT", root.c_str(), 1);
        // The Run destructor appends to a log under /tmp, and an ofstream does not create missing
        // directories.
        std::filesystem::create_directories(root + "/tmp");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Non-empty only when the directory was made above, so a root given by the caller is never
    // removed. The error_code overload keeps a failed removal from throwing.
    if (!root.empty()) {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
    return 0;
}
