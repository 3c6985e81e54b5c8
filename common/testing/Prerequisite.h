#pragma once
// Tests that need something of the machine (a program, a Python module, a network namespace).
// The set-up installs all of it and CI runs as root, so a missing prerequisite fails the test;
// a local run may skip instead when the environment sets TARN_ALLOW_SKIP=1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testkit {

inline bool skipAllowed() {
    const char* allow = std::getenv("TARN_ALLOW_SKIP");
    return allow != nullptr && std::strcmp(allow, "1") == 0;
}

}  // namespace testkit

// Ends the current test (or SetUp) unless condition holds: a skip with TARN_ALLOW_SKIP=1,
// a failure otherwise. what says what is missing.
#define TARN_REQUIRE(condition, what)  \
    if (condition) {                   \
    } else if (testkit::skipAllowed()) \
        GTEST_SKIP() << what;          \
    else                               \
        FAIL() << what << " (a local run may skip it with TARN_ALLOW_SKIP=1)"
