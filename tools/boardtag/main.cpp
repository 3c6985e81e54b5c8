// boardtag: checks the hardware-information record and prints selected fields.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/boardtag/HardwareInfoRecord.h"
#include "tools/boardtag/Printer.h"
#include "tools/boardtag/RecordFile.h"

// Returns 0 on success, 1 when the record cannot be loaded or an option is unknown, and 3 when the
// check value does not match.
int main(int argc, char** argv) {
    boardtag::RecordBytes bytes{};
    if (boardtag::loadRecord(argc > 1 ? argv[1] : "", bytes) != 0) {
        return 1;
    }
    boardtag::HardwareInfoRecord record(bytes);
    if (!record.valid()) {
        return 3;
    }
    // Without options both ends are argv + argc, an empty range.
    std::vector<std::string> options(argv + (argc > 2 ? 2 : argc), argv + argc);
    int status = boardtag::printOptions(record, options, stdout);
    if (status != 0) {
        // Sends the buffered field lines out ahead of the error text when both streams share a
        // target.
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: unknown option\n");
    }
    return status;
}
