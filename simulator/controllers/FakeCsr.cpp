/*
 * Plays a serial chip for a host on a pty, entirely from one thread that run() drives. Bytes read
 * become BCSP frames, which onFrame() checks, records and exposes to planned faults before handing
 * them to the link, HCI or BCCMD handler. Answers leave through send(), which numbers and queues
 * reliable packets, and transmit(), which encodes them and applies outgoing faults. After a warm
 * reset that selects H4, onH4() answers instead. m_mutex guards the plans, counters and records
 * shared with calling threads; sequence numbers and the resend queue belong to the chip thread and
 * need no lock.
 */
#include "simulator/controllers/FakeCsr.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "util/tarn_time.h"

namespace controllers {
namespace {

const std::vector<uint8_t> kSyncResp{0xAC, 0xAF, 0xEF, 0xEE};
const std::vector<uint8_t> kConfResp{0xDE, 0xAD, 0xD0, 0xD0};

// Here i counts 16-bit little-endian words, not bytes: word 3 is bytes 6 and 7. The caller must
// have checked that both bytes exist.
uint16_t word(const std::vector<uint8_t>& bytes, std::size_t i) {
    return static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
    return text;
}

}  // namespace

// The thread starts last because run() polls both the pty and m_stopFd from its first pass.
FakeCsr::FakeCsr() {
    if (!m_pty.open()) {
        throw std::runtime_error("no pty");
    }
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { run(); });
}

// Writing to the eventfd wakes a poll that may have no timeout. The join comes before the close so
// that run() does not poll a closed descriptor.
FakeCsr::~FakeCsr() {
    uint64_t one = 1;
    (void)!write(m_stopFd, &one, sizeof one);
    m_thread.join();
    close(m_stopFd);
}

void FakeCsr::refuseKey(uint16_t key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refused.push_back(key);
}

void FakeCsr::failFrame(Direction direction, uint8_t channel, unsigned nth, Fault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The count so far turns the relative nth into an absolute one: with 3 frames seen, nth 1 is
    // stored as 4. A pair not seen before starts at 0.
    const unsigned seen = m_counts[{static_cast<int>(direction), channel}];
    m_plans.push_back(Plan{direction, channel, seen + nth, fault});
}

void FakeCsr::setLossRate(double rate, unsigned seed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lossRate = rate;
    m_random.seed(seed);
}

std::vector<std::string> FakeCsr::steps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_steps;
}

std::map<uint16_t, std::vector<uint16_t>> FakeCsr::psKeys() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys;
}

std::vector<uint16_t> FakeCsr::h4Opcodes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_h4Opcodes;
}

// Input is kept across calls, so a command split over two reads waits for its remaining bytes, and
// several commands in one read are each answered. For example 01 03 0C 00 is recorded as opcode
// 0x0C03 and answered with 04 0E 04 01 03 0C 00.
void FakeCsr::onH4(const uint8_t* bytes, std::size_t n) {
    m_h4Input.insert(m_h4Input.end(), bytes, bytes + n);
    // Commands: 0x01, opcode (2, little-endian), length, parameters.
    while (!m_h4Input.empty() && m_h4Input[0] == 0x01 && m_h4Input.size() >= 4 &&
           m_h4Input.size() >= 4u + m_h4Input[3]) {
        const uint16_t opcode = static_cast<uint16_t>(m_h4Input[1] | m_h4Input[2] << 8);
        m_h4Input.erase(m_h4Input.begin(), m_h4Input.begin() + 4 + m_h4Input[3]);
        {
            // Recorded before the reply is written, so a host that has the reply finds the opcode
            // in h4Opcodes().
            std::lock_guard<std::mutex> lock(m_mutex);
            m_h4Opcodes.push_back(opcode);
        }
        const uint8_t event[] = {0x04, 0x0E, 0x04, 0x01, uint8_t(opcode), uint8_t(opcode >> 8), 0x00};
        (void)!write(m_pty.master(), event, sizeof event);
    }
}

std::vector<std::vector<uint8_t>> FakeCsr::hostFrames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hostFrames;
}

void FakeCsr::step(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back(text);
}

