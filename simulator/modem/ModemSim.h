#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulator/modem/CommandModel.h"
#include "simulator/modem/MuxResponder.h"
#include "simulator/modem/SimCard.h"
#include "simulator/pty/SimPty.h"

namespace modemsim {

// A fault applied to the answers of commands that start with a prefix.
struct Fault {
    // Hold: the answer waits until releaseHeld() (the module thread waits with it).
    // Ok: a bare OK, whatever the command would have answered.
    enum class Kind { NoAnswer, Error, Cme, Overlong, Garbage, Delay, Hold, Ok };
    Kind kind = Kind::Error;
    int code = 0;    // CME number for Cme, milliseconds for Delay
    int times = -1;  // how many commands it hits; -1 for ever
};

// Simulated u-blox TOBY-L210 on a pseudo-terminal. The slave is reachable under a
// link name below TARN_ROOT (e.g. <root>/dev/ttyACM0), so the engine's port choice
// takes it as a serial port. Answers 27.007/V.250 commands; records the transcript.
class ModemSim {
public:
    // linkPath is a system path such as "/dev/ttyACM0"; TARN_ROOT prefixes it.
    explicit ModemSim(std::string linkPath = "/dev/ttyACM0");
    ~ModemSim();
    ModemSim(const ModemSim&) = delete;
    ModemSim& operator=(const ModemSim&) = delete;

    bool start();
    void stop();

    const std::string& linkPath() const { return m_linkPath; }

    // Received command lines (without CR/LF), in order; an ESC byte shows as "<ESC>".
    std::vector<std::string> transcript() const;
    void clearTranscript();
    // Waits until a command line equal to cmd was received (count-th occurrence).
    bool waitForCommand(const std::string& cmd, std::chrono::milliseconds timeout, int count = 1) const;

    // Sends an unsolicited result line (framed by CR LF).
    void inject(const std::string& line);
    // Raw bytes as they are.
    void injectRaw(const std::string& bytes);

    void setFault(const std::string& prefix, Fault fault);
    // Lets the answers held by Hold faults go out.
    void releaseHeld();
    // Number of commands whose answers a Hold fault holds now.
    int held() const;
    void clearFaults();
    // Answers go out in pieces of this many bytes with a short pause (0: whole).
    void setSplitWrites(std::size_t chunk);
    // The port takes none of the engine's writes (they fail with EAGAIN), as a serial line whose
    // flow control holds them back, until called with false.
    void refuseWrites(bool refuse);
    // The same for a while from now.
    void refuseWritesFor(std::chrono::milliseconds time);
    // Silence after a reboot command (AT+CFUN=1,1, AT+CFUN=15/16, AT+CPWROFF).
    void setRebootSilence(std::chrono::milliseconds ms);
    // Fixed answers for a command (lines before the final OK).
    void setAnswer(const std::string& cmd, std::vector<std::string> lines);

    // The start-up steps: each line received outside frame mode, and each SABM ("SABM <dlci>").
    // The occurrence-th step equal to step, counted from now, gets the answer kind: "silent" or
    // "garbage", for a SABM also "dm", "ua" or "disc" (SabmAnswer); a silent, DM or garbage answer
    // to a SABM holds for its DLCI until frame mode ends. Replaces the fault set before; false
    // (and none set) for a kind that does not fit the step.
    bool faultStep(const std::string& step, int occurrence, const std::string& kind);
    // The faulted step also makes the port refuse the engine's writes for this long from then on
    // (refuseWrites); zero: not at all.
    void setStepStall(std::chrono::milliseconds stall);
    // Told of each start-up step as it arrives (set before start).
    void setStepTrace(std::function<void(const std::string& step)> trace);

    // Adds a model that answers its own commands before the built-in ones (models are asked
    // in the order added).
    void addModel(std::shared_ptr<CommandModel> model);

    // State of the module; lock mutex() while changing the SIM from a test.
    SimCard& sim() { return m_sim; }
    std::mutex& mutex() { return m_mutex; }
    void setModel(const std::string& model);
    void setCmeeMode(int mode);
    int cfun() const;

    // The slot's SIM-detect line, a system path such as "/dev/tarn/modem/sim-detect": one
    // character, '1' while a card is present. Written now and whenever presence changes.
    void setSimDetectLine(const std::string& path);
    // Writes the SIM-detect line from the card's presence (call with mutex() locked).
    void simPresenceChanged();

    // Module side of the 27.010 multiplexer (active after AT+CMUX until a close-down).
    MuxResponder& mux() { return *m_mux; }
    // DLCI that carries injected lines while the multiplexer runs (default 1).
    void setUrcChannel(uint8_t dlci);

private:
    void run();
    void handleLine(const std::string& line);
    std::string answerLine(const std::string& line);
    void execute(const std::string& cmd, std::string& out);
    bool applyFault(const std::string& cmd, std::string& out);
    void final(std::string& out, int cme, bool cms = false);
    bool executeInModels(const std::string& sub, const std::string& u, const std::vector<std::string>& p,
                         std::string& out, int& result, bool& cms, std::vector<std::string>& after);
    void write(const std::string& bytes);
    void handleData();
    // Counts a start-up step; the fault kind it gets, or "".
    std::string takeStep(const std::string& step);
    // The port refuses the engine's writes until the time is up (called with m_mutex held).
    void stall(std::chrono::milliseconds time);

    std::string m_linkPath;
    simpty::Pty m_pty;
    std::thread m_thread;
    std::atomic<bool> m_running{false};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<std::string> m_transcript;
    std::vector<std::pair<std::string, Fault>> m_faults;
    std::map<std::string, std::vector<std::string>> m_answers;
    std::string m_input;
    SimCard m_sim;
    std::vector<std::shared_ptr<CommandModel>> m_models;
    std::shared_ptr<CommandModel> m_dataModel;  // waiting for text after a "> " prompt
    std::string m_data;
    std::string m_model = "TOBY-L210";
    bool m_echo = true;
    int m_cmee = 0;
    int m_cfun = 1;
    int m_i2sRate = 0;  // the I2S sample rate code (0: 8 kHz, 3: 16 kHz)
    std::size_t m_chunk = 0;
    std::chrono::milliseconds m_rebootSilence{100};
    std::chrono::steady_clock::time_point m_silentUntil{};
    std::unique_ptr<MuxResponder> m_mux;
    bool m_muxStart = false;
    uint8_t m_urcDlci = 1;
    std::string m_simDetectLine;
    int m_held = 0;
    uint64_t m_releases = 0;
    std::map<std::string, int> m_stepsSeen;
    std::string m_faultStep;
    int m_faultOccurrence = 0;
    std::string m_faultKind;
    std::chrono::milliseconds m_stepStall{0};
    std::chrono::steady_clock::time_point m_stallUntil{};
    bool m_stalled = false;
    std::function<void(const std::string&)> m_stepTrace;
};

}  // namespace modemsim
