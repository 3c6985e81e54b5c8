/*
 * Plays the module side of a 27.010 basic-option multiplexer on a byte stream. feed cuts the input
 * into checked frames, records each and hands it to dispatch, which opens and closes channels,
 * collects AT lines per DLCI or answers control-channel commands. Answers leave through
 * writeFrame, a deliberately broken UA through sendRaw. m_mutex guards session state and the frame
 * record and is not recursive, so it is released before a frame is written or the line handler or
 * policy runs. start must come before feed, which drops its input once the session is inactive.
 */
#include "simulator/modem/MuxResponder.h"

#include <algorithm>

namespace modemsim {

namespace {

constexpr uint8_t kFlag = 0xF9;
constexpr std::size_t kN1 = 98;
// All but UIH carry the P/F bit 0x10 here, so dispatch masks that bit on both sides of each
// comparison.
constexpr uint8_t kSabm = 0x3F, kUa = 0x73, kDm = 0x1F, kDisc = 0x53, kUih = 0xEF;

uint8_t crc(const std::string& octets) {
    uint8_t reg = 0xFF;
    for (unsigned char c : octets) {
        reg ^= c;
        for (int i = 0; i < 8; ++i) {
            reg = (reg & 1) ? static_cast<uint8_t>((reg >> 1) ^ 0xE0) : static_cast<uint8_t>(reg >> 1);
        }
    }
    return reg;
}

}  // namespace

uint8_t muxFcs(const std::string& octets) {
    return static_cast<uint8_t>(0xFF - crc(octets));
}

std::string muxFrame(uint8_t dlci, uint8_t control, const std::string& info) {
    std::string head;
    // DLCI 2 gives 0x0B. Six bits are left above the C/R and EA bits, so a DLCI must stay below
    // 64.
    head += static_cast<char>((dlci << 2) | 0x03);
    head += static_cast<char>(control);
    // The low bit marks the last length octet: 5 bytes give 0x0B alone, 200 bytes give 0x90 (72
    // shifted left) and then 0x01.
    if (info.size() < 128) {
        head += static_cast<char>((info.size() << 1) | 1);
    } else {
        head += static_cast<char>((info.size() & 0x7F) << 1);
        head += static_cast<char>(info.size() >> 7);
    }
    std::string frame(1, static_cast<char>(kFlag));
    frame += head + info;
    // The FCS covers address, control and length but not the info, so damaged info bytes go
    // unnoticed.
    frame += static_cast<char>(muxFcs(head));
    frame += static_cast<char>(kFlag);
    return frame;
}

MuxResponder::MuxResponder(LineHandler answer, Writer write)
    : m_answer(std::move(answer)), m_write(std::move(write)) {}

// Clears input and partial lines that feed uses without a lock, so it belongs on the same thread.
// The frame record and a pending FCS fault are kept.
void MuxResponder::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = true;
    m_open.clear();
    m_lastOpened = -1;
    m_in.clear();
    m_lines.clear();
}

bool MuxResponder::active() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active;
}

void MuxResponder::corruptNextFcs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_corrupt = true;
}

void MuxResponder::setAnswerSabm(bool answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerSabm = answer;
}

void MuxResponder::holdSabmAnswer(uint8_t dlci, SabmAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sabmAnswers[dlci] = answer;
}

void MuxResponder::setSabmPolicy(SabmPolicy policy) {
    m_policy = std::move(policy);
}

void MuxResponder::sendUnaskedUa(uint8_t dlci) {
    writeFrame(dlci, kUa, "");
}

void MuxResponder::disconnect(uint8_t dlci) {
    writeFrame(dlci, kDisc, "");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.erase(dlci);
    if (dlci == 0) {
        // A DISC of the control channel closes the multiplexer down.
        endSession();
    }
}

void MuxResponder::endSession() {
    m_active = false;
    m_open.clear();
    m_sabmAnswers.clear();
}

void MuxResponder::setLineTrace(LineTrace trace) {
    m_trace = std::move(trace);
}

