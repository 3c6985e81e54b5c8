#pragma once

#include <string>
#include <vector>

#include "MemPort.h"

namespace gsmtest {

// One expected exchange on a memory port: the exact bytes the engine must write (empty for
// an unsolicited reply), then what the module answers, one string per tick.
struct Exchange {
    std::string command;
    std::vector<std::string> replies;
};

// Plays a script against the engine by ticking it by hand. Waits at most maxTicks for each
// command; returns "" when every command came byte-exact and in order, else what differed.
std::string playScript(MemPort& mem, const std::vector<Exchange>& script, int maxTicks = 400);

}  // namespace gsmtest
