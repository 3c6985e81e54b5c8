/*
 * Feeds arbitrary bytes to the line decoder as one unit line and traps when the decoded values
 * break their bounds, so that the fuzzer reports the input.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "simulator/btkit/HfpAtCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using btkit::hfpat::UnitLine;
    // Built with an explicit size, so NUL bytes inside the input reach the decoder too.
    const auto line = btkit::hfpat::decodeUnitLine(std::string(reinterpret_cast<const char*>(data), size));
    const bool dial = line.kind == UnitLine::Event &&
                      (line.event == HFG_EVENT_DIAL_NUMBER || line.event == HFG_EVENT_MEMORY_DIAL);
    if (line.text.size() > btkit::hfpat::kMaxLine || line.ids.size() > HFG_MAX_HF_INDICATORS ||
        (dial && (line.text.empty() || line.text.size() > 32)) || line.holdAction > 4 ||
        (line.kind == UnitLine::Raw && line.event != HFG_EVENT_AT_COMMAND_DATA)) {
        __builtin_trap();
    }
    return 0;
}
