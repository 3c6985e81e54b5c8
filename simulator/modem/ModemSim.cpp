/*
 * Plays the module's side of an AT command port on a pseudo-terminal. One thread in run() gathers
 * bytes into lines, and answerLine() settles each line by a fault, a fixed answer or execute(),
 * where added models are asked before the built-in commands. Once the multiplexer is active, run()
 * hands it the bytes instead, and it calls back into answerLine() and write(). m_mutex guards the
 * state shared with the calling threads and is not recursive, so an answer is built as a string
 * under the lock and written after its release. m_cv wakes both waiters on the transcript and a
 * held answer.
 */
#include "simulator/modem/ModemSim.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "util/SysPath.h"

namespace modemsim {

namespace {

// Bytes of an answer that is no answer.
const char kGarbage[] = "\x01\xff\x7f garbage \x1b[0m\r";

// A command line from its "AT" on: what came before it (e.g. the end of a frame after the
// multiplexer closed down) is noise the module drops.
std::string fromAt(const std::string& line) {
    // The bound i + 1 < size keeps empty and one-character lines out of the loop. "xx~AT+CGMM"
    // gives "AT+CGMM"; the case of the letters does not matter.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(line[i])) == 'A' &&
            std::toupper(static_cast<unsigned char>(line[i + 1])) == 'T') {
            return line.substr(i);
        }
    }
    // Without an "AT" the line stays whole, so it still reaches the transcript, and answerLine()
    // then gives it an echo at most.
    return line;
}

}  // namespace

// The lambda takes unsigned char because toupper is undefined for negative values, which bytes
// above 0x7f would be as a signed char.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// compare() clips to the length of s, so an s shorter than the prefix simply does not match. An
// empty prefix matches every string.
bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Splits what follows the first '=' at commas outside quotes and drops the quotes themselves:
// +CLCK="SC",1,"12,34" gives SC | 1 | 12,34. Without '=' the list is empty, while "+CFUN=" gives
// one empty element, so callers can tell a missing list from an empty value.
std::vector<std::string> params(const std::string& cmd) {
    std::vector<std::string> out;
    auto eq = cmd.find('=');
    if (eq == std::string::npos) {
        return out;
    }
    std::string cur;
    bool quoted = false;
    for (std::size_t i = eq + 1; i < cmd.size(); ++i) {
        char c = cmd[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// The fallback covers a missing or an empty parameter, so "+CFUN=,1" reads level 1 from the
// fallback. Text that is no number is not caught: atoi makes it 0.
int toInt(const std::vector<std::string>& p, std::size_t i, int fallback) {
    if (i >= p.size() || p[i].empty()) {
        return fallback;
    }
    return std::atoi(p[i].c_str());
}

// Both callbacks capture this. Lines that arrive inside frames go straight to answerLine(), past
// handleLine(), and are therefore not counted as start-up steps.
ModemSim::ModemSim(std::string linkPath)
    : m_linkPath(std::move(linkPath)),
      m_mux(std::make_unique<MuxResponder>([this](const std::string& line) { return answerLine(line); },
                                           [this](const std::string& bytes) { write(bytes); })) {
    // takeStep() returns "" for an unfaulted SABM, which maps to the normal UA. at() throws on an
    // unknown key, so each kind that faultStep() accepts for a SABM needs an entry here.
    m_mux->setSabmPolicy([this](uint8_t dlci) {
        static const std::map<std::string, SabmAnswer> kAnswers = {
            {"", SabmAnswer::Ua},          {"silent", SabmAnswer::Silent},
            {"dm", SabmAnswer::Dm},        {"garbage", SabmAnswer::Garbage},
            {"ua", SabmAnswer::UnaskedUa}, {"disc", SabmAnswer::UnaskedDisc}};
        return kAnswers.at(takeStep("SABM " + std::to_string(dlci)));
    });
}

// Clearing the counters makes the occurrence count from this call. With occurrence 2, the first
// matching step passes, the second is faulted and the third passes again, since takeStep()
// compares for equality. A kind that does not fit leaves m_faultStep empty, which takeStep()
// treats as no fault.
bool ModemSim::faultStep(const std::string& step, int occurrence, const std::string& kind) {
    bool sabm = startsWith(step, "SABM ");
    bool fits =
        kind == "silent" || kind == "garbage" || (sabm && (kind == "dm" || kind == "ua" || kind == "disc"));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stepsSeen.clear();
    m_faultStep = fits ? step : "";
    m_faultOccurrence = occurrence;
    m_faultKind = kind;
    return fits;
}

// Stored without the mutex, and takeStep() reads it without the mutex too, so it must not change
// while the module thread runs.
void ModemSim::setStepTrace(std::function<void(const std::string& step)> trace) {
    m_stepTrace = std::move(trace);
}

void ModemSim::setStepStall(std::chrono::milliseconds stall) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stepStall = stall;
}

std::string ModemSim::takeStep(const std::string& step) {
    // The trace runs before the lock is taken, so it may itself call methods that lock m_mutex.
    if (m_stepTrace) {
        m_stepTrace(step);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    int seen = ++m_stepsSeen[step];
    const bool faulted = !m_faultStep.empty() && step == m_faultStep && seen == m_faultOccurrence;
    if (faulted && m_stepStall.count() > 0) {
        stall(m_stepStall);
    }
    return faulted ? m_faultKind : "";
}

// Only sets the deadline; run() lifts the refusal when it next comes round after that time. A
// second call replaces the deadline, even with an earlier one.
void ModemSim::stall(std::chrono::milliseconds time) {
    refuseWrites(true);
    m_stalled = true;
    m_stallUntil = std::chrono::steady_clock::now() + time;
}

void ModemSim::refuseWritesFor(std::chrono::milliseconds time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    stall(time);
}

void ModemSim::setUrcChannel(uint8_t dlci) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_urcDlci = dlci;
}

ModemSim::~ModemSim() {
    stop();
}

// The link is made before the thread starts, and m_running is set first because run() leaves its
// loop as soon as it reads false.
bool ModemSim::start() {
    if (!m_pty.open() || !m_pty.linkAt(m_linkPath)) {
        return false;
    }
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
}

void ModemSim::stop() {
    {
        // A held answer lets the module thread go.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Changed under the mutex so that a Hold wait in applyFault() cannot test its condition
        // just before the change and then sleep through the notification. The lock must be gone
        // before join(), as the module thread needs it to finish.
        m_running = false;
        m_cv.notify_all();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_pty.close();
}

std::vector<std::string> ModemSim::transcript() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transcript;
}

void ModemSim::clearTranscript() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transcript.clear();
}

// Counts whole-line matches over the entire transcript, so a command received before the call
// counts as well, and clearTranscript() starts the count afresh. The result is false when the time
// runs out first.
bool ModemSim::waitForCommand(const std::string& cmd, std::chrono::milliseconds timeout, int count) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout,
                         [&] { return std::count(m_transcript.begin(), m_transcript.end(), cmd) >= count; });
}

