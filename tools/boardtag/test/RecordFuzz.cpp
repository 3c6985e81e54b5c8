// Hardware-information record printer: arbitrary bytes as the record (check value ignored).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tools/boardtag/HardwareInfoRecord.h"
#include "tools/boardtag/Printer.h"

// Together these options reach the text, address, number and table printers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Opened once and kept for later inputs.
    static FILE* sink = std::fopen("/dev/null", "w");
    boardtag::RecordBytes bytes{};
    // Short input leaves the rest zero; long input is cut at 4096 bytes.
    std::copy(data, data + std::min(size, bytes.size()), bytes.begin());
    boardtag::HardwareInfoRecord record(bytes);
    (void)record.valid();
    boardtag::printOptions(record, {"--all", "--variant-a", "--btph-config-psr", "--boot-ver"}, sink);
    return 0;
}