bool MuxResponder::isOpen(uint8_t dlci) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open.count(dlci) != 0;
}

std::vector<MuxFrame> MuxResponder::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void MuxResponder::clearReceived() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
}

// Frames already recorded count too, so call clearReceived first to wait for a new one. match runs
// with m_mutex held and must not call a method that locks it.
bool MuxResponder::waitFor(const std::function<bool(const MuxFrame&)>& match,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout,
                         [&] { return std::any_of(m_received.begin(), m_received.end(), match); });
}

void MuxResponder::writeFrame(uint8_t dlci, uint8_t control, const std::string& info) {
    std::string frame = muxFrame(dlci, control, info);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One frame uses up the fault. The octet before the closing flag is the FCS, and XOR with
        // a nonzero value is sure to change it.
        if (m_corrupt) {
            m_corrupt = false;
            frame[frame.size() - 2] = static_cast<char>(frame[frame.size() - 2] ^ 0x55);
        }
    }
    // Held for the whole write so that frames from two threads cannot interleave.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    m_write(frame);
}

void MuxResponder::send(uint8_t dlci, const std::string& bytes) {
    // 200 bytes leave as frames of 98, 98 and 4; empty input sends nothing.
    for (std::size_t off = 0; off < bytes.size(); off += kN1) {
        writeFrame(dlci, kUih, bytes.substr(off, kN1));
    }
}

void MuxResponder::sendControl(const std::string& message) {
    writeFrame(0, kUih, message);
}

void MuxResponder::sendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    m_write(bytes);
}

void MuxResponder::feed(const char* data, std::size_t n) {
    m_in.append(data, n);
    for (;;) {
        std::size_t start = m_in.find(static_cast<char>(kFlag));
        if (start == std::string::npos) {
            m_in.clear();
            return;
        }
        m_in.erase(0, start);
        std::size_t pos = 1;
        while (pos < m_in.size() && static_cast<uint8_t>(m_in[pos]) == kFlag) {
            ++pos;
        }
        m_in.erase(0, pos - 1);  // keep one opening flag
        // The shortest frame is flag, address, control, length, FCS and flag. Anything less waits
        // in m_in for the next call.
        if (m_in.size() < 6) {
            return;
        }
        auto at = [this](std::size_t i) { return static_cast<uint8_t>(m_in[i]); };
        std::size_t headLen = 3;
        std::size_t len = at(3) >> 1;
        if (!(at(3) & 1)) {
            headLen = 4;
            if (m_in.size() < 7) {
                return;
            }
            len |= static_cast<std::size_t>(at(4)) << 7;
        }
        // Opening flag, header, info, FCS and closing flag: 5 info bytes with a 3-octet header
        // make 11.
        std::size_t total = 1 + headLen + len + 2;
        if (m_in.size() < total) {
            return;
        }
        std::string head = m_in.substr(1, headLen);
        uint8_t fcs = at(1 + headLen + len);
        bool good = static_cast<uint8_t>(0xFF - crc(head)) == fcs && at(total - 1) == kFlag;
        if (!good) {
            // Dropping just the opening flag lets the search resume inside the rejected bytes,
            // where a real frame may begin.
            m_in.erase(0, 1);
            continue;
        }
        MuxFrame f;
        f.dlci = static_cast<uint8_t>(at(1) >> 2);
        f.control = at(2);
        f.info = m_in.substr(1 + headLen, len);
        m_in.erase(0, total);
        {
            // Recorded before it is answered, so waitFor may return before the answer is written.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(f);
        }
        m_cv.notify_all();
        dispatch(f);
        if (!active()) {
            m_in.clear();
            return;
        }
    }
}