void ModemSim::inject(const std::string& line) {
    injectRaw("\r\n" + line + "\r\n");
}

void ModemSim::injectRaw(const std::string& bytes) {
    // While frames are in use, unframed bytes would break into the frame stream, so they travel on
    // the DLCI for unsolicited lines. The lock is held just for reading that number, because the
    // multiplexer's output callback, write(), takes the same mutex.
    if (m_mux->active()) {
        uint8_t dlci;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            dlci = m_urcDlci;
        }
        m_mux->send(dlci, bytes);
        return;
    }
    write(bytes);
}

// Faults are kept in the order they were set and the first match wins. applyFault() compares
// against the upper-cased line including its "AT", so the prefix has to be in capitals, such as
// "AT+CPIN".
void ModemSim::setFault(const std::string& prefix, Fault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.emplace_back(prefix, fault);
}

// A counter rather than a flag: a held answer waits for the number to move on from what it was
// when the hold began. An earlier release therefore does not let a later hold through.
void ModemSim::releaseHeld() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_releases;
    m_cv.notify_all();
}

int ModemSim::held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

void ModemSim::clearFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

void ModemSim::setSplitWrites(std::size_t chunk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_chunk = chunk;
}

// Takes no lock, which lets stall() call it with m_mutex held. The end of a timed stall also lifts
// a refusal set by hand in the meantime.
void ModemSim::refuseWrites(bool refuse) {
    // Output stopped on the slave: the engine's non-blocking writes take nothing.
    tcflow(m_pty.slave(), refuse ? TCOOFF : TCOON);
}

void ModemSim::setRebootSilence(std::chrono::milliseconds ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rebootSilence = ms;
}

