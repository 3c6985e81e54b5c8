/*
 * Plays the module's side of the link on its own thread. loop() reads the pty and splits the bytes
 * in one of two ways: as text lines for onLine() while m_receiving is false, as 1029-byte blocks
 * for onBlock() once the update command has come; EOT or two CAN bytes lead back to lines. The
 * test thread reads m_log while the peer thread fills it, so m_mutex guards it; the line, block
 * and counter members belong to the peer thread. The handlers call send() and lose() with the
 * mutex held, so neither of these may lock it.
 */
#include "tools/radioflash/test/ModemPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

uint16_t referenceCrc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        // Here each byte enters at the top of the register, so no zero bytes need to follow: 0x01
        // becomes 0x0100 and after eight shifts 0x1021, the same as crc16() gives.
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc =
                (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

ModemPeer::ModemPeer(PeerScript script) : m_script(std::move(script)) {
    if (!m_pty.open() || !m_pty.linkAt(kPort)) {
        throw std::runtime_error("no pty");
    }
    // Answers wait for room; a stream only takes what there is room for.
    fcntl(m_pty.master(), F_SETFL, fcntl(m_pty.master(), F_GETFL) | O_NONBLOCK);
    // Started last, when the pty is open and non-blocking, because loop() uses it at once.
    m_thread = std::thread([this] { loop(); });
}

ModemPeer::~ModemPeer() {
    // An idle loop() looks at m_stop about every 10 ms, so the join is short; it must come before
    // the members the thread uses are destroyed.
    m_stop = true;
    m_thread.join();
}

PeerLog ModemPeer::log() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

void ModemPeer::send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(m_pty.master(), text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        pollfd p{m_pty.master(), POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) {
            throw std::runtime_error("peer write");
        }
    }
}

void ModemPeer::stream() {
    const std::string chunk(64, m_script.streamByte);
    pollfd p{m_pty.master(), POLLOUT, 0};
    // Does not wait for room: loop() has to get back to reading, or it would miss the cancel that
    // the program sends while it no longer reads the stream.
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLOUT)) {
        ssize_t n = write(m_pty.master(), chunk.data(), chunk.size());
        (void)n;
    }
}

// The port goes away as a module's USB port does: the program's reads and writes fail.
void ModemPeer::lose() {
    m_lost = true;
    m_pty.close();
}

void ModemPeer::loop() {
    while (!m_stop) {
        if (m_lost) {
            poll(nullptr, 0, 10);
            continue;
        }
        if (m_streaming) {
            stream();
        }
        pollfd p{m_pty.master(), POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) {
            continue;
        }
        uint8_t buf[4096];
        ssize_t n = read(m_pty.master(), buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
            uint8_t c = buf[i];
            if (m_receiving) {
                // The '\r' of the command already switched to block mode, so its '\n' shows up
                // here; a block starts with 0x02, so nothing of the image is lost.
                if (m_block.empty() && (c == '\r' || c == '\n')) {
                    continue;  // rest of the update command line
                }
                // 0x04 is EOT only where a block would start; inside a block it is image data.
                if (m_block.empty() && c == 0x04) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_log.eot = true;
                    m_receiving = false;
                    send(std::string("\x06") + m_script.verdict);
                    if (m_script.lostAfterVerdict) {
                        // The program reads the verdict before the port goes (a hang-up drops
                        // what is unread). What the master wrote reaches the slave's queue a
                        // moment later: an empty queue counts only once the verdict was in it
                        // (or after the bound, when the program took it before the first look).
                        bool arrived = false;
                        for (int i = 0; i < 500; ++i) {
                            int unread = 0;
                            if (ioctl(m_pty.slave(), FIONREAD, &unread) != 0) {
                                break;
                            }
                            arrived = arrived || unread > 0;
                            if (arrived && unread == 0) {
                                break;
                            }
                            poll(nullptr, 0, 2);
                        }
                        lose();
                        break;
                    }
                    continue;
                }
                if (m_block.empty() && c == 0x18) {
                    if (++m_cancels == 2) {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_log.cancelled = true;
                        m_receiving = false;
                    }
                    continue;
                }
                m_cancels = 0;
                m_block.push_back(c);
                if (m_block.size() == 1029) {
                    onBlock();
                    m_block.clear();
                    if (m_lost) {
                        break;
                    }
                }
            } else if (c == '\r' || c == '\n') {
                if (!m_line.empty()) {
                    onLine(m_line);
                    m_line.clear();
                }
            } else {
                m_line += static_cast<char>(c);
            }
        }
    }
}

void ModemPeer::onLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.commands.push_back(line);
    // The test for empty is needed because an empty prefix would match each line.
    if (!m_script.streamFrom.empty() && line.rfind(m_script.streamFrom, 0) == 0) {
        m_streaming = true;
        // Block mode is entered even though no 'C' is sent, so that the two CAN bytes are
        // recognised.
        m_receiving = line.rfind("AT+UFWUPD=", 0) == 0;
        return;
    }
    if (m_script.silent) {
        return;
    }
    if (line == "AT+CGMR") {
        send("\r\n22.40.A3\r\nOK\r\n");
    } else if (line == "AT+IPR=921600") {
        send("\r\n" + m_script.iprAnswer + "\r\n");
    } else if (line.rfind("AT+UFWUPD=", 0) == 0) {
        m_log.md5 = line.substr(10);
        // The slave side shows the speed the program has set on its port by now.
        termios tty{};
        tcgetattr(m_pty.slave(), &tty);
        m_log.speedAtUpdate = cfgetospeed(&tty);
        m_receiving = true;
        if (m_script.ping) {
            send("C");
        }
    } else {
        send("\r\nOK\r\n");
    }
}

void ModemPeer::onBlock() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::vector<uint8_t>& b = m_block;
    m_log.blockNumbers.push_back(b[1]);
    uint16_t crc = static_cast<uint16_t>((b[1027] << 8) | b[1028]);
    bool good = b[0] == 0x02 && b[2] == 255 - b[1] && crc == referenceCrc16(b.data() + 3, 1024);
    if (!good) {
        ++m_log.badBlocks;
    }
    // m_blockIndex stays put, so repeats and later blocks go unanswered too.
    if (m_blockIndex == m_script.silentBlock) {
        return;
    }
    if (m_blockIndex == m_script.lostBlock) {
        lose();
        return;
    }
    // With nakBlock 1 and nakTimes 3 the second block arrives four times: three refusals, then
    // m_refused is 3 and it is accepted.
    if (!good || (m_blockIndex == m_script.nakBlock && m_refused < m_script.nakTimes)) {
        ++m_refused;
        send("\x15");
        return;
    }
    m_log.data.insert(m_log.data.end(), b.begin() + 3, b.begin() + 1027);
    ++m_blockIndex;
    m_refused = 0;
    send("\x06");
}
