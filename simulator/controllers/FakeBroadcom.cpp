#include "simulator/controllers/FakeBroadcom.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace controllers {

const std::string& FakeBroadcom::samplePatch() {
    static const std::string patch{'\x4C', '\xFC', 3, 1, 2, 3, '\x4E', '\xFC', 1, 9};
    return patch;
}

FakeBroadcom::FakeBroadcom() {
    if (!m_pty.open()) {
        throw std::runtime_error("no pty");
    }
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { run(); });
}

FakeBroadcom::~FakeBroadcom() {
    uint64_t one = 1;
    (void)!write(m_stopFd, &one, sizeof one);
    m_thread.join();
    close(m_stopFd);
}

std::vector<uint16_t> FakeBroadcom::opcodes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opcodes;
}

std::vector<uint8_t> FakeBroadcom::address() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_address;
}

void FakeBroadcom::setReply(uint16_t opcode, uint8_t status, const std::vector<uint8_t>& parms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& reply = m_replies[opcode];
    reply.assign(1, status);
    reply.insert(reply.end(), parms.begin(), parms.end());
}

void FakeBroadcom::answer(uint16_t opcode, const std::vector<uint8_t>& parms) {
    std::vector<uint8_t> ret{0x00};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_opcodes.push_back(opcode);
        if (opcode == 0xFC01 && parms.size() == 6) {
            m_address = parms;
        }
        if (opcode == 0x1009) {
            ret.insert(ret.end(), m_address.begin(), m_address.end());
        }
        auto it = m_replies.find(opcode);
        if (it != m_replies.end()) {
            ret = it->second;
        }
    }
    if (m_silent) {
        return;
    }
    std::vector<uint8_t> event{
        0x04, 0x0E, 0, 0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    event.insert(event.end(), ret.begin(), ret.end());
    event[2] = static_cast<uint8_t>(event.size() - 3);
    (void)!write(m_pty.master(), event.data(), event.size());
}

void FakeBroadcom::run() {
    std::vector<uint8_t> in;
    for (;;) {
        pollfd fds[2] = {{m_pty.master(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        if (!(fds[0].revents & POLLIN)) {
            usleep(1000);
            continue;
        }
        uint8_t buffer[512];
        ssize_t n = read(m_pty.master(), buffer, sizeof buffer);
        if (n <= 0) {
            continue;
        }
        in.insert(in.end(), buffer, buffer + n);
        // Commands: 0x01, opcode (2, little-endian), length, parameters.
        while (!in.empty()) {
            if (in[0] != 0x01) {
                in.erase(in.begin());
                continue;
            }
            if (in.size() < 4 || in.size() < 4u + in[3]) {
                break;
            }
            uint16_t opcode = static_cast<uint16_t>(in[1] | in[2] << 8);
            std::vector<uint8_t> parms(in.begin() + 4, in.begin() + 4 + in[3]);
            in.erase(in.begin(), in.begin() + 4 + in[3]);
            answer(opcode, parms);
        }
    }
}

}  // namespace controllers