// The key is compared with the received line exactly, including "AT" and the case of the letters.
// A matching entry replaces the whole line's execution, models included.
void ModemSim::setAnswer(const std::string& cmd, std::vector<std::string> lines) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[cmd] = std::move(lines);
}

void ModemSim::setModel(const std::string& model) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_model = model;
}

void ModemSim::setCmeeMode(int mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cmee = mode;
}

int ModemSim::cfun() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cfun;
}

void ModemSim::write(const std::string& bytes) {
    std::size_t chunk;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        chunk = m_chunk;
    }
    // Chunk 0 means one piece. If the bytes are empty too, the loop below does not run, so a step
    // of 0 cannot spin.
    if (chunk == 0) {
        chunk = bytes.size();
    }
    // With a chunk of 4, ten bytes go out as 4, 4 and 2. The drain and the pause after each piece
    // make it likely that the reader sees them in separate reads.
    for (std::size_t off = 0; off < bytes.size(); off += chunk) {
        std::size_t n = std::min(chunk, bytes.size() - off);
        ssize_t w = ::write(m_pty.master(), bytes.data() + off, n);
        (void)w;
        if (n < bytes.size()) {
            tcdrain(m_pty.master());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

void ModemSim::run() {
    char buf[512];
    while (m_running) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Checked on each turn of the loop. The poll below waits 20 ms at most, so an idle
            // port still gets its stall lifted and a stop() noticed soon after they are due.
            if (m_stalled && std::chrono::steady_clock::now() >= m_stallUntil) {
                m_stalled = false;
                refuseWrites(false);
            }
        }
        pollfd pfd{m_pty.master(), POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN)) {
            continue;
        }
        ssize_t n = read(m_pty.master(), buf, sizeof(buf));
        if (n <= 0) {
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            // Asked again for each byte, since the line just handled may have been the one that
            // started the multiplexer. The rest of the buffer then already belongs to frames and
            // is fed in one go.
            if (m_mux->active()) {
                m_mux->feed(buf + i, static_cast<std::size_t>(n - i));
                break;
            }
            char c = buf[i];
            bool data;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Read for each byte because a command earlier in the same buffer may have opened
                // a prompt, which turns the bytes after it into message text.
                data = m_dataModel != nullptr;
            }
            if (c == '\x1b') {
                // ESC ends a data input without sending; it shows in the transcript.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_dataModel.reset();
                m_data.clear();
                m_transcript.push_back("<ESC>");
                m_cv.notify_all();
                continue;
            }
            if (data) {
                // Ctrl-Z ends the text and hands it to the waiting model. CR and LF are left out
                // of the collected text.
                if (c == '\x1a') {
                    handleData();
                } else if (c != '\r' && c != '\n') {
                    m_data += c;
                }
            } else if (c == '\r') {
                // The line ends at CR alone; an LF is skipped below, so both CR and CR LF endings
                // give one line.
                handleLine(fromAt(m_input));
                m_input.clear();
            } else if (c != '\n') {
                m_input += c;
            }
        }
    }
}

// The error's form depends on m_cmee: with 0 each error is a bare ERROR, and with another value
// error 10 becomes "+CME ERROR: 10", or "+CMS ERROR: 10" when cms is set. kCmeError stays a bare
// ERROR in every mode. Call it with m_mutex held.
void ModemSim::final(std::string& out, int cme, bool cms) {
    if (cme == kOk) {
        out += "\r\nOK\r\n";
    } else if (cme == kCmeError || m_cmee == 0) {
        out += "\r\nERROR\r\n";
    } else if (cms) {
        out += "\r\n+CMS ERROR: " + std::to_string(cme) + "\r\n";
    } else {
        out += "\r\n+CME ERROR: " + std::to_string(cme) + "\r\n";
    }
}

