/*
 * Copies a file's text into a string through stream buffers.
 */
#include "simulator/unit/UnitFiles.h"

#include <fstream>
#include <sstream>

namespace unitsim {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    // Inserting no characters only sets failbit; str() still returns "".
    text << in.rdbuf();
    return text.str();
}

}  // namespace unitsim
