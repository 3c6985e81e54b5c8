#pragma once

#include <cstdint>
#include <memory>

namespace quorlane {
namespace transport {

// A message with 16 bytes of header room in front, filled by the transports' framing.
// read() is the one bounded reader every decoder goes through.
class RpcMessageBuffer {
public:
    static constexpr uint32_t kHeaderRoom = 16;
    static constexpr uint32_t kInitialCapacity = 1024;

    // A buffer for sending: capacity 1024, size and position 16.
    RpcMessageBuffer();
    // A buffer for a received body of bodyLength bytes: capacity and size bodyLength + 16, position 16.
    explicit RpcMessageBuffer(uint32_t bodyLength);
    RpcMessageBuffer(const RpcMessageBuffer&) = delete;
    RpcMessageBuffer& operator=(const RpcMessageBuffer&) = delete;

    // Grows the array to newCapacity bytes, keeping its content; nothing when it holds as many.
    void reserve(uint32_t newCapacity);
    // Appends len bytes at position, growing the array as needed (std::bad_alloc past 4 GiB).
    void write(const void* bytes, uint32_t len);
    // Copies len bytes from position; E_BUFFER_END_OF_FILE when fewer remain before size.
    uint32_t read(void* destination, uint32_t len);
    // Bytes left between position and size.
    uint32_t remaining() const { return position < size ? size - position : 0; }

    uint32_t capacity;
    std::unique_ptr<uint8_t[]> data;
    uint32_t size;
    uint32_t position;
};

}  // namespace transport
}  // namespace quorlane
