#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace radioflash {

constexpr size_t kBlockData = 1024;
constexpr size_t kBlockSize = kBlockData + 5;
constexpr int kMaxRetries = 10;  // repetitions of one block before the transfer gives up

using Block = std::array<uint8_t, kBlockSize>;

// CRC-16/XMODEM, bitwise over the data bits followed by 16 zero bits (augmented form).
uint16_t crc_update(uint16_t crc, uint8_t byte);
uint16_t crc16(const uint8_t* data, size_t length);

// Block `number` (mod 256) with `size` data bytes (at most 1024), the rest filled with 0xFF.
Block makeBlock(uint8_t number, const uint8_t* data, size_t size);

// Sends `count` bytes read from `fileFd` as XMODEM-1K blocks. False when the receiver does not
// start, a reply is missing, a block is refused more than kMaxRetries times, the file is short, or
// a signal interrupts it.
bool xymodem_send(int portFd, int fileFd, uint32_t count, bool waitForReceiver);

// Tells the receiver that the transfer is off (two CAN bytes), so that the module leaves update mode.
bool xymodem_cancel(int portFd);

}  // namespace radioflash