// Counts the frame whether or not a fault applies. A matching plan is removed once used and takes
// precedence over random loss; on false, fault is left unset.
bool FakeCsr::faultFor(Direction direction, uint8_t channel, Fault& fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const unsigned count = ++m_counts[{static_cast<int>(direction), channel}];
    for (auto it = m_plans.begin(); it != m_plans.end(); ++it) {
        if (it->direction == direction && it->channel == channel && it->nth == count) {
            fault = it->fault;
            m_plans.erase(it);
            return true;
        }
    }
    if (m_lossRate > 0 && (channel == BCSP_CHANNEL_BCCMD || channel == BCSP_CHANNEL_HCI) &&
        std::uniform_real_distribution<double>(0, 1)(m_random) < m_lossRate) {
        fault = Fault::Drop;
        return true;
    }
    return false;
}

// Reliable packets take the next sequence number, modulo 8, and stay queued until onAck() releases
// them. Queueing comes before transmission, so a packet dropped by a fault is still sent again.
void FakeCsr::send(bool reliable, uint8_t channel, const std::vector<uint8_t>& payload) {
    BcspHeader h{};
    h.crc = true;
    h.reliable = reliable;
    h.channel = channel;
    if (reliable) {
        h.seq = m_txSeq;
        m_txSeq = static_cast<uint8_t>((m_txSeq + 1) & 7);
        // Only an empty queue starts the timer; otherwise each new packet would postpone the
        // resending of the oldest.
        if (m_unacked.empty()) {
            m_resendAt = tarn_time_now_ms() + tarn_time_scaled_ms(kRetransmitMs);
        }
        m_unacked.push_back(Sent{h.seq, channel, payload});
        m_unackedCount = m_unacked.size();
    }
    transmit(h, payload);
}

void FakeCsr::transmit(const BcspHeader& header, const std::vector<uint8_t>& payload) {
    BcspHeader h = header;
    // Filled in here rather than in send(), so a packet sent again carries the current
    // acknowledgement number and not the one from its first sending.
    h.ack = m_rxExpected;
    std::vector<uint8_t> frame(BCSP_MAX_FRAME);
    frame.resize(bcsp_encode(&h, payload.data(), payload.size(), frame.data(), frame.size()));
    Fault fault;
    int copies = 1;
    // Resent packets pass here too, so each resend counts as a further frame for failFrame().
    if (faultFor(Direction::ToHost, h.channel, fault)) {
        if (fault == Fault::Drop) {
            return;
        }
        if (fault == Fault::Corrupt) {
            frame[frame.size() - 3] ^= 0x01;  // a CRC byte (never a delimiter or escape after this)
        } else {
            copies = 2;
        }
    }
    for (int i = 0; i < copies; ++i) {
        (void)!write(m_pty.master(), frame.data(), frame.size());
        m_bytesOut += frame.size();
    }
}

void FakeCsr::onAck(uint8_t ack) {
    // With nothing queued the only valid number is m_txSeq, which gives a distance of 0.
    const uint8_t oldest = m_unacked.empty() ? m_txSeq : m_unacked.front().seq;
    // The distance modulo 8 survives the wrap: with 6, 7 and 0 queued, ack 1 gives (1 - 6) & 7 = 3
    // and releases all three, while ack 5 gives 7, more than are queued, and counts as bad.
    const std::size_t acked = static_cast<uint8_t>(ack - oldest) & 7u;
    if (acked > m_unacked.size()) {
        ++m_badAcks;
        return;
    }
    m_unacked.erase(m_unacked.begin(), m_unacked.begin() + static_cast<std::ptrdiff_t>(acked));
    m_unackedCount = m_unacked.size();
    // A repeated acknowledgement releases nothing and must not put off the resend.
    if (acked > 0) {
        m_resendAt = tarn_time_now_ms() + tarn_time_scaled_ms(kRetransmitMs);
    }
}

