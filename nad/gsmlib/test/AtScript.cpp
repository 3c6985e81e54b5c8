#include "AtScript.h"

namespace gsmtest {

namespace {

std::string visible(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\x" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 0xF]) + "0123456789ABCDEF"[c & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string playScript(MemPort& mem, const std::vector<Exchange>& script, int maxTicks) {
    for (std::size_t step = 0; step < script.size(); ++step) {
        const Exchange& ex = script[step];
        int n = 0;
        while (mem.written.size() < ex.command.size() && n < maxTicks &&
               mem.written == ex.command.substr(0, mem.written.size())) {
            ticks(1);
            ++n;
        }
        if (mem.written.compare(0, ex.command.size(), ex.command) != 0) {
            return "step " + std::to_string(step) + ": expected \"" + visible(ex.command) +
                   "\", engine wrote \"" + visible(mem.written) + "\"";
        }
        mem.written.erase(0, ex.command.size());
        for (const std::string& reply : ex.replies) {
            mem.toEngine += reply;
            ticks(1);
        }
    }
    return "";
}

}  // namespace gsmtest