// Applies a matching fault; true when the command is answered (or ignored) by it.
bool ModemSim::applyFault(const std::string& cmd, std::string& out) {
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (!startsWith(cmd, it->first)) {
            continue;
        }
        // Copied because the erase below ends the life of the entry. With times 2 the first hit
        // leaves 1 and the second removes the fault; a value of 0 or less is not counted down and
        // stays until clearFaults().
        Fault f = it->second;
        if (it->second.times > 0 && --it->second.times == 0) {
            m_faults.erase(it);
        }
        switch (f.kind) {
            case Fault::Kind::NoAnswer:
                return true;
            case Fault::Kind::Error:
                out += "\r\nERROR\r\n";
                return true;
            case Fault::Kind::Ok:
                out += "\r\nOK\r\n";
                return true;
            case Fault::Kind::Cme:
                out += "\r\n+CME ERROR: " + std::to_string(f.code) + "\r\n";
                return true;
            case Fault::Kind::Overlong:
                // Returning false lets the real answer follow, so the reader has to find it behind
                // the overlong line. Garbage below works the same way.
                out += "\r\n" + std::string(600, 'X') + "\r\n";
                return false;
            case Fault::Kind::Garbage:
                out += kGarbage;
                return false;
            case Fault::Kind::Delay:
                // The caller holds the mutex through a lock_guard, so it is opened for the sleep
                // to let other threads use the module, and must be locked again before returning.
                m_mutex.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(f.code));
                m_mutex.lock();
                return false;
            case Fault::Kind::Hold: {
                uint64_t release = m_releases;
                ++m_held;
                m_cv.notify_all();
                // The mutex is already locked by answerLine(). adopt_lock takes it over so that
                // the wait can open it, and release() gives it back still locked, for the caller's
                // guard to unlock. The test on m_running lets stop() end a hold that nobody
                // releases.
                std::unique_lock<std::mutex> lock(m_mutex, std::adopt_lock);
                m_cv.wait(lock, [&] { return m_releases != release || !m_running; });
                lock.release();
                --m_held;
                return false;
            }
        }
    }
    return false;
}

void ModemSim::handleLine(const std::string& raw) {
    // The step is counted before answerLine() looks at the reboot silence, so lines sent into that
    // silence count as occurrences too.
    std::string fault = raw.empty() ? "" : takeStep(raw);
    if (!fault.empty()) {
        {
            // A faulted line is recorded here because it does not reach answerLine(): it gets no
            // echo and is not executed. For "silent" nothing at all is written.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_transcript.push_back(raw);
            m_cv.notify_all();
        }
        if (fault == "garbage") {
            write(kGarbage);
        }
        return;
    }
    std::string out = answerLine(raw);
    if (!out.empty()) {
        write(out);
    }
    // The multiplexer starts only after the answer has been written, so the OK to AT+CMUX goes out
    // as plain text. Started earlier, frame mode would be active before the other side had its
    // confirmation.
    bool muxStart;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        muxStart = m_muxStart;
        m_muxStart = false;
    }
    if (muxStart) {
        m_mux->start();
    }
}

std::string ModemSim::answerLine(const std::string& raw) {
    std::string line = raw;
    std::string out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // During the silence after a reboot a line is lost entirely: no transcript entry, no echo
        // and no answer.
        if (std::chrono::steady_clock::now() < m_silentUntil || line.empty()) {
            return {};
        }
        m_transcript.push_back(line);
        m_cv.notify_all();
        if (m_echo) {
            out += line + "\r";
        }
        if (line.size() < 2 || upper(line.substr(0, 2)) != "AT") {
            return out;
        }
        // The order decides who answers: a fault first, then a fixed answer, then execute().
        // Faults that return false have only added to out or waited, and the normal answer follows
        // them.
        if (!applyFault(upper(line), out)) {
            auto answer = m_answers.find(line);
            if (answer != m_answers.end()) {
                for (const auto& l : answer->second) {
                    out += "\r\n" + l + "\r\n";
                }
                final(out, kOk);
            } else {
                execute(line, out);
            }
        }
    }
    return out;
}

void ModemSim::handleData() {
    std::string out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Reply reply(out);
        // Runs under the mutex like an ordinary command. The model must be dropped before the next
        // byte is read, or run() would take the next command line for message text.
        m_dataModel->data(m_data, reply);
        m_dataModel.reset();
        m_data.clear();
        final(out, reply.result, reply.cms);
    }
    write(out);
}

void ModemSim::setSimDetectLine(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_simDetectLine = path;
    simPresenceChanged();
}

// The position is fixed at offset 0, so the file keeps holding a single character however often
// presence changes. With no path set, it does nothing.
void ModemSim::simPresenceChanged() {
    if (m_simDetectLine.empty()) {
        return;
    }
    // Written in place, as a line's level changes: a watcher keeps the same file.
    int fd = open(util::sysPath(m_simDetectLine).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    char level = m_sim.present ? '1' : '0';
    if (pwrite(fd, &level, 1, 0) != 1) {
        std::fprintf(stderr, "modemsim: cannot write the SIM-detect line\n");
    }
    close(fd);
}

void ModemSim::addModel(std::shared_ptr<CommandModel> model) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_models.push_back(std::move(model));
}

