#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace modemsim {

// 27.010 basic-option frame as the module side sees it.
struct MuxFrame {
    uint8_t dlci = 0;
    uint8_t control = 0;  // P/F bit included
    std::string info;
};

// FCS of the octets (address, control, length).
uint8_t muxFcs(const std::string& octets);
// Whole frame: flag, address (C/R set), control, one or two length octets, info, FCS, flag.
std::string muxFrame(uint8_t dlci, uint8_t control, const std::string& info);

// How the module answers a SABM: as asked (UA), not at all, with DM, with bytes that are no
// frame (a UA whose FCS is broken), or as asked after an unasked UA or DISC on the channel it
// opened last.
enum class SabmAnswer { Ua, Silent, Dm, Garbage, UnaskedUa, UnaskedDisc };

// Module side of the multiplexer after AT+CMUX: answers SABM/DISC, turns the UIH data of
// each DLCI into AT lines for the line handler and frames the answers, answers the
// control-channel test, modem-status and close-down commands. Faults on demand: a bad FCS
// on the next frame sent, other answers to SABM, frames the engine did not ask for.
class MuxResponder {
public:
    using LineHandler = std::function<std::string(const std::string& line)>;
    using Writer = std::function<void(const std::string& bytes)>;
    using LineTrace = std::function<void(uint8_t dlci, const std::string& line)>;
    // Asked for the answer to each SABM that setSabmAnswer does not decide (set before start).
    using SabmPolicy = std::function<SabmAnswer(uint8_t dlci)>;

    MuxResponder(LineHandler answer, Writer write);

    void start();
    bool active() const;
    // Bytes from the engine; leaves frame mode after a close-down command.
    void feed(const char* data, std::size_t n);

    // Data toward the engine on a DLCI, in UIH frames of at most 98 bytes.
    void send(uint8_t dlci, const std::string& bytes);
    // A control-channel message (UIH on DLCI 0).
    void sendControl(const std::string& message);
    // Bytes as they are (e.g. a frame split by the test).
    void sendRaw(const std::string& bytes);
    void corruptNextFcs();
    // Told of every command line with its DLCI before it is answered (set before start).
    void setLineTrace(LineTrace trace);
    void setAnswerSabm(bool answer);
    // A silent, DM or garbage answer of the policy holds for the DLCI until frame mode ends.
    void setSabmPolicy(SabmPolicy policy);
    // Frames the engine did not ask for: a UA, or a DISC that closes the channel here (on DLCI 0
    // the whole multiplexer).
    void sendUnaskedUa(uint8_t dlci);
    void disconnect(uint8_t dlci);

    bool isOpen(uint8_t dlci) const;
    std::vector<MuxFrame> received() const;
    void clearReceived();
    // Waits until a received frame matches.
    bool waitFor(const std::function<bool(const MuxFrame&)>& match, std::chrono::milliseconds timeout) const;

private:
    void dispatch(const MuxFrame& f);
    void answerSabm(uint8_t dlci);
    void holdSabmAnswer(uint8_t dlci, SabmAnswer answer);
    // Back to AT commands (called with m_mutex held).
    void endSession();
    void handleControl(const std::string& msg);
    void writeFrame(uint8_t dlci, uint8_t control, const std::string& info);

    LineHandler m_answer;
    Writer m_write;
    LineTrace m_trace;
    SabmPolicy m_policy;
    std::string m_in;                        // sim thread only
    std::map<uint8_t, std::string> m_lines;  // sim thread only
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::mutex m_writeMutex;
    bool m_active = false;
    bool m_corrupt = false;
    bool m_answerSabm = true;
    std::set<uint8_t> m_open;
    std::map<uint8_t, SabmAnswer> m_sabmAnswers;  // until frame mode ends
    int m_lastOpened = -1;
    std::vector<MuxFrame> m_received;
};

}  // namespace modemsim
