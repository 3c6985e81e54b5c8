/*
 * Passes debug and error lines to the OSW_debug output and then, formatted again, to the sink if
 * one is set. The sink is guarded by a mutex, as lines may come from several threads.
 */
#include "supervisor/source/src/VigiluxLog.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

namespace tarn {
namespace vigilux {

namespace {
std::mutex s_sinkMutex;
VigiluxLogSink s_sink;

void toSink(int level, const char* format, va_list args) {
    // Held during the sink call too, so a sink must neither log through these functions nor
    // replace itself: it would lock the mutex twice.
    std::lock_guard<std::mutex> lock(s_sinkMutex);
    if (!s_sink) {
        return;
    }
    char buffer[1024];
    // Cuts a longer line to 1023 characters plus the terminating zero.
    vsnprintf(buffer, sizeof buffer, format, args);
    s_sink(level, buffer);
}
}  // namespace

int vigiluxInitLogs(const char* name, int argc, const char* const* argv) {
    int console = 0;
    for (int i = 1; i < argc; ++i) {
        // Compares prefixes only, so "-d2" and "--debug=1" count as well.
        if (std::strncmp(argv[i], "--debug", 7) == 0 || std::strncmp(argv[i], "-d", 2) == 0) {
            console = 1;
            break;
        }
    }
    OSW_debugInit(console, "INIT", name);
    return 0;
}

void vigiluxLogDebug(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // A va_list cannot be read twice; the sink needs a copy made before the first use.
    va_copy(copy, args);
    OSW_debugOutV(level, format, args);
    toSink(level, format, copy);
    va_end(copy);
    va_end(args);
}

void vigiluxLogError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    OSW_debugErrorV(format, args);
    toSink(-2, format, copy);
    va_end(copy);
    va_end(args);
}

void vigiluxLogStats(int level, const char* format, ...) {
    (void)level;
    (void)format;
}

void setVigiluxLogSink(VigiluxLogSink sink) {
    std::lock_guard<std::mutex> lock(s_sinkMutex);
    s_sink = std::move(sink);
}

}  // namespace vigilux
}  // namespace tarn
