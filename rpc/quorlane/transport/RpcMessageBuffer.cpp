/*
 * Implements the growing array behind each message. Writing advances position but leaves size
 * alone, so whoever finishes a message must set size to position before it can be read back.
 */
#include "quorlane/transport/RpcMessageBuffer.h"

#include <cstring>
#include <new>

#include "quorlane/exceptions/RpcException.h"

namespace quorlane {
namespace transport {

namespace {
constexpr uint64_t kGrowthStep = 0x200000;
constexpr uint64_t kMaxCapacity = 0xFFFFFFFFu;
}  // namespace

RpcMessageBuffer::RpcMessageBuffer()
    : capacity(kInitialCapacity),
      data(new uint8_t[kInitialCapacity]),
      size(kHeaderRoom),
      position(kHeaderRoom) {}

RpcMessageBuffer::RpcMessageBuffer(uint32_t bodyLength)
    : capacity(bodyLength + kHeaderRoom),
      data(new uint8_t[static_cast<size_t>(bodyLength) + kHeaderRoom]),
      size(bodyLength + kHeaderRoom),
      position(kHeaderRoom) {}

void RpcMessageBuffer::reserve(uint32_t newCapacity) {
    if (newCapacity <= capacity) {
        return;
    }
    // The new array is allocated before anything changes, so a failed allocation leaves the buffer
    // intact. Pointers into the old array are invalid afterwards.
    std::unique_ptr<uint8_t[]> grown(new uint8_t[newCapacity]);
    if (capacity > 0) {
        std::memcpy(grown.get(), data.get(), capacity);
    }
    data = std::move(grown);
    capacity = newCapacity;
}

void RpcMessageBuffer::write(const void* bytes, uint32_t len) {
    uint64_t newCapacity = capacity == 0 ? kInitialCapacity : capacity;
    // Capacity doubles up to 2 MiB, then grows by 2 MiB at a time. With capacity 1024 and position
    // 16, writing 2000 bytes finds 1008 free, doubles to 2048 and stops with 2032 free.
    while (newCapacity - position < len) {
        if (newCapacity < kGrowthStep) {
            newCapacity *= 2;
        } else {
            newCapacity += kGrowthStep;
            if (newCapacity > kMaxCapacity) {
                throw std::bad_alloc();
            }
        }
    }
    reserve(static_cast<uint32_t>(newCapacity));
    if (len > 0) {
        std::memcpy(data.get() + position, bytes, len);
    }
    position += len;
}

uint32_t RpcMessageBuffer::read(void* destination, uint32_t len) {
    // Checked before copying, so a refused read leaves position and destination unchanged.
    if (len > remaining()) {
        throw exceptions::RpcException(exceptions::RpcErrorCode::E_BUFFER_END_OF_FILE);
    }
    if (len > 0) {
        std::memcpy(destination, data.get() + position, len);
    }
    position += len;
    return len;
}

}  // namespace transport
}  // namespace quorlane
