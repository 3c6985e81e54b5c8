/*
 * Sends a file as numbered 1029-byte blocks and repeats a block until the receiver acknowledges
 * it. xymodem_send() waits for the receiver's 'C', then for each block reads the data, frames it
 * with makeBlock(), writes it and waits for one reply byte before going on; a single EOT byte
 * closes the transfer. The waiting and reading helpers report failure as false with the cause in
 * errno, so they set it themselves where no system call has. Waits are cut into short slices so
 * that a caught signal is noticed quickly.
 */
#include "tools/radioflash/Xmodem.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/radioflash/Interrupt.h"
#include "tools/radioflash/Output.h"
#include "tools/radioflash/Serial.h"
#include "util/TimeScale.h"

namespace radioflash {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kStart = 'C';
constexpr std::chrono::seconds kStartLimit(5);

// A signal ends the wait (errno EINTR).
bool interrupted() {
    if (caughtSignal() == 0) {
        return false;
    }
    errno = EINTR;
    return true;
}

// Waits for the receiver's 'C' at most 5 s (scaled), whatever else the module sends meanwhile; a
// signal or a lost port ends the wait with its own errno.
bool waitForStart(int fd) {
    message("Waiting for receiver ping ...");
    const auto deadline = util::Clock::now() + util::scaled(kStartLimit);
    // The deadline is tested before each byte, so a stream of other bytes cannot prolong the wait.
    while (util::Clock::now() < deadline) {
        if (interrupted()) {
            return false;
        }
        unsigned char c = 0;
        const ReadResult got = readByte(fd, c);
        if (got == ReadResult::kError) {
            return false;
        }
        if (got == ReadResult::kByte) {
            if (c == kStart) {
                message("done.\n");
                return true;
            }
            continue;
        }
        waitReadable(fd, 5);
    }
    errno = ETIMEDOUT;
    return false;
}

bool waitReply(int fd, unsigned char& reply) {
    // Only empty polls count, and the first byte of whatever value is returned; the caller decides
    // what it means.
    for (int emptyPolls = 0; emptyPolls < 1000; ++emptyPolls) {
        if (interrupted()) {
            return false;
        }
        const ReadResult got = readByte(fd, reply);
        if (got == ReadResult::kByte) {
            return true;
        }
        if (got == ReadResult::kError) {
            return false;
        }
        waitReadable(fd, 1);
    }
    errno = ETIMEDOUT;
    return false;
}

bool readFull(int fd, uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // read() returning 0 leaves errno alone, so the short file gets a cause of its
                // own.
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

uint16_t crc_update(uint16_t crc, uint8_t byte) {
    // Message bits enter at the bottom, and the bit shifted out at the top decides the XOR. For
    // the single byte 0x01, crc16() has 0x0001 after the byte itself, the first zero byte moves it
    // to 0x0100, and the last shift of the second pushes the one out, giving 0x1021.
    for (int bit = 7; bit >= 0; --bit) {
        bool top = crc & 0x8000;
        crc = static_cast<uint16_t>((crc << 1) | ((byte >> bit) & 1));
        if (top) {
            crc ^= 0x1021;
        }
    }
    return crc;
}

uint16_t crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = crc_update(crc, data[i]);
    }
    crc = crc_update(crc, 0);
    return crc_update(crc, 0);
}

Block makeBlock(uint8_t number, const uint8_t* data, size_t size) {
    Block block;
    block.fill(0xFF);
    block[0] = kStx;
    block[1] = number;
    // Number and complement add up to 255, so block 2 carries 253.
    block[2] = static_cast<uint8_t>(255 - number);
    std::memcpy(block.data() + 3, data, size < kBlockData ? size : kBlockData);
    uint16_t crc = crc16(block.data() + 3, kBlockData);
    block[3 + kBlockData] = static_cast<uint8_t>(crc >> 8);  // most significant byte first
    block[4 + kBlockData] = static_cast<uint8_t>(crc & 0xFF);
    return block;
}

bool xymodem_send(int portFd, int fileFd, uint32_t count, bool waitForReceiver) {
    if (waitForReceiver && !waitForStart(portFd)) {
        systemError("No receiver ping");
        return false;
    }
    uint32_t sent = 0;
    uint8_t number = 1;
    int lastPercent = -1;
    // With a count of 0 no block is sent, only EOT, and the division by count below is not
    // reached.
    while (sent < count) {
        size_t size = count - sent < kBlockData ? count - sent : kBlockData;
        uint8_t data[kBlockData];
        if (!readFull(fileFd, data, size)) {
            systemError("Can not read firmware file");
            return false;
        }
        Block block = makeBlock(number, data, size);
        bool acknowledged = false;
        // One first sending plus kMaxRetries repeats, 11 in all. Only a reply other than ACK leads
        // to a repeat; a missing reply ends the transfer.
        for (int attempt = 0; attempt <= kMaxRetries && !acknowledged; ++attempt) {
            if (!writeAll(portFd, block.data(), block.size())) {
                systemError("Can not send block");
                return false;
            }
            unsigned char reply = 0;
            if (!waitReply(portFd, reply)) {
                systemError("No reply from receiver");
                return false;
            }
            acknowledged = reply == kAck;
            if (!acknowledged) {
                detail("%s\n", reply == kNak ? "N" : "?");
            }
        }
        if (!acknowledged) {
            message("\nblock %u refused %d times, giving up\n", number, kMaxRetries + 1);
            return false;
        }
        sent += static_cast<uint32_t>(size);
        // Wraps from 255 to 0 by its type; the first block of a transfer is 1.
        ++number;
        // Widened to 64 bits because sent * 100 would overflow 32 bits from about 43 MB on.
        int percent = static_cast<int>(static_cast<uint64_t>(sent) * 100 / count);
        if (percent != lastPercent) {
            message("\r%d%% (%u/%u kb)", percent, sent / 1024, count / 1024);
            lastPercent = percent;
        }
    }
    const uint8_t eot = kEot;
    if (!writeAll(portFd, &eot, 1)) {
        systemError("Can not send EOT");
        return false;
    }
    message("\ndone.\n");
    return true;
}

bool xymodem_cancel(int portFd) {
    message("cancelling the update\n");
    const uint8_t cancel[] = {kCan, kCan};
    if (!writeAll(portFd, cancel, sizeof cancel)) {
        systemError("Can not send cancel");
        return false;
    }
    return true;
}

}  // namespace radioflash
