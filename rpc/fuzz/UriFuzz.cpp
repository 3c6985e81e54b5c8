// Parses outside text as a URI and as an IP address and prints them again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quorlane/utility/RpcIPAddress.h"
#include "quorlane/utility/RpcUri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    quorlane::utility::RpcUri uri(text);
    quorlane::utility::RpcUri again(uri.toString());
    (void)again.createServerID();
    quorlane::utility::RpcIPAddress address;
    if (quorlane::utility::RpcIPAddress::fromString(text, address)) {
        (void)address.toString();
        (void)address.isMulticastAddress();
        (void)address.isLoopbackAddress();
    }
    return 0;
}
