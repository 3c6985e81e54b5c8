/* Test hooks of the log layer: read every line that is written, keep standard error as it is. */
#ifndef OSW_DEBUG_TEST_H
#define OSW_DEBUG_TEST_H

#include <stddef.h>

#include "debug/OSW_debug.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kind of a log line; decides its DLT level / syslog priority and console stream. */
typedef enum {
    OSW_DEBUG_KIND_OUT = 0,   /* OSW_debugOut, OSW_debugOutV, OSW_debugMemDump: info, stdout */
    OSW_DEBUG_KIND_ERROR = 1, /* OSW_debugError, OSW_debugErrorV, backtrace lines: error, stderr */
    OSW_DEBUG_KIND_PANIC = 2  /* OSW_debugPanic: fatal, stderr */
} OSW_debugKind;

/* Called for every written line with its text (at most 510 characters, without the final
 * line feed), under the module mutex; a line that could not have it in time goes to file descriptor 2
 * instead and does not arrive. The lines of the backtrace handlers (requests and fatal signals) arrive
 * later, from the layer's forwarding thread. A null sink removes it. */
typedef void (*OSW_debugTestSink)(OSW_debugKind kind, const char* text, void* user);
void OSW_debugSetTestSink(OSW_debugTestSink sink, void* user);

/* The backtraces that the layer's forwarding thread wrote to file descriptor 2, whole, because it
 * could not have the log's mutex in time. */
long OSW_debugForwardedToStderr(void);
/* The backtraces that the layer's forwarding thread wrote to file descriptor 2, whole, besides the
 * log, because the log's destination did not take every line (not registered, or refused). */
long OSW_debugRefusedToStderr(void);
/* Of those two, the backtraces whose end file descriptor 2 did not take within the bound (nobody
 * read it in time). */
long OSW_debugCutOnStderr(void);

/* The log lines written whole to file descriptor 2 instead of the log because the log's mutex could
 * not be had within the layer's bound (a thread keeps it). */
long OSW_debugLinesNotLogged(void);

/* keep != 0: OSW_debugInit leaves standard error unchanged (GoogleTest writes there). The
 * environment variable TARN_DEBUG_KEEP_STDERR=1 does the same for programs started by tests. */
void OSW_debugKeepStderr(int keep);

/* Upper bound of the wait for the DLT daemon's answer in OSW_debugTriggerWriteLogFile
 * (default 3000 ms). */
void OSW_debugSetTriggerTimeoutMs(unsigned milliseconds);

/* The console time stamp "% 3u:%02u:%02u:%03u" of a monotonic time in milliseconds. */
int OSW_debugConsoleStamp(char* buffer, size_t size, unsigned long long milliseconds);

#ifdef __cplusplus
}

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace oswtest {

// Collects the log lines written while it exists.
class LogCapture {
public:
    LogCapture() {
        OSW_debugKeepStderr(1);
        OSW_debugSetTestSink(&LogCapture::onLine, this);
    }
    ~LogCapture() { OSW_debugSetTestSink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<OSW_debugKind, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> result;
        for (const auto& line : lines()) {
            result.push_back(line.second);
        }
        return result;
    }
    // Prints the captured lines, "LOG " before each (for a test that failed).
    void print() const {
        for (const auto& line : texts()) {
            std::printf("LOG %s\n", line.c_str());
        }
    }
    // True when a line of the kind (any kind when kind < 0) contains the text.
    bool contains(const std::string& part, int kind = -1) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return containsLocked(part, kind);
    }
    // Waits until contains(part, kind) or the limit passes (the lines of a backtrace request arrive
    // from the layer's forwarding thread).
    bool waitFor(const std::string& part, int kind = -1,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_added.wait_for(lock, limit, [&] { return containsLocked(part, kind); });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    static void onLine(OSW_debugKind kind, const char* text, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(kind, text);
        self->m_added.notify_all();
    }
    bool containsLocked(const std::string& part, int kind) const {
        for (const auto& line : m_lines) {
            if ((kind < 0 || line.first == kind) && line.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_added;
    std::vector<std::pair<OSW_debugKind, std::string>> m_lines;
};

}  // namespace oswtest

#endif

#endif
