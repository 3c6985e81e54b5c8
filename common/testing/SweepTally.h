// What a sweep must reach: the rows (or acts) of its list, each counted as the sweep reaches it. At
// its end the sweep fails where a row of the list was never reached, or more often than it may be,
// or where it reached one the list does not hold.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

class SweepTally {
public:
    // once: each row is reached exactly once; otherwise at least once.
    explicit SweepTally(std::vector<std::string> rows, bool once = false)
        : m_rows(std::move(rows)), m_once(once) {}

    void reached(const std::string& row) { ++m_counts[row]; }

    // Every row of the list reached as often as it must be, and nothing else.
    ::testing::AssertionResult complete() const {
        std::string wrong;
        for (const std::string& row : m_rows) {
            const auto found = m_counts.find(row);
            const std::size_t n = found == m_counts.end() ? 0 : found->second;
            if (n == 0 || (m_once && n > 1)) {
                wrong += "\n  \"" + row + "\" reached " + std::to_string(n) + " times";
            }
        }
        for (const auto& [row, n] : m_counts) {
            if (std::find(m_rows.begin(), m_rows.end(), row) == m_rows.end()) {
                wrong += "\n  \"" + row + "\" reached, but not listed";
            }
        }
        if (wrong.empty()) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "rows of the sweep's list:" << wrong;
    }

private:
    std::vector<std::string> m_rows;
    bool m_once;
    std::map<std::string, std::size_t> m_counts;
};

}  // namespace testkit
