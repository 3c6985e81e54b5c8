#pragma once

#include <pthread.h>

#include <stdexcept>
#include <string>

#include "debug/OSW_debug.h"

namespace tarn::armi::detail {

// The thread that a proxy or service belongs to, set when it is opened or started.
class ThreadOwner {
public:
    void takeCurrent() {
        m_thread = pthread_self();
        m_set = true;
    }
    bool isCurrent() const { return m_set && pthread_equal(m_thread, pthread_self()) != 0; }

private:
    pthread_t m_thread{};
    bool m_set = false;
};

// Logs the line at error level, writes a backtrace and throws E with the text.
template <class E = std::logic_error>
[[noreturn]] void fail(const std::string& line, const std::string& text) {
    OSW_debugError("%s", line.c_str());
    OSW_logBacktrace();
    throw E(text);
}

template <class E = std::logic_error>
[[noreturn]] void fail(const std::string& text) {
    fail<E>(text, text);
}

}  // namespace tarn::armi::detail
