// The folder a client's set-path steps (PBAP set phonebook, MAP set folder) lead to, kept as one
// element per level after an empty first element, the root.
#pragma once

#include <algorithm>
#include <list>
#include <string>
#include <tuple>
#include <vector>

namespace setpath {

using Path = std::vector<std::string>;

inline Path root() {
    return Path(1, std::string());
}

inline bool atRoot(const Path& path) {
    return path.size() <= 1;
}

// A step with reset, or without a name that does not go up (backup), starts at the root; a step
// that goes up leaves the last level (none at the root); a named one goes down into it.
inline void apply(Path& path, const std::string& name, bool backup, bool reset) {
    if (reset || (name.empty() && !backup)) {
        path = root();
    }
    if (backup) {
        if (path.size() > 1) {
            path.pop_back();
        }
    } else if (!name.empty()) {
        path.push_back(name);
    }
}

// A step as the routers queue it: (name, flags, reset).
template <class Flag>
void apply(Path& path, const std::tuple<std::string, std::vector<Flag>, bool>& step, Flag backup) {
    const auto& flags = std::get<1>(step);
    apply(path, std::get<0>(step), std::find(flags.begin(), flags.end(), backup) != flags.end(),
          std::get<2>(step));
}

// The steps that lead to the path from any folder: the root with reset, then each level, none of
// them creating a folder.
template <class Flag>
std::list<std::tuple<std::string, std::vector<Flag>, bool>> replay(const Path& path, Flag dontCreate) {
    std::list<std::tuple<std::string, std::vector<Flag>, bool>> steps;
    steps.emplace_back(std::string(), std::vector<Flag>{dontCreate}, true);
    for (const auto& level : path) {
        if (!level.empty()) {
            steps.emplace_back(level, std::vector<Flag>{dontCreate}, false);
        }
    }
    return steps;
}

}  // namespace setpath
