#pragma once

#include <string>
#include <vector>

namespace modemsim {

// Helpers for models that answer AT commands.
std::string upper(std::string s);
bool startsWith(const std::string& s, const std::string& prefix);
// Parameters after '=', split at commas outside quotes, quotes removed.
std::vector<std::string> params(const std::string& cmd);
int toInt(const std::vector<std::string>& p, std::size_t i, int fallback = -1);

// Result codes a model gives a command.
constexpr int kOk = 0;
constexpr int kCmeError = -100;  // plain ERROR

// One command of a line ("AT+A;+B" gives two) as a model sees it.
struct Command {
    const std::string& text;   // as received, without "AT"
    const std::string& upper;  // upper-cased
    const std::vector<std::string>& params;
};

// Collects a command's answer: information lines, then the final result.
class Reply {
public:
    explicit Reply(std::string& out) : m_out(out) {}
    void info(const std::string& text) { m_out += "\r\n" + text + "\r\n"; }
    // Raw bytes (e.g. a "> " prompt).
    void raw(const std::string& bytes) { m_out += bytes; }
    int result = kOk;     // kOk, kCmeError or a CME/CMS number
    bool cms = false;     // a non-zero number is reported as +CMS ERROR
    bool prompt = false;  // answer "> " and hand the text up to Ctrl-Z to data()
    // Unsolicited lines sent after the final result (as a module reports what a command started).
    std::vector<std::string> after;

private:
    std::string& m_out;
};

// A part of the module's behaviour (calls, network, SMS, phonebooks, ...) answering its
// own commands. Models run on the simulator's thread with its state locked; unsolicited
// lines they want to send later go through ModemSim::inject from the test's thread.
class CommandModel {
public:
    virtual ~CommandModel() = default;
    // False when the command is not this model's.
    virtual bool execute(const Command& cmd, Reply& reply) = 0;
    // The text sent after a "> " prompt (without its Ctrl-Z).
    virtual void data(const std::string& text, Reply& reply) {
        (void)text;
        reply.result = kCmeError;
    }
};

}  // namespace modemsim
