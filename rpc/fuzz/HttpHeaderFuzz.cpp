// Parses outside bytes as an HTTP request and as a response header (the WebSocket handshake).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quorlane/utility/RpcHttpHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    quorlane::utility::RpcHttpRequest request(text);
    quorlane::utility::RpcHttpResponse response(text);
    for (const auto& header : request.headers) {
        for (char c : header.first) {
            if (std::isupper(static_cast<unsigned char>(c))) {
                std::abort();
            }
        }
    }
    if (request.headers.size() != response.headers.size() || request.method != response.version) {
        std::abort();
    }
    return 0;
}
