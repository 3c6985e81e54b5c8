/*
 * Checks the C++ and C path functions against the same expectations while changing TARN_ROOT,
 * which a guard puts back after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "util/SysPath.h"
#include "util/tarn_path.h"

namespace {

// Remembers whether the variable was set at all, so that an unset one is removed again rather than
// left empty. The value is copied because a later setenv may invalidate what getenv returned; the
// name is kept only as a pointer and must outlive the guard.
struct EnvGuard {
    explicit EnvGuard(const char* name) : m_name(name) {
        const char* v = std::getenv(name);
        m_had = v != nullptr;
        if (m_had)
            m_value = v;
    }
    ~EnvGuard() {
        if (m_had) {
            setenv(m_name, m_value.c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }
    const char* m_name;
    bool m_had = false;
    std::string m_value;
};

TEST(SysPath, PrefixesAbsolutePathsOnly) {
    EnvGuard guard("TARN_ROOT");
    struct Case {
        const char* root;
        const char* path;
        const char* expected;
    } cases[] = {
        {"", "/tmp/VigiluxService_Vigilux", "/tmp/VigiluxService_Vigilux"},
        {"/r", "/tmp/x", "/r/tmp/x"},
        {"/r/", "/tmp/x", "/r/tmp/x"},
        {"/r", "data/x.db", "data/x.db"},
        {"/r", "", ""},
    };
    for (const auto& c : cases) {
        setenv("TARN_ROOT", c.root, 1);
        EXPECT_EQ(util::sysPath(c.path), c.expected) << c.root << " " << c.path;
        char out[64];
        ASSERT_GE(tarn_path(out, sizeof(out), c.path), 0);
        EXPECT_STREQ(out, c.expected);
    }
}

TEST(SysPath, CPathRefusesShortBuffer) {
    EnvGuard guard("TARN_ROOT");
    setenv("TARN_ROOT", "/root-prefix", 1);
    char out[16];
    // The result would need 12 + 14 characters and a terminator, 27 bytes against 16; the refusal
    // leaves an empty string.
    EXPECT_EQ(tarn_path(out, sizeof(out), "/tmp/logbuffer"), -1);
    EXPECT_STREQ(out, "");
    // Sized to fit exactly: 14 characters plus the terminator, which the returned length does not
    // count.
    char exact[sizeof("/root-prefix/x")];
    EXPECT_EQ(tarn_path(exact, sizeof(exact), "/x"), 14);
}

}  // namespace
