/*
 * Builds the cradle's command frames and parses its text. The frame builders fill only command and
 * payload; stamp adds counter and checksum at write time, so a frame can wait or be repeated. In
 * the other direction LineReader cuts bytes into words and classify sorts them.
 */
#include "hu/src/HandsetFrame.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace handset {

uint16_t checksum(const uint8_t* data, std::size_t length) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < length; i += 2) {
        const uint32_t high = data[i];
        // An odd last byte is the high half of a word padded with zero.
        const uint32_t low = i + 1 < length ? data[i + 1] : 0;
        sum += (high << 8) | low;
    }
    // Adds the carries back in: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

std::vector<uint8_t> stamp(const PendingFrame& frame, uint8_t counter) {
    std::vector<uint8_t> bytes(4 + frame.payload.size());
    bytes[0] = static_cast<uint8_t>(static_cast<uint8_t>(frame.command) + 16 * (counter & 3));
    std::copy(frame.payload.begin(), frame.payload.end(), bytes.begin() + 4);
    // Bytes 2 and 3 must still be zero here. A presence request with counter 1 is 99 00 00 00,
    // sums to 0x9900 and goes out as 99 00 66 FF.
    const uint16_t sum = checksum(bytes.data(), bytes.size());
    bytes[2] = static_cast<uint8_t>(sum >> 8);
    bytes[3] = static_cast<uint8_t>(sum & 0xFF);
    return bytes;
}

PendingFrame bdAddressFrame(const std::string& addressText) {
    unsigned int octets[6] = {0, 0, 0, 0, 0, 0};
    (void)std::sscanf(addressText.c_str(), "%x:%x:%x:%x:%x:%x", &octets[0], &octets[1], &octets[2],
                      &octets[3], &octets[4], &octets[5]);
    PendingFrame frame{Command::bdAddress, {}};
    // Last octet first: 01:02:03:04:05:06 gives 06 05 04 03 02 01; octets that did not parse stay
    // 0.
    for (int i = 5; i >= 0; --i) {
        frame.payload.push_back(static_cast<uint8_t>(octets[i]));
    }
    return frame;
}

PendingFrame passcodeFrame(uint32_t passcode) {
    PendingFrame frame{Command::passcode, {}};
    // Low byte first: 0x12345678 becomes 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8) {
        frame.payload.push_back(static_cast<uint8_t>(passcode >> shift));
    }
    return frame;
}

PendingFrame presenceRequestFrame() {
    return PendingFrame{Command::presenceRequest, {}};
}

PendingFrame chargingFrame(bool state) {
    return PendingFrame{Command::charging, {static_cast<uint8_t>(state ? 0 : 1)}};
}

Word classify(const std::string& word) {
    if (word.find("BTHF:PAIRING") != std::string::npos) {
        return Word::pairing;
    }
    if (word.find("BTHF:PRESENT") != std::string::npos) {
        return Word::present;
    }
    return Word::none;
}

std::vector<std::string> LineReader::feed(const char* data, std::size_t length) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < length; ++i) {
        if (data[i] != '\n') {
            // The first 256 bytes of an overlong line are kept and still parsed when its line feed
            // comes.
            if (m_pending.size() < maxPending) {
                m_pending.push_back(data[i]);
            } else {
                ++m_dropped;
            }
            continue;
        }
        std::istringstream line(m_pending);
        for (std::string word; line >> word;) {
            words.push_back(word);
        }
        m_pending.clear();
    }
    return words;
}

}  // namespace handset
