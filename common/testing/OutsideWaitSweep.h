// A daemon's sweep over its rows of OutsideWaits.h: each case stalls the other end of the rows that
// name it and checks that the daemon's loop still answers (or its start goes on).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "testing/OutsideWaits.h"

namespace testkit {

using OutsideWaitCases = std::map<std::string, std::function<void()>>;

// Runs the case of each of the daemon's rows that names one. A row whose case is missing fails, so
// does a case that no row names, and one that two rows name (it would stall only one of them).
inline void sweepOutsideWaits(const std::string& daemon, const OutsideWaitCases& cases) {
    std::set<std::string> swept;
    for (const OutsideWait& wait : kOutsideWaits) {
        if (daemon != wait.daemon || wait.sweep[0] == '\0') {
            continue;
        }
        SCOPED_TRACE(wait.call);
        const auto found = cases.find(wait.sweep);
        ASSERT_NE(found, cases.end()) << "no case \"" << wait.sweep << "\"";
        ASSERT_TRUE(swept.insert(wait.sweep).second)
            << "\"" << wait.sweep << "\" is named by another row too";
        SCOPED_TRACE(wait.sweep);
        found->second();
    }
    EXPECT_EQ(swept.size(), cases.size()) << "a case that no row of " << daemon << " names";
}

}  // namespace testkit
