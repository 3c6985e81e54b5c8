/*
 * Feeds libFuzzer's generated bytes to the SAP message parser and encodes each message that parses
 * as complete.
 */
#include <cstddef>
#include <cstdint>

#include "simulator/btkit/SapMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    btkit::sap::Message message;
    std::size_t used = 0;
    if (btkit::sap::parse(data, size, message, used) == btkit::sap::Parse::complete) {
        (void)btkit::sap::encode(message);
    }
    return 0;
}
