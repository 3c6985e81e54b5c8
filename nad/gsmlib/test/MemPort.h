#pragma once

#include <string>

#include "nad/gsmlib/gsm/gsm_engine.h"

namespace gsmtest {

// In-memory port: the engine writes into written(), reads what the test feeds.
struct MemPort {
    std::string toEngine;
    std::string written;
    std::size_t readChunk = 512;
    // Writes fail (-1), as to a port or channel that is gone.
    bool refuseWrites = false;
};

// Creates an engine interface named name over the memory port.
io_data_t* attachMemPort(MemPort& mem, const char* name = "/dev/ttyMEM");

// Runs n engine ticks by hand.
void ticks(int n);

}  // namespace gsmtest
