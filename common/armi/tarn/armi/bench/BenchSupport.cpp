/*
 * Measures what a benchmark loop costs: latency percentiles, heap allocations, system calls and
 * context switches per operation, set against a floor group. The replaced operator new and the
 * interposed libc I/O functions bump two process-wide atomic counters, unless
 * TARN_BENCH_NO_COUNTING leaves them out. Meter notes the counters at start, turns them into
 * differences at stop, and report divides those by the number of samples. Results go into one
 * table keyed by group and size, where throughput runs use the negated client count. Ratios and
 * the summary read that table, so the floor has to be reported before them.
 */
#include "BenchSupport.h"

#include <linux/perf_event.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>

namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_syscalls{0};

// A cost of -1 means it was not counted, as opposed to a measured zero; printSummary shows both as
// 0.
struct Figures {
    double p50 = 0;
    double p99 = 0;
    double perSecond = 0;
    double allocs = -1;
    double syscalls = -1;
    double switches = -1;
};

// (group, size) -> figures of the last run.
std::map<std::pair<std::string, int64_t>, Figures>& figures() {
    static std::map<std::pair<std::string, int64_t>, Figures> table;
    return table;
}

int g_durationMs = 1000;

}  // namespace

#ifndef TARN_BENCH_NO_COUNTING
// Counting replacements of the global allocation functions (malloc underneath).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    // Relaxed order is enough, as the counter is a plain tally and publishes no other data.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a non-null pointer even for zero bytes.
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {
// Touches nothing but an atomic: I/O through the functions below would count itself and recurse.
void countSyscall() {
    g_syscalls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// The I/O entry points of libc, counted and passed straight to the kernel.
extern "C" {
// syscall() returns -1 and sets errno as the libc function does, so callers see the usual result.
// Calling recvmsg by name here would only re-enter this function.
ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    countSyscall();
    return syscall(SYS_recvmsg, fd, msg, flags);
}
ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    countSyscall();
    return syscall(SYS_sendmsg, fd, msg, flags);
}
ssize_t recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* addr, socklen_t* len) {
    countSyscall();
    return syscall(SYS_recvfrom, fd, buf, n, flags, addr, len);
}
ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* addr, socklen_t len) {
    countSyscall();
    return syscall(SYS_sendto, fd, buf, n, flags, addr, len);
}
ssize_t recv(int fd, void* buf, size_t n, int flags) {
    countSyscall();
    return syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}
ssize_t send(int fd, const void* buf, size_t n, int flags) {
    countSyscall();
    return syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
}
ssize_t read(int fd, void* buf, size_t n) {
    countSyscall();
    return syscall(SYS_read, fd, buf, n);
}
ssize_t write(int fd, const void* buf, size_t n) {
    countSyscall();
    return syscall(SYS_write, fd, buf, n);
}
ssize_t readv(int fd, const struct iovec* iov, int count) {
    countSyscall();
    return syscall(SYS_readv, fd, iov, count);
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
    countSyscall();
    return syscall(SYS_writev, fd, iov, count);
}
int epoll_wait(int fd, struct epoll_event* events, int max, int timeout) {
    countSyscall();
    // With a null signal mask epoll_pwait behaves as epoll_wait; the last argument is the size of
    // the kernel's signal set in bytes.
    return static_cast<int>(syscall(SYS_epoll_pwait, fd, events, max, timeout, nullptr, 8));
}
int epoll_ctl(int fd, int op, int target, struct epoll_event* event) {
    countSyscall();
    return static_cast<int>(syscall(SYS_epoll_ctl, fd, op, target, event));
}
int poll(struct pollfd* fds, nfds_t count, int timeout) {
    countSyscall();
    struct timespec ts;
    struct timespec* limit = nullptr;
    // A negative timeout means wait without limit, which ppoll takes as a null pointer. Otherwise
    // the milliseconds are split: 1500 becomes 1 s and 500000000 ns.
    if (timeout >= 0) {
        ts.tv_sec = timeout / 1000;
        ts.tv_nsec = static_cast<long>(timeout % 1000) * 1000000L;
        limit = &ts;
    }
    return static_cast<int>(syscall(SYS_ppoll, fds, count, limit, nullptr, 8));
}
}
#endif

