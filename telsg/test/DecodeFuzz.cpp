// Received bytes into the generated types: no crash, no leak, stable re-encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcMessageBuffer.h"
#include "telsg/gen/ConnectivityTypes.h"
#include "telsg/gen/TelSGProviderConnectionSettingServiceParameters.h"
#include "telsg/gen/TelSGServiceParameters.h"

namespace {

using quorlane::transport::RpcMessageBuffer;

// Copies the bytes to offset kHeaderRoom, the same place bytesOf reads from. An empty vector's
// data() may be null, and memcpy must not get a null pointer even for zero bytes, hence the size
// check.
std::unique_ptr<RpcMessageBuffer> bufferOf(const uint8_t* data, size_t size) {
    auto buffer = std::make_unique<RpcMessageBuffer>(static_cast<uint32_t>(size));
    if (size > 0) {
        std::memcpy(buffer->data.get() + RpcMessageBuffer::kHeaderRoom, data, size);
    }
    return buffer;
}

// Only RpcException counts as a rejected input; any other exception leaves the fuzz target and
// ends the run. After false, value may hold the fields read before the failure.
template <class T>
bool decodes(const uint8_t* data, size_t size, T& value) {
    quorlane::protocol::RpcBinaryProtocol protocol;
    auto buffer = bufferOf(data, size);
    try {
        value.read(*buffer, &protocol);
        return true;
    } catch (const quorlane::exceptions::RpcException&) {
        return false;
    }
}

template <class T>
std::vector<uint8_t> bytesOf(const T& value) {
    quorlane::protocol::RpcBinaryProtocol protocol;
    RpcMessageBuffer out;
    value.write(out, &protocol);
    // position counts from the start of the storage, header room included, so the payload is the
    // range from kHeaderRoom up to position.
    return std::vector<uint8_t>(out.data.get() + RpcMessageBuffer::kHeaderRoom,
                                out.data.get() + out.position);
}

// Whatever decodes encodes to bytes that decode and encode to themselves.
template <class T>
void fuzzOne(const uint8_t* data, size_t size) {
    T value;
    if (!decodes(data, size, value)) {
        return;
    }
    // The input itself is no reference, as it may hold unknown or repeated fields that are not
    // written back. The first encoding is. Bytes are compared, not values, because a NaN double
    // would make equal records differ.
    std::vector<uint8_t> first = bytesOf(value);
    T again;
    if (!decodes(first.data(), first.size(), again) || bytesOf(again) != first) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t* body = data + 1;
    size_t bodySize = size - 1;
    // The remainder gives every first byte a target: 7 % 5 is 2, and 4 goes to default. A new case
    // needs a larger divisor, which also changes the target of existing inputs.
    switch (data[0] % 5) {
        case 0:
            fuzzOne<communication::connectivity::InternetAccessPoint>(body, bodySize);
            break;
        case 1:
            fuzzOne<communication::telephoneSG::TelSGServiceParameters::getNetworkOperatingModes_result>(
                body, bodySize);
            break;
        case 2:
            fuzzOne<communication::telephoneSG::TelSGServiceParameters::replyNetworkProviderList_args>(
                body, bodySize);
            break;
        case 3:
            fuzzOne<communication::telephoneSG::TelSGProviderConnectionSettingServiceParameters::
                        getProviderConnectionSettingsList_result>(body, bodySize);
            break;
        default:
            fuzzOne<communication::telephoneSG::TelSGServiceParameters::setInternetAccessPoint_result>(
                body, bodySize);
            break;
    }
    return 0;
}