// Returns a poll timeout in milliseconds, where -1 means wait without limit. When the time has
// come the whole queue goes out again, oldest first and with the original sequence numbers, since
// the receiver accepts only the number it expects next.
int FakeCsr::retransmitDue() {
    if (m_unacked.empty() || m_h4) {
        return -1;
    }
    const uint64_t now = tarn_time_now_ms();
    if (now < m_resendAt) {
        return static_cast<int>(m_resendAt - now);
    }
    for (const Sent& sent : m_unacked) {
        BcspHeader h{};
        h.crc = true;
        h.reliable = true;
        h.channel = sent.channel;
        h.seq = sent.seq;
        // Counted first: a reader may see the frame before this thread runs on.
        ++m_retransmits;
        transmit(h, sent.payload);
    }
    m_resendAt = now + tarn_time_scaled_ms(kRetransmitMs);
    return static_cast<int>(tarn_time_scaled_ms(kRetransmitMs));
}

int FakeCsr::babbleDue(int timeout) {
    if (!m_babbling || m_h4) {
        return timeout;
    }
    const uint64_t now = tarn_time_now_ms();
    if (now >= m_babbleAt) {
        // Sent unreliably, so it neither joins the resend queue nor uses a sequence number.
        send(false, BCSP_CHANNEL_HCI, {0x10, 0x01, 0x00});
        // At least 1 ms, so that an interval scaled down to 0 does not make the poll loop spin.
        m_babbleAt = now + std::max<uint64_t>(1, tarn_time_scaled_ms(kBabbleMs));
    }
    const int until = static_cast<int>(m_babbleAt - now);
    return timeout < 0 || until < timeout ? until : timeout;
}

void FakeCsr::onLink(const uint8_t* payload, std::size_t n) {
    if (n < 1) {
        return;
    }
    if (payload[0] == 0xDA) {
        // A SYNC starts the link afresh, as after a reset.
        m_h4 = false;
        // Both counters restart before SYNC RESP goes out, because the host numbers its packets
        // from 0 again. Stored keys and recorded steps survive.
        m_txSeq = m_rxExpected = 0;
        m_unacked.clear();
        m_unackedCount = 0;
        step("SYNC");
        send(false, BCSP_CHANNEL_LINK, kSyncResp);
    } else if (payload[0] == 0xAD) {
        step("CONF");
        if (!m_noConfResp) {
            send(false, BCSP_CHANNEL_LINK, kConfResp);
        }
    }
}

void FakeCsr::onHci(const std::vector<uint8_t>& payload) {
    if (payload.size() < 3) {
        return;
    }
    const uint16_t opcode = static_cast<uint16_t>(payload[0] | payload[1] << 8);
    step("HCI " + hex4(opcode));
    // The command is already recorded and, in onFrame(), acknowledged; only its answer is
    // withheld.
    if (m_babbling) {
        return;
    }
    std::vector<uint8_t> event{0x0E, 0, 0x01, payload[0], payload[1], 0x00};
    if (opcode == 0x1001) {
        // One read of the atomic keeps both revision bytes from the same value if setRevision() is
        // called meanwhile.
        const uint16_t revision = m_revision;
        // HCI version, revision, LMP version, manufacturer (CSR), LMP subversion.
        const uint8_t tail[] = {
            0x06, 0x00, 0x10, 0x06, 0x0A, 0x00, uint8_t(revision), uint8_t(revision >> 8)};
        event.insert(event.end(), tail, tail + sizeof tail);
    }
    // The length leaves out the event code and itself: 4 for a plain answer, 12 with the version
    // tail.
    event[1] = static_cast<uint8_t>(event.size() - 2);
    send(true, BCSP_CHANNEL_HCI, event);
}

// Takes only set requests (type 2) holding at least the five header words. The answer echoes the
// request with the type changed, so the host can match it; word 3 selects the variable and word 4
// is the status.
void FakeCsr::onBccmd(const std::vector<uint8_t>& payload) {
    if (payload.size() < 10 || payload.size() % 2 != 0 || word(payload, 0) != 2) {
        return;
    }
    if (m_babbling) {
        return;
    }
    std::vector<uint8_t> answer = payload;
    answer[0] = 1;  // GETRESP
    const uint16_t varId = word(payload, 3);
    if (varId == 0x7003 && payload.size() >= 16) {
        const uint16_t key = word(payload, 5);
        const uint16_t count = word(payload, 6);
        bool refused;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            refused = std::find(m_refused.begin(), m_refused.end(), key) != m_refused.end();
            // Values start at word 8, so 4 values need (4 + 8) * 2 = 24 bytes. The exact match
            // keeps the reads below inside the payload.
            if (!refused && payload.size() == (count + 8u) * 2u) {
                auto& values = m_keys[key];
                values.clear();
                for (std::size_t i = 0; i < count; ++i) {
                    values.push_back(word(payload, 8 + i));
                }
            }
        }
        step("PS " + hex4(key));
        if (refused) {
            answer[8] = 1;  // status
        }
        send(true, BCSP_CHANNEL_BCCMD, answer);
    } else if (varId == 0x4002) {
        step("RESET");
        send(true, BCSP_CHANNEL_BCCMD, answer);
        // Locked only now, since step() and send() take the same non-recursive mutex. The answer
        // has to leave before the switch, as the host still awaits it in BCSP.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_keys.find(0x01F9);
        // A missing or empty key, or a first value outside 3 to 5, keeps the chip in BCSP.
        m_h4 = it != m_keys.end() && !it->second.empty() && it->second[0] >= 3 && it->second[0] <= 5;
        m_h4Input.clear();
    }
}