namespace benchsupport {

uint64_t allocations() {
    return g_allocations.load(std::memory_order_relaxed);
}

bool allocationsCounted() {
#ifdef TARN_BENCH_NO_COUNTING
    return false;
#else
    return true;
#endif
}

uint64_t syscalls() {
    return g_syscalls.load(std::memory_order_relaxed);
}

bool syscallsCounted() {
    return allocationsCounted();
}

// Opens a kernel counter for the calling thread on whatever CPU it runs. If the kernel refuses,
// m_fd is negative, counted() is false and report leaves the figure out.
ContextSwitches::ContextSwitches() {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
    // Threads started later are counted too; those already running are not.
    attr.inherit = 1;
    // Switches happen inside the kernel, so excluding it would hide them.
    attr.exclude_kernel = 0;
    m_fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

ContextSwitches::~ContextSwitches() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

uint64_t ContextSwitches::read() const {
    uint64_t value = 0;
    // The raw system call keeps this read out of the syscall tally. A failed or short read yields
    // 0.
    if (m_fd < 0 || syscall(SYS_read, m_fd, &value, sizeof(value)) != static_cast<long>(sizeof(value))) {
        return 0;
    }
    return value;
}

void Meter::start() {
    m_ns.clear();
    // Reserved before the counters are noted, so neither this allocation nor the first 1048576
    // samples add to the loop's allocation count.
    m_ns.reserve(1 << 20);
    m_switches = m_contextSwitches.read();
    m_syscalls = syscalls();
    m_allocations = allocations();
}

// Overwrites each start value with the difference, so it may run only once per start().
void Meter::stop() {
    m_allocations = allocations() - m_allocations;
    m_syscalls = syscalls() - m_syscalls;
    m_switches = m_contextSwitches.read() - m_switches;
}

void Meter::report(benchmark::State& state, const std::string& group, int64_t size) {
    // Without samples there is nothing to divide by; an earlier entry in the table stays as it
    // was.
    if (m_ns.empty()) {
        return;
    }
    std::sort(m_ns.begin(), m_ns.end());
    double ops = static_cast<double>(m_ns.size());
    Figures f;
    // Nanoseconds become microseconds. With 1000 sorted samples these are the elements at index
    // 500 and 990; with a single sample both are index 0.
    f.p50 = m_ns[m_ns.size() / 2] / 1000.0;
    f.p99 = m_ns[std::min(m_ns.size() - 1, m_ns.size() * 99 / 100)] / 1000.0;
    state.counters["p50_us"] = f.p50;
    state.counters["p99_us"] = f.p99;
    if (allocationsCounted()) {
        f.allocs = static_cast<double>(m_allocations) / ops;
        state.counters["allocs_per_op"] = f.allocs;
    }
    if (syscallsCounted()) {
        f.syscalls = static_cast<double>(m_syscalls) / ops;
        state.counters["syscalls_per_op"] = f.syscalls;
    }
    if (m_contextSwitches.counted()) {
        f.switches = static_cast<double>(m_switches) / ops;
        state.counters["ctxsw_per_op"] = f.switches;
    }
    figures()[{group, size}] = f;
}

void reportThroughput(benchmark::State& state, const std::string& group, int64_t clients, double perSecond) {
    state.counters["calls_per_s"] = perSecond;
    // The negated count keeps throughput apart from latency sizes: 8 clients are stored under -8.
    figures()[{group, -clients}].perSecond = perSecond;
}

// For a throughput run the caller passes the negated client count as size, matching the key used
// by reportThroughput.
void reportRatios(benchmark::State& state, const std::string& group, const std::string& floor, int64_t size) {
    auto ours = figures().find({group, size});
    auto base = figures().find({floor, size});
    if (ours == figures().end() || base == figures().end()) {
        return;
    }
    if (size >= 0 && base->second.p50 > 0 && base->second.p99 > 0) {
        state.counters["p50_x"] = ours->second.p50 / base->second.p50;
        state.counters["p99_x"] = ours->second.p99 / base->second.p99;
    }
    if (size < 0 && ours->second.perSecond > 0) {
        // Inverted compared with the latency ratios, so that above 1 means slower than the floor
        // in both: 200000 against 50000 calls/s gives 4.
        state.counters["floor_per_ours"] = base->second.perSecond / ours->second.perSecond;
    }
}

void printSummary(const std::string& floor, const std::vector<std::string>& groups) {
    std::printf("\n%-10s %8s %9s %9s %9s %9s %7s %7s %8s %8s %8s\n", "group", "size", "floor_p50",
                "floor_p99", "p50_us", "p99_us", "p50_x", "p99_x", "allocs", "syscalls", "ctxsw");
    auto show = [](double v) { return v < 0 ? 0.0 : v; };
    for (const auto& entry : figures()) {
        const std::string& group = entry.first.first;
        int64_t size = entry.first.second;
        // Negative keys are throughput entries, printed by the second loop. The floor gets its own
        // row, with ratios to itself.
        if (size < 0 || (group != floor && std::find(groups.begin(), groups.end(), group) == groups.end())) {
            continue;
        }
        auto base = figures().find({floor, size});
        if (base == figures().end()) {
            continue;
        }
        const Figures& f = entry.second;
        const Figures& b = base->second;
        std::printf("%-10s %8lld %9.2f %9.2f %9.2f %9.2f %7.2f %7.2f %8.2f %8.2f %8.2f\n", group.c_str(),
                    static_cast<long long>(size), b.p50, b.p99, f.p50, f.p99, f.p50 / b.p50, f.p99 / b.p99,
                    show(f.allocs), show(f.syscalls), show(f.switches));
    }
    for (const auto& entry : figures()) {
        const std::string& group = entry.first.first;
        int64_t clients = -entry.first.second;
        if (clients <= 0 || std::find(groups.begin(), groups.end(), group) == groups.end()) {
            continue;
        }
        // The key is still negative here, as it was stored.
        auto base = figures().find({floor, entry.first.second});
        if (base == figures().end() || entry.second.perSecond <= 0) {
            continue;
        }
        std::printf("%-10s %lld clients: %.0f calls/s, floor %.0f calls/s, floor/ours %.2f\n", group.c_str(),
                    static_cast<long long>(clients), entry.second.perSecond, base->second.perSecond,
                    base->second.perSecond / entry.second.perSecond);
    }
    std::fflush(stdout);
}

int durationMs() {
    return g_durationMs;
}

// Compacts argv in place: out never passes i, so no argument is overwritten before it has been
// looked at. If the flag is repeated, the last one wins.
void parseArguments(int* argc, char** argv) {
    const char* flag = "--duration_ms=";
    int out = 0;
    for (int i = 0; i < *argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            // Text that is not a number reads as 0 and is raised to 1 ms, as are negative values.
            g_durationMs = std::max(1, std::atoi(argv[i] + std::strlen(flag)));
        } else {
            argv[out++] = argv[i];
        }
    }
    *argc = out;
}

}  // namespace benchsupport
