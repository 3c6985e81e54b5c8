// Decodes outside bytes as a received message: header, then one struct skipped field by field,
// and an exception struct, with and without limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcMessageBuffer.h"

using quorlane::exceptions::RpcException;
using quorlane::protocol::RpcBinaryProtocol;
using quorlane::protocol::RpcMessageHeader;
using quorlane::protocol::RpcType;
using quorlane::transport::RpcMessageBuffer;

namespace {

// Copies the input behind the first kHeaderRoom bytes of a new buffer. The cast to uint32_t loses
// nothing, as the entry point drops inputs above 1 MiB.
std::unique_ptr<RpcMessageBuffer> received(const uint8_t* data, size_t size) {
    auto buffer = std::make_unique<RpcMessageBuffer>(static_cast<uint32_t>(size));
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size > 0) {
        std::memcpy(buffer->data.get() + RpcMessageBuffer::kHeaderRoom, data, size);
    }
    return buffer;
}

void decode(RpcBinaryProtocol& protocol, const uint8_t* data, size_t size) {
    auto buffer = received(data, size);
    // Malformed input may end in an RpcException at any of these steps; any other exception type
    // leaves decode and ends the fuzz run.
    try {
        RpcMessageHeader header;
        protocol.readMessageBegin(*buffer, header);
        protocol.skip(*buffer, RpcType::T_STRUCT);
        protocol.readMessageEnd(*buffer);
    } catch (const RpcException&) {
    }
    // A fresh copy, because the first pass may have stopped anywhere; here the exception struct is
    // read without a message header before it.
    buffer = received(data, size);
    try {
        RpcException exception(quorlane::exceptions::RpcErrorCode::E_UNKOWN);
        exception.read(*buffer, &protocol);
    } catch (const RpcException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    RpcBinaryProtocol unlimited;
    RpcBinaryProtocol limited(16, 4);
    decode(unlimited, data, size);
    decode(limited, data, size);
    return 0;
}