bool ModemSim::executeInModels(const std::string& sub, const std::string& u,
                               const std::vector<std::string>& p, std::string& out, int& result, bool& cms,
                               std::vector<std::string>& after) {
    Command cmd{sub, u, p};
    // The first model that takes the command ends the search, so an earlier model can hide a later
    // one or a built-in command. Each gets a fresh Reply, and result and cms change only when one
    // accepts.
    for (const auto& model : m_models) {
        Reply reply(out);
        if (model->execute(cmd, reply)) {
            result = reply.result;
            cms = reply.cms;
            after.insert(after.end(), reply.after.begin(), reply.after.end());
            // Keeping the model marks data mode: run() then collects text for it instead of
            // command lines.
            if (reply.prompt) {
                m_dataModel = model;
            }
            return true;
        }
    }
    return false;
}

void ModemSim::execute(const std::string& line, std::string& out) {
    // "AT+A;+B" runs +A then +B; the first error ends it.
    std::string body = line.substr(2);
    std::vector<std::string> cmds;
    std::size_t start = 0;
    bool quoted = false;
    // Runs one past the end so that the last piece is stored without a separate step; a bare "AT"
    // thus yields one empty command and an OK. "+CMEE=1;+CGMM" gives two pieces, while a ';'
    // within quotes does not split.
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size() && body[i] == '"') {
            quoted = !quoted;
        }
        if (i == body.size() || (body[i] == ';' && !quoted)) {
            cmds.push_back(body.substr(start, i - start));
            start = i + 1;
        }
    }
    bool reboot = false;
    int result = kOk;
    bool cms = false;
    std::vector<std::string> after;
    for (const std::string& sub : cmds) {
        std::string u = upper(sub);
        auto p = params(sub);
        if (executeInModels(sub, u, p, out, result, cms, after)) {
            // A prompt takes the place of the final result, which handleData() sends once the text
            // is complete.
            if (m_dataModel != nullptr) {
                out += "\r\n> ";
                return;
            }
            if (result != kOk) {
                break;
            }
            continue;
        }
        auto info = [&out](const std::string& text) { out += "\r\n" + text + "\r\n"; };
        // Readiness of the card as 27.007 error numbers: 10 for no card, 12 when it wants the PUK,
        // 11 for any other state that is not ready, and 0 when the command may go on.
        auto simState = [this]() -> int {
            if (!m_sim.present) {
                return 10;
            }
            return m_sim.state == SimCard::State::Ready ? 0 : (m_sim.state == SimCard::State::Puk ? 12 : 11);
        };
        if (u.empty()) {
        } else if (u == "E0" || u == "E1" || u == "E") {
            m_echo = u == "E1";
        } else if (startsWith(u, "+CMEE=")) {
            m_cmee = toInt(p, 0, 0);
        } else if (u == "+CMEE?") {
            info("+CMEE: " + std::to_string(m_cmee));
        } else if (u == "+CGMM") {
            info(m_model);
        } else if (u == "+CGMI") {
            info("u-blox");
        } else if (u == "I6" || u == "+CGMR") {
            info("15.90 A01.00");
        } else if (u == "+CGSN") {
            info("356789012345678");
        } else if (u == "+CCID?" || u == "+CCID") {
            if (!m_sim.present) {
                result = 10;
            } else {
                info("+CCID: " + m_sim.iccid);
            }
        } else if (u == "+CPIN?") {
            if (!m_sim.present || m_cfun == 19) {
                result = 10;
            } else {
                info("+CPIN: " + m_sim.cpinText());
            }
        } else if (startsWith(u, "+CPIN=")) {
            // The number of parameters picks the path: two or more are a PUK and a new PIN, one is
            // the PIN.
            result = p.size() >= 2 ? m_sim.enterPuk(p[0], p[1]) : m_sim.enterPin(p.empty() ? "" : p[0]);
        } else if (u == "+CPIN2?") {
            result = simState();
            if (result == 0) {
                info("+CPIN2: READY");
            }
        } else if (startsWith(u, "+CPIN2=")) {
            result = simState();
            if (result == 0 && (p.empty() || p[0] != m_sim.pin2)) {
                result = 16;
            }
        } else if (u == "+UPINCNT") {
            if (!m_sim.present) {
                result = 10;
            } else {
                info("+UPINCNT: " + std::to_string(m_sim.pinAttempts) + "," +
                     std::to_string(m_sim.pin2Attempts) + "," + std::to_string(m_sim.pukAttempts) + "," +
                     std::to_string(m_sim.puk2Attempts));
            }
        } else if (startsWith(u, "+CLCK=")) {
            std::string fac = p.empty() ? "" : upper(p[0]);
            int mode = toInt(p, 1);
            if (mode == 2) {
                int s = m_sim.lockState(fac);
                // A negative lock state carries an error number with its sign turned, so -10 would
                // end the command with error 10.
                if (s < 0) {
                    result = -s;
                } else {
                    info("+CLCK: " + std::to_string(s));
                }
            } else {
                result = m_sim.setLock(fac, mode, p.size() > 2 ? p[2] : "");
            }
        } else if (startsWith(u, "+CPWD=")) {
            result = p.size() < 3 ? 3 : m_sim.changePin(upper(p[0]), p[1], p[2]);
        } else if (u == "+CNUM") {
            result = simState();
            if (result == 0) {
                info("+CNUM: \"Own\",\"" + m_sim.ownNumber + "\",145");
            }
        } else if (startsWith(u, "+CFUN=")) {
            int level = toInt(p, 0, 1);
            int rst = toInt(p, 1, 0);
            m_cfun = level;
            // "+CFUN=1,1" restarts the card and returns the level to 1 whatever was asked. Levels
            // 0 and 19 restart the card without a reboot, and level 4 leaves its state alone.
            if (rst == 1 || level == 15 || level == 16) {
                reboot = true;
                m_cfun = 1;
                m_sim.restart();
            } else if (level == 19 || level == 0 || level == 4) {
                if (level != 4) {
                    m_sim.restart();
                }
            }
        } else if (u == "+CFUN?") {
            info("+CFUN: " + std::to_string(m_cfun));
        } else if (u == "+CPWROFF") {
            reboot = true;
        } else if (startsWith(u, "+CMUX=")) {
            // Only a request: handleLine() picks it up after the answer has gone out.
            m_muxStart = true;
        } else if (u == "+UI2S?") {
            info("+UI2S: 8,1,0," + std::to_string(m_i2sRate) + ",0");
        } else if (startsWith(u, "+UI2S=")) {
            // +UI2S=<mode>,<port>,<clock>,<sample rate>,<master>
            int mode = 0, port = 0, clock = 0, rate = 0, master = 0;
            char tail = 0;
            // The extra %c detects trailing text. "8,1,0,3,0" converts five values and sets rate
            // 3, while "8,1,0,3,0x" converts six and is refused, as are too few values or a rate
            // outside 0 to 9.
            if (std::sscanf(u.c_str() + 6, "%d,%d,%d,%d,%d%c", &mode, &port, &clock, &rate, &master, &tail) ==
                    5 &&
                rate >= 0 && rate <= 9) {
                m_i2sRate = rate;
            } else {
                result = kCmeError;
            }
        } else if (u == "+TRACE?") {
            // The commands in the next branch are accepted with a bare OK and change nothing here.
            // Anything unlisted ends the line with ERROR.
            info("+TRACE: 0,115200");
        } else if (startsWith(u, "+UDCONF") || startsWith(u, "+USTS") || startsWith(u, "+TRACE=") ||
                   startsWith(u, "+IPR") || startsWith(u, "+UAPT") || startsWith(u, "+USPM") || u == "" ||
                   startsWith(u, "+CPBS") || startsWith(u, "+CUSD") || startsWith(u, "+CREG") || u == "H" ||
                   startsWith(u, "+UPSV") || startsWith(u, "+COPS=3") || startsWith(u, "+CLVL=") ||
                   startsWith(u, "+CRSL=")) {
        } else {
            result = kCmeError;
        }
        if (result != kOk) {
            break;
        }
    }
    // The final result comes before the lines the models asked to send afterwards.
    final(out, result, cms);
    for (const std::string& line : after) {
        out += "\r\n" + line + "\r\n";
    }
    // Silence starts only now, with the answer already in out, so the reboot command itself is
    // still answered. It also applies when a later command on the same line failed. Echo returns
    // to its start-up setting.
    if (reboot) {
        m_echo = true;
        m_silentUntil = std::chrono::steady_clock::now() + m_rebootSilence;
    }
}

}  // namespace modemsim