void FakeCsr::onFrame(const uint8_t* frame, std::size_t n) {
    BcspPacket packet;
    if (bcsp_parse(frame, n, &packet) != BCSP_OK) {
        ++m_badFrames;
        return;
    }
    const BcspHeader& h = packet.header;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hostFrames.emplace_back(frame, frame + n);
    }
    Fault fault;
    // An incoming Duplicate uses up its plan, but the frame is still handled once.
    if (faultFor(Direction::FromHost, h.channel, fault) && fault != Fault::Duplicate) {
        return;  // lost on the way in (a corrupt frame fails its CRC alike)
    }
    if (h.channel == BCSP_CHANNEL_LINK) {
        onLink(packet.payload, h.length);
        return;
    }
    // Unreliable frames carry an acknowledgement number too, so this runs before they are set
    // aside, also in H4 mode.
    onAck(h.ack);
    if (!h.reliable || m_h4) {
        return;  // acknowledgements
    }
    const bool fresh = bcsp_accept_reliable(&m_rxExpected, h.seq);
    // Repeats are acknowledged as well: the host sends again when our acknowledgement was lost,
    // and would go on doing so without this one.
    send(false, BCSP_CHANNEL_ACK, {});
    if (!fresh) {
        ++m_duplicates;
        return;
    }
    const std::vector<uint8_t> payload(packet.payload, packet.payload + h.length);
    if (h.channel == BCSP_CHANNEL_HCI) {
        onHci(payload);
    } else if (h.channel == BCSP_CHANNEL_BCCMD) {
        onBccmd(payload);
    }
}

void FakeCsr::run() {
    BcspReceiver rx;
    bcsp_rx_init(&rx);
    for (;;) {
        pollfd fds[2] = {{m_pty.master(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // Computing the timeout also sends whatever resend or babble is due, so both happen
        // between reads on this thread.
        if (poll(fds, 2, babbleDue(retransmitDue())) < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        if (!(fds[0].revents & POLLIN)) {
            // A pty master with its slave side closed reports a hang-up at once on every poll; the
            // pause keeps that from becoming a busy loop.
            usleep(1000);
            continue;
        }
        uint8_t buffer[512];
        ssize_t n = read(m_pty.master(), buffer, sizeof buffer);
        if (n > 0) {
            m_bytesIn += static_cast<std::size_t>(n);
        }
        // In H4 a command; anything else is BCSP (the late acknowledgement of the warm reset's
        // answer, or the SYNC of a new bring-up).
        if (m_h4 && n > 0 && (m_h4Input.empty() ? buffer[0] : m_h4Input[0]) == 0x01) {
            // The first buffered byte decides when a command is incomplete, so its continuation is
            // not taken for BCSP.
            onH4(buffer, static_cast<std::size_t>(n));
            continue;
        }
        m_h4Input.clear();
        for (ssize_t i = 0; i < n; ++i) {
            // The receiver keeps its state between reads, so a frame may arrive in several pieces.
            BcspRxResult r = bcsp_rx_byte(&rx, buffer[i]);
            if (r == BCSP_RX_FRAME) {
                onFrame(rx.buffer, rx.length);
            } else if (r == BCSP_RX_DROPPED) {
                ++m_badFrames;
            }
        }
    }
}

}  // namespace controllers
