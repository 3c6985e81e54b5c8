/*
 * Plays the module's side of a memory port by hand: it compares what the engine wrote with what is
 * expected, queues replies and ticks. Matched bytes are erased from written, so each step sees
 * just the output not yet consumed. Both entry points use the same helper to answer lines from the
 * background table.
 */
#include "nad/gsmlib/test/AtScript.h"

namespace gsmtest {

namespace {

// Makes bytes readable for failure messages: 0x1A becomes \x1A. The unsigned cast keeps bytes from
// 0x80 up from counting as negative and being escaped.
std::string visible(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += std::string("\\x") + kHex[(c >> 4) & 0xF] + kHex[c & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// Answers the first complete line of written from the table: 1 answered, 0 no complete
// line, -1 a line without an answer.
int answerBackground(MemPort& mem, const std::vector<Background>& background,
                     std::vector<std::string>* seen) {
    std::size_t eol = mem.written.find("\r\n");
    if (eol == std::string::npos) {
        return 0;
    }
    std::string line = mem.written.substr(0, eol);
    for (const auto& b : background) {
        // The first matching entry wins, so an empty prefix belongs last in the table.
        if (line.compare(0, b.prefix.size(), b.prefix) == 0) {
            if (seen != nullptr) {
                seen->push_back(line);
            }
            mem.written.erase(0, eol + 2);
            mem.toEngine += b.reply;
            return 1;
        }
    }
    return -1;
}

}  // namespace

std::string playScript(MemPort& mem, const std::vector<Exchange>& script,
                       const std::vector<Background>& background, int maxTicks) {
    for (std::size_t step = 0; step < script.size(); ++step) {
        const Exchange& ex = script[step];
        int n = 0;
        for (;;) {
            if (mem.written.compare(0, ex.command.size(), ex.command) == 0) {
                break;
            }
            // If a command spans several lines, its complete first line could match a background
            // entry; while written is still a beginning of the command, it is left alone.
            bool pending = mem.written.size() < ex.command.size() &&
                           mem.written == ex.command.substr(0, mem.written.size());
            if (!pending && answerBackground(mem, background, nullptr) < 0) {
                break;
            }
            if (n++ >= maxTicks) {
                break;
            }
            ticks(1);
        }
        // The loop also ends on a timeout or an unanswerable line, so the match is tested again.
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

bool tickAnswering(MemPort& mem, const std::vector<Background>& background, const std::function<bool()>& done,
                   int maxTicks, std::vector<std::string>* seen) {
    for (int n = 0; n < maxTicks; ++n) {
        if (done()) {
            return true;
        }
        if (answerBackground(mem, background, seen) < 0) {
            return false;
        }
        ticks(1);
    }
    // Checked once more, as the last tick may have fulfilled it.
    return done();
}

}  // namespace gsmtest
