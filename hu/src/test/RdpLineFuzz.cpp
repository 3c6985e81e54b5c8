/*
 * Feeds fuzz input to RdpParser with a table of command prefixes, then sets the parser's static
 * version by the parity of the input's size.
 */
#include "hu/src/RdpParser.h"
#include "hu/src/test/ProtocolLineFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const char* const commands[] = {
        "AT+I=",    "AT+CSCS=", "AT+RTIM=", "AT+RDEL=", "AT+RCON=", "AT+RAUT=",
        "AT+RSET=", "AT+RGET=", "AT+RING=", "AT+RPIN=", "AT+RPUK="};
    fuzzProtocolLine<RdpParser>(data, size, commands);
    RdpParser::m_rdpVersion = size % 2 == 0 ? "v1.1" : "unknown";
    return 0;
}
