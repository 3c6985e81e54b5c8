/*
 * Feeds arbitrary bytes to RhpParser as protocol lines, together with the handset commands that
 * take parameters.
 */
#include "hu/src/RhpParser.h"
#include "hu/src/test/ProtocolLineFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const char* const commands[] = {
        "AT+I=", "AT+SILENT=", "AT+MUTE=", "AT+PRIVACY=", "AT+RDIA=", "AT+UPDATE=", "AT+RDIAGNOSIS="};
    fuzzProtocolLine<RhpParser>(data, size, commands);
    return 0;
}
