#pragma once

#include <string>

#include "tools/boardtag/HardwareInfoRecord.h"

namespace boardtag {

// Reads the first 4096 bytes of the record at `path` (a system path, prefixed by TARN_ROOT): a
// file or a device node. A file that is too short, a FIFO, a socket or a folder fails, never
// waiting for a writer. Returns 0, or 1 after a message on standard error.
int loadRecord(const std::string& path, RecordBytes& bytes);

}  // namespace boardtag