void MuxResponder::dispatch(const MuxFrame& f) {
    uint8_t control = f.control & static_cast<uint8_t>(~0x10);
    if (control == (kSabm & ~0x10)) {
        answerSabm(f.dlci);
    } else if (control == (kDisc & ~0x10)) {
        bool wasOpen;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            wasOpen = m_open.erase(f.dlci) != 0;
        }
        writeFrame(f.dlci, wasOpen ? kUa : kDm, "");
    } else if (control == (kUih & ~0x10)) {
        if (f.dlci == 0) {
            handleControl(f.info);
            return;
        }
        // A command may be spread over several frames, so its partial text is kept per DLCI until
        // a CR arrives.
        std::string& line = m_lines[f.dlci];
        for (char c : f.info) {
            if (c == '\r') {
                if (m_trace) {
                    m_trace(f.dlci, line);
                }
                std::string out = m_answer(line);
                line.clear();
                if (!out.empty()) {
                    send(f.dlci, out);
                }
            } else if (c != '\n') {
                line += c;
            }
        }
    }
}

void MuxResponder::answerSabm(uint8_t dlci) {
    SabmAnswer answer = SabmAnswer::Ua;
    bool decided;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_sabmAnswers.find(dlci);
        // setAnswerSabm(false) outranks a held answer, and the policy is asked only when neither
        // applies.
        decided = !m_answerSabm || it != m_sabmAnswers.end();
        if (decided) {
            answer = m_answerSabm ? it->second : SabmAnswer::Silent;
        }
    }
    if (!decided && m_policy) {
        answer = m_policy(dlci);
        // These are held so that a repeated SABM meets the same answer. The unasked frames are
        // not, so the policy is asked again next time.
        if (answer == SabmAnswer::Silent || answer == SabmAnswer::Dm || answer == SabmAnswer::Garbage) {
            holdSabmAnswer(dlci, answer);
        }
    }
    switch (answer) {
        case SabmAnswer::Silent:
            return;
        case SabmAnswer::Dm:
            writeFrame(dlci, kDm, "");
            return;
        case SabmAnswer::Garbage: {
            std::string frame = muxFrame(dlci, kUa, "");
            frame[frame.size() - 2] = static_cast<char>(frame[frame.size() - 2] ^ 0x55);
            // Sent past writeFrame, where a pending FCS fault would apply the same XOR again and
            // restore a valid frame.
            sendRaw(frame);
            return;
        }
        case SabmAnswer::UnaskedUa:
        case SabmAnswer::UnaskedDisc: {
            int last;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                last = m_lastOpened;
            }
            // Before any channel was opened last is -1, and just the plain UA below is sent.
            if (last >= 0 && answer == SabmAnswer::UnaskedDisc) {
                disconnect(static_cast<uint8_t>(last));
            } else if (last >= 0) {
                sendUnaskedUa(static_cast<uint8_t>(last));
            }
            break;
        }
        case SabmAnswer::Ua:
            break;
    }
    {
        // The channel is marked open before the UA leaves, so isOpen is already true when the
        // engine sees the answer.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open.insert(dlci);
        m_lastOpened = dlci;
    }
    writeFrame(dlci, kUa, "");
}

void MuxResponder::handleControl(const std::string& msg) {
    if (msg.empty() || !(msg[0] & 0x02)) {
        return;  // responses (e.g. NSC) are only recorded
    }
    // Clearing the C/R bit turns a command into its response: 0x23 becomes 0x21, and the rest of
    // the message is echoed.
    uint8_t type = static_cast<uint8_t>(msg[0]) & static_cast<uint8_t>(~0x02);
    std::string answer = msg;
    answer[0] = static_cast<char>(type);
    if (type == 0x21 || type == 0xE1 || type == 0xC1) {
        sendControl(answer);
        if (type == 0xC1) {
            // endSession needs m_mutex held, while sendControl takes it itself, so the lock starts
            // only after the answer.
            std::lock_guard<std::mutex> lock(m_mutex);
            endSession();
        }
        return;
    }
    // Other commands are refused with NSC: type 0x11, length octet 0x03 for one byte, then the
    // refused type octet.
    sendControl(std::string("\x11\x03", 2) + msg[0]);
}

}  // namespace modemsim
