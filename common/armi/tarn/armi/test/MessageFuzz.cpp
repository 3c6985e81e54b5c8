// Outside bytes through the frame reader and the body decoders.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarn/armi/MessageReader.h"
#include "tarn/armi/Serialization.h"
#include "tarn/armi/test/MemoryTransport.h"
#include "tarn/armi/test/TestTypes.h"

namespace {

// Decodes a body as a method name, an error code and one value whose type depends on the name's
// length, so the input itself chooses the decoder: a name of 4 characters takes the default
// branch, one of 5 takes case 0. cereal::Exception is the accepted answer to malformed bytes;
// other exceptions escape and are reported by the fuzzer.
void decodeBody(const std::string& body) {
    tarn::armi::detail::MessageInput in(body);
    try {
        std::string name = in.readMethodName();
        std::error_code ec = in.read<std::error_code>();
        switch (name.size() % 5) {
            case 0:
                in.read<std::vector<std::shared_ptr<util::TestBase>>>();
                break;
            case 1:
                in.read<std::map<std::string, int32_t>>();
                break;
            case 2:
                in.read<std::vector<std::string>>();
                break;
            case 3:
                in.read<std::vector<long>>();
                break;
            default:
                in.read<std::shared_ptr<util::TestBase>>();
                break;
        }
        (void)ec;
    } catch (const cereal::Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks where the stream is cut into two receives.
    std::size_t cut = data[0] % size;
    // cut is at most size - 1, the length of bytes. With 11 input bytes and a first byte of 13,
    // cut is 2 and the receives carry 2 and 8 bytes.
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    armitest::MemoryTransport t;
    tarn::armi::MessageReader reader(
        [](tarn::armi::Transport&, const std::string& body) { decodeBody(body); });
    // A ProtocolError ends the input, as a stream with a bad length cannot be picked up again.
    try {
        t.feed(bytes.substr(0, cut));
        reader.handleIncomingData(t, t.buffered());
        t.feed(bytes.substr(std::min(cut, bytes.size())));
        reader.handleIncomingData(t, t.buffered());
    } catch (const tarn::armi::ProtocolError&) {
    }
    return 0;
}
