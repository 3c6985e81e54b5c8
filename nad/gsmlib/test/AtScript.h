#pragma once

#include <functional>
#include <string>
#include <vector>

#include "nad/gsmlib/test/MemPort.h"

namespace gsmtest {

// One expected exchange on a memory port: the exact bytes the engine must write (empty for
// an unsolicited reply), then what the module answers, one string per tick.
struct Exchange {
    std::string command;
    std::vector<std::string> replies;
};

// An answer for commands that may come between the scripted ones (polls of other modules):
// a command line starting with prefix gets reply; an empty prefix matches any line.
struct Background {
    std::string prefix;
    std::string reply;
};

// Plays a script against the engine by ticking it by hand. Waits at most maxTicks for each
// command; returns "" when every command came byte-exact and in order, else what differed.
// Lines matching a background entry are answered and skipped.
std::string playScript(MemPort& mem, const std::vector<Exchange>& script,
                       const std::vector<Background>& background = {}, int maxTicks = 400);

// Ticks, answering every command line from the background table, until done() holds (true)
// or maxTicks passed (false). Lines without an answer fail at once; seen collects them all.
bool tickAnswering(MemPort& mem, const std::vector<Background>& background, const std::function<bool()>& done,
                   int maxTicks, std::vector<std::string>* seen = nullptr);

}  // namespace gsmtest
